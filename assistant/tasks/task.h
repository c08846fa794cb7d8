// The task record: one reviewable action item, its content-hash id, its lifecycle `TaskStatus`
// with the one table of allowed changes, and its conversion from a raw suggestion. Plain values;
// a Task is not shared between threads (the queue store hands out copies).
#pragma once

#include "common/json_text.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo {

enum class TaskStatus { pending, approved, rejected, executed, failed };

// A status text outside the five values: "'{value}' is not a valid TaskStatus".
struct InvalidStatus : std::invalid_argument {
  explicit InvalidStatus(const std::string& value);
};

// A change the transition table forbids: "cannot move task {id} from {from} to {to}". Not a kind
// of InvalidStatus.
struct InvalidTransition : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A suggestion or stored task whose values cannot form a task (a `task` that is not text, a list
// where a text belongs, ...). `field` names the offending key.
struct TaskConversionError : std::invalid_argument {
  std::string field;
  TaskConversionError(std::string field, const std::string& message)
      : std::invalid_argument(message), field(std::move(field)) {}
};

const char* status_text(TaskStatus status);
// Exact lower-case text of one of the five values; throws InvalidStatus.
TaskStatus parse_status(const std::string& text);
// Whether the table allows `from` -> `to` (equal statuses count as allowed: no change).
// `dry_run_result` tells whether the task's execution result says it was a dry run.
bool transition_allowed(TaskStatus from, TaskStatus to, bool dry_run_result);

// UTC "YYYY-MM-DDTHH:MM:SS+00:00", the time form of task records.
std::string task_time_now();

// Surrounding Unicode white space removed and full Unicode lower-casing.
std::string strip_lower(const std::string& text);

struct Task {
  std::string task;
  std::optional<std::string> owner;
  std::optional<std::string> context;
  std::optional<std::string> suggested_action;
  std::string suggested_tool = "none";
  json tool_arguments;        // object or null
  json tool_argument_labels;  // object or null
  std::vector<std::string> tags;
  std::optional<std::string> excerpt;
  std::vector<std::string> evidence;
  TaskStatus status = TaskStatus::pending;
  std::string id;
  std::optional<std::string> source;
  std::optional<std::string> session_id;
  std::optional<std::string> link;
  std::optional<std::string> instance_id;
  std::string created_at;
  std::string updated_at;
  json execution_result;  // object or null
  bool user_edited = false;

  // Construction normalisation: the tool lower-cased and stripped ("none" when empty), empty
  // times set to now, an empty id set to the content hash. Returns the task itself.
  Task& normalise();

  // First 16 hex digits of SHA-256 over task, owner, suggested_tool and source (each stripped
  // and lower-cased, joined by U+0001).
  std::string content_hash() const;

  // Applies the transition table: no change for the current status, else sets it and touches
  // `updated_at`. Throws InvalidTransition (nothing changes) or InvalidStatus for a bad text.
  void set_status(TaskStatus next);
  void set_status(const std::string& next) { set_status(parse_status(next)); }

  void touch() { updated_at = task_time_now(); }

  // Whether `execution_result` is an object whose `dry_run` is exactly true.
  bool dry_run_result() const;

  // Every field in record order, `status` as its text.
  json to_dict() const;
  // Appends exactly `dumps(to_dict(), {.indent = -1, .ensure_ascii = false})`, without building
  // the dictionary.
  void append_json(std::string& out) const;

  // From a stored object: declared keys only, then normalisation. Throws InvalidStatus for a bad
  // status text and TaskConversionError for a value of the wrong type.
  static Task from_dict(const json& data);

  // The task a raw suggestion describes (pending, fresh times, content-hash id); `source` is the
  // caller's, `session_id` the caller's else the suggestion's own. Throws TaskConversionError when
  // the suggestion is not an object or `task` (or another text field) is present but not text.
  static Task from_extraction(const json& raw, const std::optional<std::string>& source = std::nullopt,
                              const std::optional<std::string>& session_id = std::nullopt);
};

}  // namespace brelvo
