#include "tasks/queue_store.h"

#include "common/similarity.h"
#include "common/text.h"

#include <algorithm>

namespace brelvo {
namespace {

constexpr double kDuplicateRatio = 0.8;
constexpr double kDuplicateRatioWithEvidence = 0.5;

const std::set<std::string> kEditable = {
    "task", "owner", "context", "suggested_action", "suggested_tool", "tool_arguments", "tool_argument_labels"};
const std::set<std::string> kBackfillable = {"suggested_tool", "tags", "owner", "context", "suggested_action"};

bool empty_text(const std::optional<std::string>& v) {
  return !v || v->empty();
}

std::string tool_name(const std::string& tool) {
  std::string t = strip_lower(tool);
  return t.empty() ? std::string("none") : t;
}

bool evidence_overlaps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> nb;
  for (const auto& q : b)
    if (std::string n = normalise_for_match(q); !n.empty()) nb.push_back(std::move(n));
  for (const auto& q : a) {
    std::string na = normalise_for_match(q);
    if (na.empty()) continue;
    for (const auto& other : nb)
      if (na.find(other) != std::string::npos || other.find(na) != std::string::npos) return true;
  }
  return false;
}

// Folds a near-duplicate suggestion into the task it repeats; true when anything changed.
bool merge_into(Task& existing, const Task& incoming) {
  if (existing.status != TaskStatus::pending) return false;
  bool changed = false;
  bool live_card = existing.source && existing.source->starts_with("trigger");
  bool full_pass = incoming.source && incoming.source->starts_with("recording");
  if (!existing.user_edited && live_card && full_pass) {
    bool refined = false;
    if (!trim(incoming.task).empty() && incoming.task != existing.task) {
      existing.task = incoming.task;
      refined = true;
    }
    if (!empty_text(incoming.context) && incoming.context != existing.context) {
      existing.context = incoming.context;
      refined = true;
    }
    if (!incoming.evidence.empty() && incoming.evidence != existing.evidence) {
      existing.evidence = incoming.evidence;
      refined = true;
    }
    if (refined) existing.touch();
    changed = refined;
  }
  bool filled = false;
  if ((existing.suggested_tool.empty() || existing.suggested_tool == "none") && incoming.suggested_tool != "none") {
    existing.suggested_tool = incoming.suggested_tool;
    filled = true;
  }
  if (existing.tags.empty() && !incoming.tags.empty()) {
    existing.tags = incoming.tags;
    filled = true;
  }
  for (auto field : {&Task::owner, &Task::context, &Task::suggested_action}) {
    if (empty_text(existing.*field) && !empty_text(incoming.*field)) {
      existing.*field = incoming.*field;
      filled = true;
    }
  }
  if (filled) existing.touch();
  return changed || filled;
}

std::optional<std::string> edit_text(const json& v, const std::string& name) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw TaskConversionError(name, "'" + name + "' must be text");
  return v.get<std::string>();
}

json edit_object(const json& v, const std::string& name) {
  if (!v.is_null() && !v.is_object()) throw TaskConversionError(name, "'" + name + "' must be an object");
  return v;
}

std::string python_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

}  // namespace

