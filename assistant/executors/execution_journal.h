// The live executions that have started and not yet recorded their outcome, kept on disk
// (`executions-started.json` beside the task queue) so that a quit in the middle of a tool call
// is seen at the next start instead of leaving the task to be run a second time. The file is a
// JSON object of task id to {"tool", "started_at"}, rewritten whole through a temporary file and
// a rename (fsynced) before the call goes out. Safe from any thread.
#pragma once

#include "common/files.h"
#include "common/json_text.h"

#include <mutex>
#include <string>
#include <vector>

namespace brelvo {

inline constexpr const char* EXECUTION_JOURNAL_FILE = "executions-started.json";

class ExecutionJournal {
 public:
  struct Entry {
    std::string task_id;
    std::string tool;
    std::string started_at;
  };

  // Touches no file.
  explicit ExecutionJournal(fs::path path) : path_(std::move(path)) {}

  const fs::path& path() const { return path_; }

  // Records the start on disk before returning. Throws FileError (then nothing may be run).
  void begin(const Entry& entry);
  // Forgets the task's entry. Never throws: an entry left behind is settled at the next start.
  void end(const std::string& task_id) noexcept;
  // The entries on disk; none when the file is missing or unreadable.
  std::vector<Entry> entries() const;

 private:
  json read_locked() const;
  fs::path path_;
  mutable std::mutex mutex_;
};

}  // namespace brelvo
