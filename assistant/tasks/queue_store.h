// The task queue: the system of record for tasks, one in-memory map written whole (atomically,
// owner-only) to queue.json after every change. Imports are idempotent and merge near-duplicate
// suggestions within a recording session. A change is applied to a copy, saved, and only then
// becomes the queue: a failed save changes nothing. Safe from any thread. Readers work on an
// immutable snapshot of the queue, taken under a lock held only to copy a pointer, so a listing
// never waits for a save; changes are serialised among themselves by their own re-entrant lock,
// held from start to end, file write included, and publish their snapshot once the file is
// renamed into place, before they return. Tasks handed out are copies.
#pragma once

#include "common/files.h"
#include "tasks/task.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace brelvo {

// "no such task: {id}".
struct NoSuchTask : std::runtime_error {
  explicit NoSuchTask(const std::string& id) : std::runtime_error("no such task: " + id) {}
};

// "field not editable: {name}" or "not backfillable: [...]".
struct FieldNotAllowed : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A suggestion of an import that cannot be converted; nothing of that import was applied.
struct ImportError : TaskConversionError {
  std::size_t index;
  ImportError(std::size_t index, const TaskConversionError& cause)
      : TaskConversionError(cause.field, "suggestion " + std::to_string(index) + ": " + cause.what()), index(index) {}
};

// A second execution claim on a task that is being executed.
struct ExecutionInProgress : std::runtime_error {
  explicit ExecutionInProgress(const std::string& id) : std::runtime_error("task " + id + " is already executing") {}
};

// Lower-cased; runs of characters other than a-z, 0-9 and white space become one blank; white
// space collapsed to one blank; trimmed.
std::string normalise_for_match(const std::string& text);

// Whether `candidate` repeats `existing`: word similarity >= 0.8, or >= 0.5 with an evidence quote
// of one contained in one of the other (texts compared normalised).
bool is_near_duplicate(const Task& candidate, const Task& existing);

class QueueStore;

// Holds a task's execution slot until destroyed (or `release`d). Move-only.
class ExecutionClaim {
 public:
  ExecutionClaim(ExecutionClaim&& other) noexcept;
  ExecutionClaim& operator=(ExecutionClaim&& other) noexcept;
  ExecutionClaim(const ExecutionClaim&) = delete;
  ExecutionClaim& operator=(const ExecutionClaim&) = delete;
  ~ExecutionClaim() { release(); }

  const std::string& task_id() const { return id_; }
  void release();

 private:
  friend class QueueStore;
  ExecutionClaim(QueueStore* store, std::string id) : store_(store), id_(std::move(id)) {}
  QueueStore* store_;
  std::string id_;
};

class QueueStore {
 public:
  // Loads `path` when it exists (an empty file is an empty queue). Throws TaskConversionError
  // naming the file for one that is not an array of valid tasks, and FileError when it cannot be
  // read; the file is left untouched. Removed ids whose session `session_exists` denies (the
  // session was purged, so nothing can bring its tasks back) are forgotten.
  explicit QueueStore(fs::path path, const std::function<bool(const std::string&)>& session_exists = {});

  const fs::path& path() const { return path_; }

  // Converts every suggestion first (throwing ImportError before any change), then adds the new
  // ones: suggestions with an empty task or an id already present are skipped; with a session,
  // a near-duplicate of a task of that session is merged into it instead. Saves once when
  // anything changed. Returns the added tasks in suggestion order. Throws FileError on a failed
  // save (nothing changes then). Imports from any source but "api" also skip the ids of tasks the
  // user removed, so a re-synced item never brings a deleted task back.
  std::vector<Task> import_extraction(const json& suggestions, const std::optional<std::string>& source = std::nullopt,
                                      const std::optional<std::string>& session_id = std::nullopt);

  std::optional<Task> get(const std::string& id) const;
  // Every task by `created_at` (as text), earlier first, map order among equals.
  std::vector<Task> all() const;
  std::vector<Task> by_status(TaskStatus status) const;
  // Calls `fn` for every task (of `status`, when given) in the order of `all`, without copying,
  // on one snapshot of the queue; no lock is held meanwhile. `fn` must not keep the reference.
  void visit(std::optional<TaskStatus> status, const std::function<void(const Task&)>& fn) const;
  std::size_t size() const;

  // Throws NoSuchTask, InvalidTransition, ExecutionInProgress while the task is claimed, FileError.
  Task set_status(const std::string& id, TaskStatus status);