std::string normalise_for_match(const std::string& text) {
  std::string lower = unicode_lower(text);
  std::string out;
  out.reserve(lower.size());
  bool gap = false;
  for (char c : lower) {
    bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!word) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

bool is_near_duplicate(const Task& candidate, const Task& existing) {
  std::string a = normalise_for_match(candidate.task);
  std::string b = normalise_for_match(existing.task);
  if (a.empty() || b.empty()) return false;
  // Normalised texts are ASCII, so bytes are code points.
  std::u32string ua(a.begin(), a.end()), ub(b.begin(), b.end());
  if (similarity_upper_bound(ua, ub) < kDuplicateRatioWithEvidence) return false;
  double ratio = similarity_ratio(ua, ub);
  if (ratio >= kDuplicateRatio) return true;
  return ratio >= kDuplicateRatioWithEvidence && evidence_overlaps(candidate.evidence, existing.evidence);
}

ExecutionClaim::ExecutionClaim(ExecutionClaim&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), id_(std::move(other.id_)) {}

ExecutionClaim& ExecutionClaim::operator=(ExecutionClaim&& other) noexcept {
  if (this != &other) {
    release();
    store_ = std::exchange(other.store_, nullptr);
    id_ = std::move(other.id_);
  }
  return *this;
}

void ExecutionClaim::release() {
  if (store_) std::exchange(store_, nullptr)->release_claim(id_);
}

QueueStore::QueueStore(fs::path path, const std::function<bool(const std::string&)>& session_exists)
    : path_(std::move(path)) {
  fold_removed(session_exists);
  auto text = read_file(path_);
  if (!text || trim(*text).empty()) return;
  try {
    json data = parse_json(*text);
    if (!data.is_array()) throw TaskConversionError("", "not a JSON array");
    for (const auto& element : data) {
      Task t = Task::from_dict(element);
      if (auto it = index_.find(t.id); it != index_.end()) {
        tasks_[it->second] = std::move(t);
      } else {
        index_[t.id] = tasks_.size();
        tasks_.push_back(std::move(t));
      }
    }
  } catch (const std::exception& e) {
    // The start-up failure must say which file to look at.
    throw TaskConversionError("", "queue file " + path_.string() + ": " + e.what());
  }
}

Task& QueueStore::find_locked(const std::string& id) {
  auto it = index_.find(id);
  if (it == index_.end()) throw NoSuchTask(id);
  return tasks_[it->second];
}

void QueueStore::write_locked(const std::vector<Task>& tasks, const Task* changed, std::size_t at) const {
  json arr = json::array();
  for (std::size_t i = 0; i < tasks.size(); ++i) arr.push_back((changed && i == at ? *changed : tasks[i]).to_dict());
  try {
    write_file_atomic(path_, dumps_pretty(arr), {.owner_only = true});
  } catch (FileError& e) {
    e.operation = "save the task queue";
    throw;
  }
}

void QueueStore::replace_locked(std::vector<Task> tasks) {
  write_locked(tasks);
  tasks_ = std::move(tasks);
  index_.clear();
  for (std::size_t i = 0; i < tasks_.size(); ++i) index_[tasks_[i].id] = i;
}

Task QueueStore::change_locked(const std::string& id, const std::function<void(Task&)>& change) {
  Task& t = find_locked(id);
  Task next = t;
  change(next);
  write_locked(tasks_, &next, index_.at(id));
  t = std::move(next);
  return t;
}

std::vector<Task> QueueStore::import_extraction(const json& suggestions, const std::optional<std::string>& source,
                                                const std::optional<std::string>& session_id) {
  if (!suggestions.is_array()) throw TaskConversionError("", "suggestions must be a list");
  std::vector<Task> candidates;
  candidates.reserve(suggestions.size());
  for (std::size_t i = 0; i < suggestions.size(); ++i) {
    try {
      candidates.push_back(Task::from_extraction(suggestions[i], source, session_id));
    } catch (const TaskConversionError& e) {
      throw ImportError(i, e);
    }
  }

  std::lock_guard lock(mutex_);
  bool with_session = session_id && !session_id->empty();
  std::vector<std::size_t> group;
  if (with_session)
    for (std::size_t i = 0; i < tasks_.size(); ++i)
      if (tasks_[i].session_id == session_id) group.push_back(i);

  // Built on a copy, which replaces the queue only once it is saved.
  std::vector<Task> next = tasks_;
  std::set<std::string> ids;
  std::vector<Task> added;
  bool changed = false;
  bool skip_removed = source != "api";
  for (auto& candidate : candidates) {
    if (candidate.task.empty() || index_.count(candidate.id) || ids.count(candidate.id)) continue;
    if (skip_removed && removed_.count(candidate.id)) continue;
    auto dup =
        std::find_if(group.begin(), group.end(), [&](std::size_t i) { return is_near_duplicate(candidate, next[i]); });
    if (dup != group.end()) {
      changed = merge_into(next[*dup], candidate) || changed;
      continue;
    }
    ids.insert(candidate.id);
    if (with_session) group.push_back(next.size());
    next.push_back(candidate);
    added.push_back(std::move(candidate));
  }
  if (!added.empty() || changed) replace_locked(std::move(next));
  return added;
}

std::optional<Task> QueueStore::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return tasks_[it->second];
}

