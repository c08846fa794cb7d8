/*
 * Keeps the task queue in memory and in a JSON file. Readers take an immutable snapshot and work
 * on it without a lock; writers hold write_mutex_, change a copy, save it and only then publish it
 * as the next snapshot, so a failed save leaves the queue as it was. Imports drop or merge
 * suggestions that repeat a task of the same session, and skip ids removed earlier, which are kept
 * in a list and an append-only log beside the queue file. A claim marks a task as being executed
 * and blocks edits, status changes and removal until it is released.
 */
#include "tasks/queue_store.h"

#include "common/similarity.h"
#include "common/text.h"

#include <algorithm>

namespace brelvo {
namespace {

// Similar wording alone makes a duplicate from 0.8 up; from 0.5 up the two tasks must also share
// evidence.
constexpr double kDuplicateRatio = 0.8;
constexpr double kDuplicateRatioWithEvidence = 0.5;

// What update_fields accepts. Tags are missing here and can only be filled by backfill_fields; the
// task text and the tool arguments are the reverse case.
const std::set<std::string> kEditable = {
    "task", "owner", "context", "suggested_action", "suggested_tool", "tool_arguments", "tool_argument_labels"};
const std::set<std::string> kBackfillable = {"suggested_tool", "tags", "owner", "context", "suggested_action"};

bool empty_text(const std::optional<std::string>& v) {
  return !v || v->empty();
}

// Gives one spelling for comparing and storing: " Mail " becomes "mail", and blank text becomes
// "none".
std::string tool_name(const std::string& tool) {
  std::string t = strip_lower(tool);
  return t.empty() ? std::string("none") : t;
}

// True when one quote contains another after normalising, in either direction: "Send the report by
// Friday." and "the report" overlap. Quotes that normalise to nothing are left out, since an empty
// text is found in every other.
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
  // The caller drops the suggestion all the same, so a task already decided on is neither changed
  // nor suggested again.
  if (existing.status != TaskStatus::pending) return false;
  bool changed = false;
  bool live_card = existing.source && existing.source->starts_with("trigger");
  bool full_pass = incoming.source && incoming.source->starts_with("recording");
  // Text from a recording replaces that of a trigger card, but only until the user has edited it.
  // Empty incoming values never overwrite anything.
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
  // From here on only gaps are filled, which is also allowed on tasks the user has edited.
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

// Null clears the field; any other value that is not text is refused under the field's name.
std::optional<std::string> edit_text(const json& v, const std::string& name) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw TaskConversionError(name, "'" + name + "' must be text");
  return v.get<std::string>();
}

json edit_object(const json& v, const std::string& name) {
  if (!v.is_null() && !v.is_object()) throw TaskConversionError(name, "'" + name + "' must be an object");
  return v;
}

// Gives texts such as ['a', 'b'] for error messages.
std::string python_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

}  // namespace

// Reduces text to lower-case ASCII words with single spaces: "Call Bob -- at 5pm!" becomes "call
// bob at 5pm". Bytes of non-ASCII letters count as separators, so a text without ASCII letters or
// digits becomes empty, which the callers treat as no match.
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
    // The space is written only when another word follows, so the result has none at either end.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// Compares the normalised task texts: a ratio of 0.85 is a duplicate, 0.6 only with overlapping
// evidence, 0.45 never. An empty text matches nothing.
bool is_near_duplicate(const Task& candidate, const Task& existing) {
  std::string a = normalise_for_match(candidate.task);
  std::string b = normalise_for_match(existing.task);
  if (a.empty() || b.empty()) return false;
  // Normalised texts are ASCII, so bytes are code points.
  std::u32string ua(a.begin(), a.end()), ub(b.begin(), b.end());
  // Spares the full comparison for pairs that cannot reach even the lower threshold.
  if (similarity_upper_bound(ua, ub) < kDuplicateRatioWithEvidence) return false;
  double ratio = similarity_ratio(ua, ub);
  if (ratio >= kDuplicateRatio) return true;
  return ratio >= kDuplicateRatioWithEvidence && evidence_overlaps(candidate.evidence, existing.evidence);
}

// The source is left without a store, so exactly one object releases the claim.
ExecutionClaim::ExecutionClaim(ExecutionClaim&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), id_(std::move(other.id_)) {}

ExecutionClaim& ExecutionClaim::operator=(ExecutionClaim&& other) noexcept {
  if (this != &other) {
    // Gives back the claim held so far before taking over the other. The self-assignment test
    // keeps an object from releasing the claim it is meant to keep.
    release();
    store_ = std::exchange(other.store_, nullptr);
    id_ = std::move(other.id_);
  }
  return *this;
}

