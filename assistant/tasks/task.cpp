/*
 * Converts tasks between JSON and memory under two sets of rules: a lenient one for incoming
 * suggestions and a strict one for stored records. Both end in normalise(), which fills in the
 * tool, times and id once the fields are read; the id is a hash of four of those fields. Status
 * changes go through one transition table that also looks at the attached result. Writing runs
 * over a single field list, shared by the JSON value and the direct text form, so both have the
 * same keys in the same order.
 */
#include "tasks/task.h"

#include "common/clock.h"
#include "common/ids.h"
#include "common/text.h"

#include <unicode/uchar.h>

#include <chrono>
#include <ctime>

namespace brelvo {
namespace {

bool is_unicode_space(char32_t c) {
  // White_Space plus the information separators, which str.strip-style trimming also removes.
  return u_isUWhiteSpace(static_cast<UChar32>(c)) || (c >= 0x1C && c <= 0x1F);
}

// Trims by code point, so a multi-byte blank is removed whole. Text of blanks only gives an empty
// string; text with nothing to trim is returned as it came, without re-encoding.
std::string unicode_strip(const std::string& text) {
  std::u32string cps = utf8_to_u32(text);
  size_t b = 0, e = cps.size();
  while (b < e && is_unicode_space(cps[b])) ++b;
  while (e > b && is_unicode_space(cps[e - 1])) --e;
  if (b == 0 && e == cps.size()) return text;
  return u32_to_utf8(std::u32string_view(cps).substr(b, e - b));
}

// Emptiness is tested before and after trimming: "" and "  " both give "none", while " Mail "
// gives "mail".
std::string normalise_tool(const std::string& tool) {
  std::string t = strip_lower(tool.empty() ? std::string("none") : tool);
  return t.empty() ? std::string("none") : t;
}

// Integers, arrays and objects fall through to the compact dump. Null becomes empty text, which
// suggestion_list then drops.
std::string value_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return format_float(v.get<double>());
  if (v.is_null()) return {};
  return dumps_compact(v);
}

// A suggestion's text field: absent, null or empty -> null; numbers become their text.
std::optional<std::string> suggestion_text(const json& raw, const char* key) {
  auto it = raw.find(key);
  if (it == raw.end() || it->is_null()) return std::nullopt;
  // Only numbers are converted; a boolean, list or object throws. Text is kept untrimmed, so a
  // value of blanks only is not treated as empty.
  if (it->is_number()) return value_text(*it);
  if (!it->is_string()) throw TaskConversionError(key, std::string("'") + key + "' must be text");
  std::string s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

// A text or a list of values, as a list of stripped, non-empty texts.
std::vector<std::string> suggestion_list(const json& raw, const char* key) {
  std::vector<std::string> out;
  auto it = raw.find(key);
  if (it == raw.end() || it->is_null()) return out;
  // Shared by lists and single values: ["a", null, 3, " "] gives "a" and "3", and a bare "a" gives
  // a list of one.
  auto add = [&](const json& v) {
    std::string s = unicode_strip(value_text(v));
    if (!s.empty()) out.push_back(std::move(s));
  };
  if (it->is_array()) {
    for (const auto& v : *it) add(v);
  } else {
    add(*it);
  }
  return out;
}

// Null pointer means the key is absent; a JSON null is returned as a value, so callers test both.
// The pointer refers into `data` and must not outlive it.
const json* stored(const json& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

// Stricter than suggestion_text: a number is refused, and an empty text stays an empty text
// instead of becoming null.
std::optional<std::string> stored_text(const json& data, const char* key) {
  const json* v = stored(data, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw TaskConversionError(key, std::string("'") + key + "' must be text or null");
  return v->get<std::string>();
}

json stored_object(const json& data, const char* key) {
  const json* v = stored(data, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) throw TaskConversionError(key, std::string("'") + key + "' must be an object or null");
  return *v;
}

// Unlike suggestion_list, a single text is refused and entries are kept exactly as stored, blanks
// included.
std::vector<std::string> stored_list(const json& data, const char* key) {
  std::vector<std::string> out;
  const json* v = stored(data, key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) throw TaskConversionError(key, std::string("'") + key + "' must be a list of texts");
  for (const auto& e : *v) {
    if (!e.is_string()) throw TaskConversionError(key, std::string("'") + key + "' must be a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

json list_json(const std::vector<std::string>& v) {
  // Starting from an array makes an empty list come out as [] and not null.
  json out = json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

}  // namespace

InvalidStatus::InvalidStatus(const std::string& value)
    : std::invalid_argument("'" + value + "' is not a valid TaskStatus") {}

const char* status_text(TaskStatus status) {
  switch (status) {
    case TaskStatus::pending:
      return "pending";
    case TaskStatus::approved:
      return "approved";
    case TaskStatus::rejected:
      return "rejected";
    case TaskStatus::executed:
      return "executed";
    case TaskStatus::failed:
      return "failed";
  }
  return "pending";
}

// The match is exact, case included. A new status must be added to this list as well as to
// status_text, or it could be written but not read back.
TaskStatus parse_status(const std::string& text) {
  for (TaskStatus s :
       {TaskStatus::pending, TaskStatus::approved, TaskStatus::rejected, TaskStatus::executed, TaskStatus::failed})
    if (text == status_text(s)) return s;
  throw InvalidStatus(text);
}

// Staying in the same status is allowed. A failed task cannot go straight to executed; it has to
// be approved again first. An executed task can leave that status only when its result was a dry
// run, so a real execution is final.
bool transition_allowed(TaskStatus from, TaskStatus to, bool dry_run_result) {
  using S = TaskStatus;
  if (from == to) return true;
  switch (from) {
    case S::pending:
      return to == S::approved || to == S::rejected;
    case S::approved:
      return to == S::pending || to == S::executed || to == S::failed || to == S::rejected;
    case S::rejected:
      return to == S::pending;
    case S::failed:
      return to == S::approved || to == S::pending || to == S::rejected;
    case S::executed:
      return to == S::approved && dry_run_result;
  }
  return false;
}

// Whole seconds in UTC with zero-padded parts, so comparing the texts compares the times; two
// calls within one second give equal texts.
std::string task_time_now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return utc_format(static_cast<double>(t), "%Y-%m-%dT%H:%M:%S+00:00");
}

std::string strip_lower(const std::string& text) {
  return unicode_lower(unicode_strip(text));
}

Task& Task::normalise() {
  suggested_tool = normalise_tool(suggested_tool);
  if (created_at.empty() || updated_at.empty()) {
    // One reading serves both fields, so a new task starts with identical times.
    std::string now = task_time_now();
    if (created_at.empty()) created_at = now;
    if (updated_at.empty()) updated_at = now;
  }
  // Must come after the tool is normalised: content_hash would give an empty tool and "none"
  // different ids. An id already present is kept, even if the hashed fields have changed since.
  if (id.empty()) id = content_hash();
  return *this;
}

// Case and outer blanks do not matter, and a missing owner or source equals an empty one. Context,
// session and times are left out, so the same suggestion imported again from the same source gets
// the same id. The separator keeps field borders apart: "ab" + "c" and "a" + "bc" hash
// differently.
std::string Task::content_hash() const {
  std::string joined = strip_lower(task) + '\x01' + strip_lower(owner.value_or("")) + '\x01' +
                       strip_lower(suggested_tool) + '\x01' + strip_lower(source.value_or(""));
  return sha256_prefix(joined, 16);
}

bool Task::dry_run_result() const {
  if (!execution_result.is_object()) return false;
  auto it = execution_result.find("dry_run");
  // The type is tested before the value is read, so a "dry_run" of "true" as text or 1 counts as
  // false instead of throwing.
  return it != execution_result.end() && it->is_boolean() && it->get<bool>();
}

void Task::set_status(TaskStatus next) {
  if (next == status) return;
  // Judged by the result attached at this moment, so replacing execution_result beforehand can
  // change the answer. The throw comes before any assignment and leaves the task as it was.
  if (!transition_allowed(status, next, dry_run_result()))
    throw InvalidTransition("cannot move task " + id + " from " + status_text(status) + " to " + status_text(next));
  status = next;
  touch();
}

namespace {

// Every stored field in file order, for both the dictionary and its text.
template <class F>
void for_each_field(const Task& t, F&& f) {
  // A field added here also needs a read in from_dict, or it is lost when the task is loaded
  // again.
  f("task", t.task);
  f("owner", t.owner);
  f("context", t.context);
  f("suggested_action", t.suggested_action);
  f("suggested_tool", t.suggested_tool);
  f("tool_arguments", t.tool_arguments);
  f("tool_argument_labels", t.tool_argument_labels);
  f("tags", t.tags);
  f("excerpt", t.excerpt);
  f("evidence", t.evidence);
  // The string_view is needed: a plain const char* would prefer the bool overloads below and be
  // written as true.
  f("status", std::string_view(status_text(t.status)));
  f("id", t.id);
  f("source", t.source);
  f("session_id", t.session_id);
  f("link", t.link);
  f("instance_id", t.instance_id);
  f("created_at", t.created_at);
  f("updated_at", t.updated_at);
  f("execution_result", t.execution_result);
  f("user_edited", t.user_edited);
}

json field_json(std::string_view v) {
  return json(std::string(v));
}
json field_json(const std::string& v) {
  return json(v);
}
json field_json(const std::optional<std::string>& v) {
  return value_or_null(v);
}
json field_json(const std::vector<std::string>& v) {
  return list_json(v);
}
json field_json(const json& v) {
  return v;
}
json field_json(bool v) {
  return json(v);
}

constexpr DumpOptions kAnswerText{.indent = -1, .ensure_ascii = false};

void append_field(std::string& out, std::string_view v) {
  append_json_string(out, v, false);
}
void append_field(std::string& out, const std::string& v) {
  append_json_string(out, v, false);
}
// Null and "" are written differently, and stored_text keeps them apart on reading.
void append_field(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    append_json_string(out, *v, false);
  } else {
    out.append("null", 4);
  }
}
void append_field(std::string& out, const std::vector<std::string>& v) {
  if (v.empty()) {
    out.append("[]", 2);
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.append(", ", 2);
    append_json_string(out, v[i], false);
  }
  out += ']';
}
void append_field(std::string& out, const json& v) {
  dump_into(out, v, kAnswerText);
}
void append_field(std::string& out, bool v) {
  v ? out.append("true", 4) : out.append("false", 5);
}

}  // namespace

json Task::to_dict() const {
  // Keys are unique and in file order, so they are appended without the lookup of operator[].
  json d = json::object();
  auto& o = d.get_ref<json::object_t&>();
  // Matches the twenty fields visited, so the storage does not regrow while they are appended.
  o.reserve(20);
  for_each_field(*this, [&](const char* key, const auto& value) { o.emplace_back(key, field_json(value)); });
  return d;
}

// Writes straight into the caller's buffer without building a JSON value, and appends to what is
// already there, so many tasks can share one string.
void Task::append_json(std::string& out) const {
  out += '{';
  bool first = true;
  for_each_field(*this, [&](const char* key, const auto& value) {
    if (!first) out.append(", ", 2);
    first = false;
    append_json_string(out, key, false);
    out.append(": ", 2);
    append_field(out, value);
  });
  out += '}';
}

// Unknown keys are ignored and so vanish at the next write. Failures come as TaskConversionError
// or, for the status, as InvalidStatus.
Task Task::from_dict(const json& data) {
  if (!data.is_object()) throw TaskConversionError("", "a task must be an object");
  Task t;
  const json* task = stored(data, "task");
  if (!task || !task->is_string()) throw TaskConversionError("task", "'task' must be text");
  t.task = task->get<std::string>();
  t.owner = stored_text(data, "owner");
  t.context = stored_text(data, "context");
  t.suggested_action = stored_text(data, "suggested_action");
  t.suggested_tool = stored_text(data, "suggested_tool").value_or("none");
  t.tool_arguments = stored_object(data, "tool_arguments");
  t.tool_argument_labels = stored_object(data, "tool_argument_labels");
  t.tags = stored_list(data, "tags");
  t.excerpt = stored_text(data, "excerpt");
  t.evidence = stored_list(data, "evidence");
  if (const json* s = stored(data, "status"); s && !s->is_null()) {
    // The value is dumped for the message: a status of 3 reports '3' as not valid.
    if (!s->is_string()) throw InvalidStatus(dumps_compact(*s));
    t.status = parse_status(s->get<std::string>());
  }
  t.id = stored_text(data, "id").value_or("");
  t.source = stored_text(data, "source");
  t.session_id = stored_text(data, "session_id");
  t.link = stored_text(data, "link");
  t.instance_id = stored_text(data, "instance_id");
  t.created_at = stored_text(data, "created_at").value_or("");
  t.updated_at = stored_text(data, "updated_at").value_or("");
  t.execution_result = stored_object(data, "execution_result");
  if (const json* e = stored(data, "user_edited"); e && !e->is_null()) {
    if (!e->is_boolean()) throw TaskConversionError("user_edited", "'user_edited' must be a boolean");
    t.user_edited = e->get<bool>();
  }
  // Comes last because a missing id is hashed from the task, owner, tool and source read above.
  t.normalise();
  return t;
}

// Status, id, times and tool arguments in `raw` are not read, so a suggestion cannot choose its
// own id or arrive already approved. The source comes only from the caller.
Task Task::from_extraction(const json& raw, const std::optional<std::string>& source,
                           const std::optional<std::string>& session_id) {
  if (!raw.is_object()) throw TaskConversionError("", "a suggestion must be an object");
  Task t;
  t.tags = suggestion_list(raw, "tags");
  t.evidence = suggestion_list(raw, "evidence");
  // A missing task leaves the text empty, which the import skips; a null one throws, unlike the
  // optional fields.
  if (auto it = raw.find("task"); it != raw.end()) {
    if (!it->is_string()) throw TaskConversionError("task", "'task' must be text");
    t.task = unicode_strip(it->get<std::string>());
  }
  t.owner = suggestion_text(raw, "owner");
  t.context = suggestion_text(raw, "context");
  t.suggested_action = suggestion_text(raw, "suggested_action");
  t.excerpt = suggestion_text(raw, "excerpt");
  t.link = suggestion_text(raw, "link");
  t.instance_id = suggestion_text(raw, "instance_id");
  // Checked here because suggestion_text would accept a number and turn 7 into a tool named "7".
  if (auto it = raw.find("suggested_tool"); it != raw.end() && !it->is_null() && !it->is_string())
    throw TaskConversionError("suggested_tool", "'suggested_tool' must be text");
  t.suggested_tool = suggestion_text(raw, "suggested_tool").value_or("none");
  t.source = source;
  // The caller's session wins over the one in the suggestion; an empty one counts as not given.
  if (session_id && !session_id->empty())
    t.session_id = session_id;
  else
    t.session_id = suggestion_text(raw, "session_id");
  t.normalise();
  return t;
}

}  // namespace brelvo