std::vector<Task> QueueStore::all() const {
  std::lock_guard lock(mutex_);
  std::vector<Task> out = tasks_;
  std::stable_sort(out.begin(), out.end(), [](const Task& a, const Task& b) { return a.created_at < b.created_at; });
  return out;
}

void QueueStore::visit(std::optional<TaskStatus> status, const std::function<void(const Task&)>& fn) const {
  std::lock_guard lock(mutex_);
  std::vector<std::size_t> order(tasks_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return tasks_[a].created_at < tasks_[b].created_at; });
  for (std::size_t i : order)
    if (!status || tasks_[i].status == *status) fn(tasks_[i]);
}

std::vector<Task> QueueStore::by_status(TaskStatus status) const {
  std::vector<Task> out = all();
  std::erase_if(out, [&](const Task& t) { return t.status != status; });
  return out;
}

std::size_t QueueStore::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

Task QueueStore::set_status(const std::string& id, TaskStatus status) {
  std::lock_guard lock(mutex_);
  refuse_if_claimed_locked(id);
  return change_locked(id, [&](Task& t) { t.set_status(status); });
}

Task QueueStore::update_fields(const std::string& id, const json& values) {
  std::lock_guard lock(mutex_);
  Task& t = find_locked(id);
  refuse_if_claimed_locked(id);
  if (!values.is_object()) throw TaskConversionError("", "the edit must be an object");
  for (auto it = values.begin(); it != values.end(); ++it)
    if (!kEditable.count(it.key())) throw FieldNotAllowed("field not editable: " + it.key());

  // Check every value before changing anything.
  Task edited = t;
  for (auto it = values.begin(); it != values.end(); ++it) {
    const std::string& name = it.key();
    const json& v = it.value();
    if (name == "task") {
      auto text = edit_text(v, name);
      if (!text) throw TaskConversionError(name, "'task' must be text");
      edited.task = *text;
    } else if (name == "owner") {
      edited.owner = edit_text(v, name);
    } else if (name == "context") {
      edited.context = edit_text(v, name);
    } else if (name == "suggested_action") {
      edited.suggested_action = edit_text(v, name);
    } else if (name == "suggested_tool") {
      edited.suggested_tool = tool_name(edit_text(v, name).value_or(""));
    } else if (name == "tool_arguments") {
      edited.tool_arguments = edit_object(v, name);
    } else if (name == "tool_argument_labels") {
      edited.tool_argument_labels = edit_object(v, name);
    }
  }

  bool has_arguments = t.tool_arguments.is_object() && !t.tool_arguments.empty();
  bool text_changed = values.contains("task") && edited.task != t.task;
  bool tool_changed = values.contains("suggested_tool") && edited.suggested_tool != tool_name(t.suggested_tool);
  if (has_arguments && !values.contains("tool_arguments") && (text_changed || tool_changed)) {
    edited.tool_arguments = nullptr;
    edited.tool_argument_labels = nullptr;
  }
  edited.user_edited = true;
  edited.touch();
  write_locked(tasks_, &edited, index_.at(id));
  t = std::move(edited);
  return t;
}

