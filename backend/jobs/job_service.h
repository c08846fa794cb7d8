// The background-job table: work that can outlast the desktop program's 60-second read runs on
// a thread of its own while the interface polls its record by id. At most 64 jobs are kept
// (oldest dropped first, running or not); records live in memory only. Safe from any thread;
// job threads are detached and keep the table's state alive while they run.
#pragma once

#include "common/json_text.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brelvo {

struct LLMJob {
  std::string status = "running";  // "running", "done" or "error"
  json result;                     // the result object when done, else null
  std::optional<std::string> error;
  std::optional<int> code;         // HTTP status of a failure that carried one (finished jobs)
  std::optional<double> progress;  // 0.0..1.0 while running; absent once finished

  // The answer of GET /jobs/{job_id} for this record.
  json poll_answer() const;
};

class LLMJobs {
 public:
  static constexpr std::size_t MAX_JOBS = 64;

  // The status a failure of a job carries as its `code`, or nullopt for one without.
  using FailureStatus = std::function<std::optional<int>(const std::exception&)>;

  explicit LLMJobs(FailureStatus failure_status = {});

  // Records a running job, starts `work` on a new thread named `thread_name` and returns the
  // job id (16 hex digits) at once. What `work` returns becomes the result; an exception it
  // throws becomes the error with its message, and with the code `failure_status` gives it. It
  // never escapes the thread.
  std::string start(std::function<json()> work, const std::string& thread_name = "llm-job");

  // A copy of the record, or nullopt for an id never issued or already dropped.
  std::optional<LLMJob> get(const std::string& job_id) const;

  // Sets the calling job's progress, clamped to 0..1. Does nothing off a job thread or for a
  // job that was dropped or has finished.
  static void report(double fraction);

  struct Table;  // shared with the job threads

 private:
  std::shared_ptr<Table> table_;
  FailureStatus failure_status_;
};

}  // namespace brelvo
