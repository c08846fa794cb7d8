// The file steps under the operations that rearrange saved sessions: moves that never replace a
// file, and written plans ("session-{id}.json.journal") that make an operation that stops part-way
// (a refused rename, a full disk, a killed process) end exactly as one clean run would, once its
// plan is carried out again. Stateless; the callers keep two operations on one session apart.
#pragma once

#include "common/files.h"
#include "common/json_text.h"

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

// A move would replace an existing file; nothing was moved. The text names the file.
struct SessionFileClash : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Called before every change on disk ("write", "rename" or "remove") with its path; a test throws
// from it to stop an operation at that step.
using FileStepHook = std::function<void(std::string_view what, const fs::path& path)>;

// What the rearranging operations take besides their arguments.
struct SessionOpOptions {
  std::optional<std::chrono::system_clock::time_point> now;  // local `saved_at`, `deleted_at`; default the present
  FileStepHook before_change;
};

// Calls `hook` (when set) for one change.
void before_change(const FileStepHook& hook, std::string_view what, const fs::path& path);

// Whether anything, a dangling link included, has the name `path`.
bool name_taken(const fs::path& path);

// Renames `from` to `to` in one step that never replaces `to`: SessionFileClash naming `to` when
// it exists, FileError on any other failure.
void move_no_replace(const fs::path& from, const fs::path& to, const std::string& clash_text);

// Writes `data` as the whole file `path` (through a temporary file and a rename).
void write_staged(const fs::path& path, const std::string& data, const FileStepHook& hook);

// One step of a plan; names are file names inside the folder.
struct FileStep {
  enum class Kind {
    move,     // rename without replacing
    replace,  // rename over the destination (a staged file taking its place)
    remove,
  };
  Kind kind = Kind::move;
  std::string from;
  std::string to;
};

// An operation whose new contents are all staged: the steps left to do, and its answer.
struct PendingOperation {
  std::string op;                     // "combine", "split", "merge-audio"
  json request;                       // the arguments, to recognise the same request again
  std::vector<std::string> sessions;  // every session id it touches
  json result;
  std::vector<FileStep> steps;
};

// Writes the plan beside the session files under `sessions.front()`, carries out its steps and
// removes it. A step whose source is gone counts as done, so carrying a plan out again after a
// stop finishes it without doing anything twice. Throws SessionFileClash or FileError.
void run_operation(const fs::path& folder, const PendingOperation& operation, const FileStepHook& hook);

// Finishes the plans left in `folder` by operations that stopped part-way: all of them, or only
// those that touch one of `sessions`. Returns them. Throws as `run_operation`.
std::vector<PendingOperation> settle_pending_operations(const fs::path& folder,
                                                        const std::optional<std::set<std::string>>& sessions,
                                                        const FileStepHook& hook = {});

// The local time of `options.now` (or the present) as "YYYY-MM-DDTHH:MM:SS".
std::string local_time_of(const SessionOpOptions& options);

}  // namespace brelvo