bool QueueStore::backfill_fields(const std::string& id, const json& values) {
  std::lock_guard lock(mutex_);
  if (!values.is_object()) throw TaskConversionError("", "the fill-in must be an object");
  std::vector<std::string> refused;
  for (auto it = values.begin(); it != values.end(); ++it)
    if (!kBackfillable.count(it.key())) refused.push_back(it.key());
  if (!refused.empty()) {
    std::sort(refused.begin(), refused.end());
    throw FieldNotAllowed("not backfillable: " + python_list(refused));
  }
  auto found = index_.find(id);
  if (found == index_.end()) return false;
  Task& t = tasks_[found->second];
  if (t.status != TaskStatus::pending) return false;

  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end() || it->is_null()) return std::nullopt;
    auto v = edit_text(*it, name);
    if (empty_text(v)) return std::nullopt;
    return v;
  };
  Task next = t;
  bool changed = false;
  if (auto tool = text("suggested_tool")) {
    std::string name = strip_lower(*tool);
    if (!name.empty() && name != "none" && (next.suggested_tool.empty() || next.suggested_tool == "none")) {
      next.suggested_tool = name;
      changed = true;
    }
  }
  if (auto it = values.find("tags"); it != values.end() && !it->is_null()) {
    if (!it->is_array()) throw TaskConversionError("tags", "'tags' must be a list of texts");
    std::vector<std::string> tags;
    for (const auto& e : *it) {
      if (!e.is_string()) throw TaskConversionError("tags", "'tags' must be a list of texts");
      tags.push_back(e.get<std::string>());
    }
    if (!tags.empty() && next.tags.empty()) {
      next.tags = std::move(tags);
      changed = true;
    }
  }
  for (auto [name, field] : {std::pair{"owner", &Task::owner}, std::pair{"context", &Task::context},
                             std::pair{"suggested_action", &Task::suggested_action}}) {
    if (auto v = text(name); v && empty_text(next.*field)) {
      next.*field = v;
      changed = true;
    }
  }
  if (!changed) return false;
  next.touch();
  write_locked(tasks_, &next, found->second);
  t = std::move(next);
  return true;
}

Task QueueStore::record_execution(const std::string& id, const json& result, bool success) {
  std::lock_guard lock(mutex_);
  // Applied on a copy, so a refused change leaves no result on the task.
  return change_locked(id, [&](Task& t) {
    t.execution_result = result;
    t.set_status(success ? TaskStatus::executed : TaskStatus::failed);
  });
}

Task QueueStore::record_preview(const std::string& id, const json& result) {
  std::lock_guard lock(mutex_);
  return change_locked(id, [&](Task& t) {
    t.execution_result = result;
    t.touch();
  });
}

bool QueueStore::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  refuse_if_claimed_locked(id);
  std::vector<Task> next;
  next.reserve(tasks_.size());
  for (std::size_t i = 0; i < tasks_.size(); ++i)
    if (i != it->second) next.push_back(tasks_[i]);
  record_removed_locked({&tasks_[it->second]});
  replace_locked(std::move(next));
  return true;
}

std::size_t QueueStore::remove_by_status(TaskStatus status) {
  std::lock_guard lock(mutex_);
  std::vector<Task> next;
  std::vector<const Task*> gone;
  for (const auto& t : tasks_) {
    // A task being executed stays until its outcome is recorded.
    if (t.status != status || claims_.count(t.id))
      next.push_back(t);
    else
      gone.push_back(&t);
  }
  if (gone.empty()) return 0;
  record_removed_locked(gone);
  replace_locked(std::move(next));
  return gone.size();
}

fs::path QueueStore::removed_path() const {
  return path_.parent_path() / (path_.stem().string() + "-removed.json");
}

fs::path QueueStore::removed_log_path() const {
  return path_.parent_path() / (path_.stem().string() + "-removed.log");
}

bool QueueStore::was_removed(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return removed_.count(id) > 0;
}