void ExecutionClaim::release() {
  // The pointer is cleared first, so a second release does nothing. release_claim locks
  // write_mutex_, so a claim must not be released by code that already holds it.
  if (store_) std::exchange(store_, nullptr)->release_claim(id_);
}

QueueStore::QueueStore(fs::path path, const std::function<bool(const std::string&)>& session_exists)
    : path_(std::move(path)) {
  // Loaded before the queue; a damaged removed list is tolerated, while a damaged queue file below
  // stops the opening.
  fold_removed(session_exists);
  std::vector<Task> tasks;
  std::unordered_map<std::string, std::size_t> seen;
  // No text or only blanks means an empty queue.
  if (auto text = read_file(path_); text && !trim(*text).empty()) {
    try {
      json data = parse_json(*text);
      if (!data.is_array()) throw TaskConversionError("", "not a JSON array");
      for (const auto& element : data) {
        Task t = Task::from_dict(element);
        if (auto it = seen.find(t.id); it != seen.end()) {
          // For a repeated id the later element wins but keeps the earlier place: A1, B, A2 loads
          // as A2, B.
          tasks[it->second] = std::move(t);
        } else {
          seen[t.id] = tasks.size();
          tasks.push_back(std::move(t));
        }
      }
    } catch (const std::exception& e) {
      // The start-up failure must say which file to look at.
      throw TaskConversionError("", "queue file " + path_.string() + ": " + e.what());
    }
  }
  current_ = make_snapshot(std::move(tasks));
}

// Builds the two lookups over the tasks: index maps an id to its position, order lists positions
// by creation time. Tasks created at 3, 1, 2 give the order 1, 2, 0. The tasks themselves stay in
// file order.
std::shared_ptr<const QueueStore::Snapshot> QueueStore::make_snapshot(std::vector<Task> tasks) {
  auto snap = std::make_shared<QueueStore::Snapshot>();
  snap->tasks = std::move(tasks);
  const auto& all = snap->tasks;
  snap->index.reserve(all.size());
  snap->order.resize(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    snap->index[all[i].id] = i;
    snap->order[i] = i;
  }
  // Stable, so tasks with equal creation times keep their file order.
  std::stable_sort(snap->order.begin(), snap->order.end(),
                   [&](std::size_t a, std::size_t b) { return all[a].created_at < all[b].created_at; });
  return snap;
}

std::shared_ptr<const QueueStore::Snapshot> QueueStore::snapshot() const {
  // Held just long enough to copy the pointer. The reader's copy keeps its snapshot alive however
  // many changes follow.
  std::lock_guard lock(snapshot_mutex_);
  return current_;
}

std::size_t QueueStore::position_locked(const Snapshot& snap, const std::string& id) const {
  auto it = snap.index.find(id);
  if (it == snap.index.end()) throw NoSuchTask(id);
  return it->second;
}

void QueueStore::save_locked(const std::vector<Task>& tasks) const {
  json arr = json::array();
  for (const auto& t : tasks) arr.push_back(t.to_dict());
  std::string text = dumps_pretty(arr);
  // Runs before the file is touched; if it throws, nothing is written and the queue stays as it
  // was.
  if (save_gate_) save_gate_();
  try {
    // The whole queue is written on each change. The atomic write keeps a crash from leaving a
    // half-written file, which the next start would refuse.
    write_file_atomic(path_, text, {.owner_only = true});
  } catch (FileError& e) {
    // Caught by reference and rethrown with a bare throw, so the caller gets the same error with
    // this text on it.
    e.operation = "save the task queue";
    throw;
  }
}

void QueueStore::replace_locked(std::vector<Task> tasks) {
  // Saved before it is published: if this throws, memory still matches the file.
  save_locked(tasks);
  auto next = make_snapshot(std::move(tasks));
  std::shared_ptr<const Snapshot> old;
  {
    std::lock_guard lock(snapshot_mutex_);
    old = std::exchange(current_, std::move(next));
  }
  // The new queue is already visible here, but the caller still holds write_mutex_; the listener
  // should keep to snapshot reads such as get or all, not to methods that take that lock.
  if (change_listener_) change_listener_();
  // The old queue is freed here or by its last reader, never under the pointer's lock.
}

