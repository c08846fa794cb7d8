// Runs a CPU-heavy job in a worker process started afresh from the same program, so that the
// server process stays responsive however hard the job works. The caller's thread only waits:
// it forwards progress, returns the job's result or fails with its message, and always leaves
// the worker ended and reaped. Messages travel as JSON lines on a pipe of their own (descriptor
// 3 of the worker), since libraries print on the standard streams. Safe from any thread; each
// call has its own worker.
#pragma once

#include "common/json_text.h"

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace brelvo::worker {

// The first argument that marks a start as a worker; the program's entry checks it before
// anything else.
inline constexpr const char* WORKER_MARKER = "--brelvo-isolated-worker";

// Seconds a terminated worker is given to end before it is killed.
inline constexpr int TERMINATE_GRACE_SECONDS = 10;

// A job function the worker finds by name: keyword arguments and a progress callback in, a plain
// record out. Failures are thrown.
using ProgressFn = std::function<void(double)>;
using JobFunction = std::function<json(const json& kwargs, const ProgressFn& progress)>;
using JobTable = std::map<std::string, JobFunction>;

// The job failed in the worker, or the worker ended without a result; what() is the message.
struct IsolatedJobError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The workers running now, so that a stopping backend can end them without waiting.
class WorkerSet {
 public:
  void add(pid_t pid);
  void remove(pid_t pid);
  // SIGTERM to every running worker; returns at once.
  void terminate_all();
  std::set<pid_t> pids() const;

 private:
  mutable std::mutex mutex_;
  std::set<pid_t> pids_;
};

struct RunOptions {
  std::string program = "/proc/self/exe";  // the same program, started afresh
  WorkerSet* workers = nullptr;            // registered here while it runs
};

// Starts a worker for the job `name` with `kwargs`, waits for it and returns the job's result.
// `progress` (may be empty) is called on this thread once per progress message; what it throws
// ends the wait and is rethrown. Throws IsolatedJobError with the message of the job's
// failure, or naming the exit status or signal and the tail of the worker's output when it ended
// without a result. The worker is ended (SIGTERM, then SIGKILL after the grace) and reaped on
// every way out.
json run_isolated(const std::string& name, const json& kwargs, const ProgressFn& progress = {},
                  const RunOptions& options = {});

// The worker side: when argv[1] is WORKER_MARKER, runs the job named by argv[2] with the keyword
// arguments of argv[3] from `table` and returns the exit status; otherwise returns -1 and
// touches nothing. Sets its own limits first: nice 10, no core dumps, a memory ceiling.
int run_worker_if_marked(int argc, char** argv, const JobTable& table);

}  // namespace brelvo::worker