namespace {

// An element of the removed list or a line of its log: an id, or {"id", "session_id"}.
void add_removed(std::map<std::string, std::string>& into, const json& element) {
  if (element.is_string()) {
    into.try_emplace(element.get<std::string>(), "");
  } else if (element.is_object()) {
    auto id = element.find("id");
    if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return;
    auto session = element.find("session_id");
    std::string sid = session != element.end() && session->is_string() ? session->get<std::string>() : "";
    auto [it, fresh] = into.try_emplace(id->get<std::string>(), sid);
    if (!fresh && it->second.empty()) it->second = sid;
  }
}

json removed_element(const std::string& id, const std::string& session_id) {
  if (session_id.empty()) return id;
  return json{{"id", id}, {"session_id", session_id}};
}

}  // namespace

void QueueStore::fold_removed(const std::function<bool(const std::string&)>& session_exists) {
  // A damaged list of removed ids must not keep the queue from opening.
  try {
    if (auto removed = read_file(removed_path()); removed && !trim(*removed).empty()) {
      json ids = parse_json(*removed);
      if (ids.is_array())
        for (const auto& id : ids) add_removed(removed_, id);
    }
  } catch (const std::exception&) {
  }
  bool rewrite = false;
  try {
    if (auto log = read_file(removed_log_path()); log && !log->empty()) {
      rewrite = true;
      std::size_t start = 0;
      while (start < log->size()) {
        std::size_t end = log->find('\n', start);
        if (end == std::string::npos) end = log->size();
        try {
          add_removed(removed_, parse_json(log->substr(start, end - start)));
        } catch (const std::exception&) {
          // A line cut short by a crash: the removal it began was never confirmed.
        }
        start = end + 1;
      }
    }
  } catch (const std::exception&) {
  }
  if (session_exists) {
    std::map<std::string, bool> known;
    for (auto it = removed_.begin(); it != removed_.end();) {
      const std::string& sid = it->second;
      if (sid.empty()) {
        ++it;
        continue;
      }
      auto [slot, fresh] = known.try_emplace(sid, true);
      if (fresh) slot->second = session_exists(sid);
      if (slot->second) {
        ++it;
      } else {
        it = removed_.erase(it);
        rewrite = true;
      }
    }
  }
  if (!rewrite) return;
  json arr = json::array();
  for (const auto& [id, sid] : removed_) arr.push_back(removed_element(id, sid));
  try {
    write_file_atomic(removed_path(), dumps_pretty(arr), {.owner_only = true});
    std::error_code ec;
    fs::remove(removed_log_path(), ec);
  } catch (const std::exception&) {
    // The log stays and is folded by the next start; new removals still append to it.
  }
}

void QueueStore::record_removed_locked(const std::vector<const Task*>& tasks) {
  std::string lines;
  std::vector<std::pair<std::string, std::string>> added;
  for (const Task* t : tasks) {
    if (t->source == "api" || removed_.count(t->id)) continue;
    std::string sid = t->session_id.value_or("");
    json line = json{{"id", t->id}};
    if (!sid.empty()) line["session_id"] = sid;
    lines += dumps_compact(line) + "\n";
    added.emplace_back(t->id, std::move(sid));
  }
  if (added.empty()) return;
  try {
    append_file(removed_log_path(), lines, true);
  } catch (FileError& e) {
    e.operation = "save the removed task ids";
    throw;
  }
  for (auto& [id, sid] : added) removed_.emplace(std::move(id), std::move(sid));
}

ExecutionClaim QueueStore::claim_execution(const std::string& id) {
  std::lock_guard lock(mutex_);
  find_locked(id);
  if (!claims_.insert(id).second) throw ExecutionInProgress(id);
  return ExecutionClaim(this, id);
}

bool QueueStore::execution_claimed(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return claims_.count(id) > 0;
}

void QueueStore::refuse_if_claimed_locked(const std::string& id) const {
  if (claims_.count(id)) throw ExecutionInProgress(id);
}

void QueueStore::release_claim(const std::string& id) {
  std::lock_guard lock(mutex_);
  claims_.erase(id);
}

}  // namespace brelvo