// The caller must hold write_mutex_. The change works on a copy of the queue, so an exception from
// it leaves the task untouched; an unknown id throws NoSuchTask.
Task QueueStore::change_locked(const std::string& id, const std::function<void(Task&)>& change) {
  auto snap = snapshot();
  std::size_t at = position_locked(*snap, id);
  std::vector<Task> next = snap->tasks;
  change(next[at]);
  Task out = next[at];
  replace_locked(std::move(next));
  return out;
}

// Returns only the tasks that were added; suggestions merged into existing tasks or skipped are
// not in the result.
std::vector<Task> QueueStore::import_extraction(const json& suggestions, const std::optional<std::string>& source,
                                                const std::optional<std::string>& session_id) {
  if (!suggestions.is_array()) throw TaskConversionError("", "suggestions must be a list");
  std::vector<Task> candidates;
  candidates.reserve(suggestions.size());
  // The whole batch is converted before the lock is taken: one bad element refuses the import,
  // with its position, before anything has changed.
  for (std::size_t i = 0; i < suggestions.size(); ++i) {
    try {
      candidates.push_back(Task::from_extraction(suggestions[i], source, session_id));
    } catch (const TaskConversionError& e) {
      throw ImportError(i, e);
    }
  }

  std::lock_guard lock(write_mutex_);
  auto snap = snapshot();
  bool with_session = session_id && !session_id->empty();
  // Positions of the tasks of this session, the only ones compared for near-duplicates. Without a
  // session id it stays empty and only equal ids are caught.
  std::vector<std::size_t> group;
  if (with_session)
    for (std::size_t i = 0; i < snap->tasks.size(); ++i)
      if (snap->tasks[i].session_id == session_id) group.push_back(i);

  // Built on a copy, which replaces the queue only once it is saved.
  std::vector<Task> next = snap->tasks;
  // The snapshot's index does not know the tasks added below, so repeats within the batch are
  // tracked here.
  std::set<std::string> ids;
  std::vector<Task> added;
  bool changed = false;
  // An import from "api" may bring back a removed id; any other source, or none, may not.
  bool skip_removed = source != "api";
  for (auto& candidate : candidates) {
    if (candidate.task.empty() || snap->index.count(candidate.id) || ids.count(candidate.id)) continue;
    if (skip_removed && removed_.count(candidate.id)) continue;
    auto dup =
        std::find_if(group.begin(), group.end(), [&](std::size_t i) { return is_near_duplicate(candidate, next[i]); });
    if (dup != group.end()) {
      // The merge stands before the "or" so that it runs even when changed is already true.
      changed = merge_into(next[*dup], candidate) || changed;
      continue;
    }
    ids.insert(candidate.id);
    // Later suggestions of the batch are compared with this one too. Positions stay right because
    // next only grows at its end.
    if (with_session) group.push_back(next.size());
    next.push_back(candidate);
    added.push_back(std::move(candidate));
  }
  // One save for the whole batch, and none when nothing was added or changed.
  if (!added.empty() || changed) replace_locked(std::move(next));
  return added;
}

std::optional<Task> QueueStore::get(const std::string& id) const {
  auto snap = snapshot();
  auto it = snap->index.find(id);
  if (it == snap->index.end()) return std::nullopt;
  return snap->tasks[it->second];
}

std::vector<Task> QueueStore::all() const {
  auto snap = snapshot();
  std::vector<Task> out;
  out.reserve(snap->order.size());
  for (std::size_t i : snap->order) out.push_back(snap->tasks[i]);
  return out;
}

// The callback runs without a lock, in creation order, and does not see changes made meanwhile.
// The task references are good only during the call, unless copied.
void QueueStore::visit(std::optional<TaskStatus> status, const std::function<void(const Task&)>& fn) const {
  auto snap = snapshot();
  for (std::size_t i : snap->order)
    if (!status || snap->tasks[i].status == *status) fn(snap->tasks[i]);
}

std::vector<Task> QueueStore::by_status(TaskStatus status) const {
  std::vector<Task> out;
  visit(status, [&](const Task& t) { out.push_back(t); });
  return out;
}

std::size_t QueueStore::size() const {
  return snapshot()->tasks.size();
}

Task QueueStore::set_status(const std::string& id, TaskStatus status) {
  std::lock_guard lock(write_mutex_);
  // A task being executed keeps its status until the claim is gone; the caller gets
  // ExecutionInProgress.
  refuse_if_claimed_locked(id);
  return change_locked(id, [&](Task& t) { t.set_status(status); });
}