  // The human edit of `task`, `owner`, `context`, `suggested_action`, `suggested_tool`,
  // `tool_arguments`, `tool_argument_labels`: clears stale tool arguments, marks the task
  // edited, saves. Throws NoSuchTask, ExecutionInProgress while the task is claimed,
  // FieldNotAllowed (nothing changes), TaskConversionError for a value of the wrong type, FileError.
  Task update_fields(const std::string& id, const json& values);

  // Fills empty `suggested_tool`, `tags`, `owner`, `context`, `suggested_action` of a pending
  // task; never overwrites. Returns whether anything changed. Throws FieldNotAllowed, FileError.
  bool backfill_fields(const std::string& id, const json& values);

  // Moves the task to executed (success) or failed and attaches `result`. A refused change throws
  // InvalidTransition and leaves the task exactly as it was. Throws NoSuchTask, FileError.
  Task record_execution(const std::string& id, const json& result, bool success);

  // Attaches a preview result without a status change. Throws NoSuchTask, FileError.
  Task record_preview(const std::string& id, const json& result);

  // Deletes the task; false when it did not exist (nothing written then). Throws
  // ExecutionInProgress while the task is claimed. The removed id is recorded first (appended to
  // `removed_log_path()`), then the queue is written. Ids of source "api" are not recorded: api
  // imports never consult the list.
  bool remove(const std::string& id);
  // Deletes every task in `status` but the claimed ones; the count (the files are written only when it is not 0).
  std::size_t remove_by_status(TaskStatus status);

  // The owner-only list of removed task ids beside the queue file ("queue-removed.json"): a JSON
  // array of ids, or of {"id", "session_id"} for tasks of a session. Removals are appended to
  // `removed_log_path()` (one such object per line) and folded into the array when a store opens.
  fs::path removed_path() const;
  fs::path removed_log_path() const;
  bool was_removed(const std::string& id) const;

  // Claims the task for one execution. Throws NoSuchTask, or ExecutionInProgress while another
  // claim on it is held (a double click never runs a live action twice). While it is held the
  // task's status, fields and existence change only through record_execution and record_preview,
  // so the outcome of the call always finds its task.
  ExecutionClaim claim_execution(const std::string& id);
  bool execution_claimed(const std::string& id) const;

  // Runs before each save of the queue, once its text is ready and before the file is written,
  // while the change is not yet visible. Set before the store is shared; for tests that need a
  // save held in flight.
  void set_save_gate(std::function<void()> gate) { save_gate_ = std::move(gate); }

  // Runs after each change has been saved and published, still under the changes' lock: it must
  // return at once and must not call the store. Set before the store is shared.
  void set_change_listener(std::function<void()> listener) { change_listener_ = std::move(listener); }

 private:
  friend class ExecutionClaim;
  // One published state of the queue; never changed once published.
  struct Snapshot {
    std::vector<Task> tasks;  // insertion order
    std::unordered_map<std::string, std::size_t> index;
    std::vector<std::size_t> order;  // by created_at, insertion order among equals
  };
  // Indexes and orders `tasks` for reading.
  static std::shared_ptr<const Snapshot> make_snapshot(std::vector<Task> tasks);
  std::shared_ptr<const Snapshot> snapshot() const;
  // The position of `id` in the current snapshot; throws NoSuchTask. Under the write lock.
  std::size_t position_locked(const Snapshot& snap, const std::string& id) const;
  // Writes the queue as `tasks`; throws FileError naming the operation.
  void save_locked(const std::vector<Task>& tasks) const;
  // Saves `tasks`, then publishes them as the queue.
  void replace_locked(std::vector<Task> tasks);
  // Applies `change` to a copy of the task, saves, then publishes the queue with the copy; returns it.
  Task change_locked(const std::string& id, const std::function<void(Task&)>& change);
  void release_claim(const std::string& id);
  void refuse_if_claimed_locked(const std::string& id) const;
  // Records the ids of `tasks` (but those of source "api") as removed: log first, then memory;
  // throws FileError.
  void record_removed_locked(const std::vector<const Task*>& tasks);
  // Reads the array and the log into memory; when the log held anything or a session is gone,
  // writes the array afresh and drops the log. Never throws.
  void fold_removed(const std::function<bool(const std::string&)>& session_exists);

  fs::path path_;
  std::function<void()> save_gate_;
  std::function<void()> change_listener_;
  // Serialises the changes; guards claims_ and removed_.
  mutable std::recursive_mutex write_mutex_;
  // Guards only the pointer: readers copy it and let go.
  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const Snapshot> current_;
  std::set<std::string> claims_;
  std::map<std::string, std::string> removed_;  // id to its session id ("" when none)
};

}  // namespace brelvo