// Applies a user's edit as a whole: one unknown field or wrong type refuses all of it. The lock is
// held from reading the task to replacing it, so no other change is lost in between.
Task QueueStore::update_fields(const std::string& id, const json& values) {
  std::lock_guard lock(write_mutex_);
  auto snap = snapshot();
  std::size_t at = position_locked(*snap, id);
  const Task& t = snap->tasks[at];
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
      // Null or blank text selects no tool, stored as "none".
      edited.suggested_tool = tool_name(edit_text(v, name).value_or(""));
    } else if (name == "tool_arguments") {
      edited.tool_arguments = edit_object(v, name);
    } else if (name == "tool_argument_labels") {
      edited.tool_argument_labels = edit_object(v, name);
    }
  }

  bool has_arguments = t.tool_arguments.is_object() && !t.tool_arguments.empty();
  bool text_changed = values.contains("task") && edited.task != t.task;
  // The stored name is normalised as well, so a mere difference in case or outer spaces is not a
  // change.
  bool tool_changed = values.contains("suggested_tool") && edited.suggested_tool != tool_name(t.suggested_tool);
  // Stored arguments were made for the old text and tool. Changing the tool from "mail" to
  // "calendar" without giving arguments clears them and their labels; changing only the owner
  // keeps them.
  if (has_arguments && !values.contains("tool_arguments") && (text_changed || tool_changed)) {
    edited.tool_arguments = nullptr;
    edited.tool_argument_labels = nullptr;
  }
  // From now on merge_into no longer replaces this task's text, context or evidence.
  edited.user_edited = true;
  edited.touch();
  return change_locked(id, [&](Task& slot) { slot = std::move(edited); });
}

// Fills empty fields of a pending task and never overwrites a value. False means nothing was
// saved: the id is unknown, the task is no longer pending, or there was no gap to fill.
// user_edited stays as it is, so a later recording may still refine the task.
bool QueueStore::backfill_fields(const std::string& id, const json& values) {
  std::lock_guard lock(write_mutex_);
  if (!values.is_object()) throw TaskConversionError("", "the fill-in must be an object");
  // All refused names are collected and sorted, so the message is complete and does not depend on
  // their order in the input.
  std::vector<std::string> refused;
  for (auto it = values.begin(); it != values.end(); ++it)
    if (!kBackfillable.count(it.key())) refused.push_back(it.key());
  if (!refused.empty()) {
    std::sort(refused.begin(), refused.end());
    throw FieldNotAllowed("not backfillable: " + python_list(refused));
  }
  auto snap = snapshot();
  auto found = snap->index.find(id);
  if (found == snap->index.end()) return false;
  const Task& t = snap->tasks[found->second];
  if (t.status != TaskStatus::pending) return false;

  // Absent, null and empty values all mean nothing to fill in; a value that is not text still
  // throws.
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
    // The name "none" carries no information, so it is not taken as a fill-in, but a stored "none"
    // counts as a gap.
    if (!name.empty() && name != "none" && (next.suggested_tool.empty() || next.suggested_tool == "none")) {
      next.suggested_tool = name;
      changed = true;
    }
  }
  if (auto it = values.find("tags"); it != values.end() && !it->is_null()) {
    if (!it->is_array()) throw TaskConversionError("tags", "'tags' must be a list of texts");
    std::vector<std::string> tags;
    // The list is checked in full even when the task already has tags; a wrong element refuses the
    // whole call.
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
  change_locked(id, [&](Task& slot) { slot = std::move(next); });
  return true;
}

// Has no claim check, so the outcome can be recorded while the execution still holds its claim.
Task QueueStore::record_execution(const std::string& id, const json& result, bool success) {
  std::lock_guard lock(write_mutex_);
  // Applied on a copy, so a refused change leaves no result on the task.
  return change_locked(id, [&](Task& t) {
    t.execution_result = result;
    t.set_status(success ? TaskStatus::executed : TaskStatus::failed);
  });
}

// Stores the result without changing the status, so a preview does not make the task count as
// executed or failed.
Task QueueStore::record_preview(const std::string& id, const json& result) {
  std::lock_guard lock(write_mutex_);
  return change_locked(id, [&](Task& t) {
    t.execution_result = result;
    t.touch();
  });
}

bool QueueStore::remove(const std::string& id) {
  std::lock_guard lock(write_mutex_);
  auto snap = snapshot();
  auto it = snap->index.find(id);
  if (it == snap->index.end()) return false;
  refuse_if_claimed_locked(id);
  std::vector<Task> next;
  next.reserve(snap->tasks.size());
  for (std::size_t i = 0; i < snap->tasks.size(); ++i)
    if (i != it->second) next.push_back(snap->tasks[i]);
  // Recorded before the queue is saved. If this fails the task stays; if the save then fails, the
  // task is still there and can be removed again. The reverse order could lose the record and let
  // an import bring the task back.
  record_removed_locked({&snap->tasks[it->second]});
  replace_locked(std::move(next));
  return true;
}

std::size_t QueueStore::remove_by_status(TaskStatus status) {
  std::lock_guard lock(write_mutex_);
  auto snap = snapshot();
  std::vector<Task> next;
  // Pointers into the snapshot's tasks, valid because snap is held to the end of the method.
  std::vector<const Task*> gone;
  for (const auto& t : snap->tasks) {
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

// A queue file "queue.json" has its removed list in "queue-removed.json" in the same directory.
fs::path QueueStore::removed_path() const {
  return path_.parent_path() / (path_.stem().string() + "-removed.json");
}

// Takes one line per removal, which is cheaper than rewriting the list each time; fold_removed
// merges it into the list at the next start.
fs::path QueueStore::removed_log_path() const {
  return path_.parent_path() / (path_.stem().string() + "-removed.log");
}

bool QueueStore::was_removed(const std::string& id) const {
  std::lock_guard lock(write_mutex_);
  return removed_.count(id) > 0;
}

namespace {

// An element of the removed list or a line of its log: an id, or {"id", "session_id"}.
void add_removed(std::map<std::string, std::string>& into, const json& element) {
  // A bare id has no known session, so fold_removed never drops it.
  if (element.is_string()) {
    into.try_emplace(element.get<std::string>(), "");
  } else if (element.is_object()) {
    auto id = element.find("id");
    if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return;
    auto session = element.find("session_id");
    std::string sid = session != element.end() && session->is_string() ? session->get<std::string>() : "";
    auto [it, fresh] = into.try_emplace(id->get<std::string>(), sid);
    // The first session known for an id stays; a later entry only fills a missing one. "t1"
    // followed by an entry for t1 with session "s1" ends up with "s1".
    if (!fresh && it->second.empty()) it->second = sid;
  }
}

json removed_element(const std::string& id, const std::string& session_id) {
  if (session_id.empty()) return id;
  return json{{"id", id}, {"session_id", session_id}};
}

}  // namespace

// Loads the removed ids from the list and the log, drops those whose session no longer exists and,
// if anything changed, writes them back as one list. Read and write failures are swallowed so that
// the queue opens regardless.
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
          // Each line is parsed on its own, so one unreadable line does not lose the rest.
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
    // Remembers the answer per session, so that session_exists is asked once however many ids
    // share it.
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
        // With the entry gone, an import may add this id again.
        it = removed_.erase(it);
        rewrite = true;
      }
    }
  }
  if (!rewrite) return;
  json arr = json::array();
  for (const auto& [id, sid] : removed_) arr.push_back(removed_element(id, sid));
  try {
    // The list is written before the log is deleted. A crash in between leaves entries in both,
    // and folding them again changes nothing.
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
    // Tasks from "api" are not recorded, as imports from there ignore the list; an id already
    // recorded needs no second line.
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
  // Added in memory only after the append succeeded, so a failed write does not leave ids marked
  // as removed here but not on disk.
  for (auto& [id, sid] : added) removed_.emplace(std::move(id), std::move(sid));
}

// Hands out the single claim for a task; a second attempt throws ExecutionInProgress until the
// first is released. Claims are not saved with the queue, so none survive a restart. The returned
// object points back to this store, which must outlive it.
ExecutionClaim QueueStore::claim_execution(const std::string& id) {
  std::lock_guard lock(write_mutex_);
  // Called for its exception only: an unknown id throws NoSuchTask and leaves no claim behind.
  position_locked(*snapshot(), id);
  if (!claims_.insert(id).second) throw ExecutionInProgress(id);
  return ExecutionClaim(this, id);
}

bool QueueStore::execution_claimed(const std::string& id) const {
  std::lock_guard lock(write_mutex_);
  return claims_.count(id) > 0;
}

// Expects write_mutex_ to be held, so that no claim can be taken between this check and the change
// that follows it.
void QueueStore::refuse_if_claimed_locked(const std::string& id) const {
  if (claims_.count(id)) throw ExecutionInProgress(id);
}

void QueueStore::release_claim(const std::string& id) {
  std::lock_guard lock(write_mutex_);
  claims_.erase(id);
}

}  // namespace brelvo
