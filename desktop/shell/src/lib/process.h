// Child processes of the desktop program: started with fork and exec from an explicit program,
// argument list, environment and working folder, with only the three standard streams inherited
// (every other descriptor is closed in the child); exits observed and reaped by pid only, never
// with waitpid(-1). A ChildProcess is owned by one slot and used under that slot's lock.
#pragma once

#include "common/spawn.h"

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo::shell {

namespace fs = std::filesystem;

struct ExitStatus {
  std::optional<int> code;  // the exit code, nullopt when a signal ended the process
  int signal = 0;           // that signal, 0 when it exited
};

// The operating system's refusal to start a program (shared with the backend library).
using SpawnError = brelvo::SpawnError;

struct SpawnRequest {
  std::string program;            // a path, or a bare name looked up on PATH
  std::vector<std::string> args;  // after argv[0], which is `program` itself
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  fs::path cwd;                   // empty: the parent's working folder
  // The child gets SIGTERM when the thread that started it ends (the whole program included),
  // so start such children from a thread that lives as long as they should.
  bool die_with_parent = false;
  // Standard output and error become pipes to this program (ends taken with take_stdout and
  // take_stderr); standard input is then /dev/null. Both ends are close-on-exec here, so no
  // other child inherits a write end and each reader sees end of file once this child is gone.
  bool piped_output = false;
};

class ChildProcess {
 public:
  // Starts the program. Throws SpawnError when it cannot be started (missing file, no execute
  // permission, missing working folder).
  static ChildProcess spawn(const SpawnRequest& request);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Neither kills nor reaps: an owner that drops a running child leaves it running. Closes the
  // pipe ends not taken.
  ~ChildProcess();

  // The read end of the child's standard output (error), handed to the caller, who closes it;
  // -1 when not piped or already taken.
  int take_stdout();
  int take_stderr();

  pid_t pid() const { return pid_; }

  // Without blocking: the exit status once the process has ended (reaping it), nullopt while it
  // runs. An error of the query counts as still running. Once reaped, answers the same status.
  std::optional<ExitStatus> try_wait();

  // Blocks until the process ends and reaps it; nullopt when the wait itself failed.
  std::optional<ExitStatus> wait();

  // Sends `sig`; false when the process is already reaped or the signal failed. A reaped
  // child's pid is never signalled (it may belong to another process by then).
  bool signal(int sig);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void close_pipes();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<ExitStatus> status_;
};

// Sends SIGTERM, then polls every `poll` until the child ended or `grace` has passed (whole
// periods), then SIGKILL and a blocking reap. Errors are ignored.
void terminate_child(ChildProcess& child, std::chrono::milliseconds grace = std::chrono::seconds(3),
                     std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// Runs `program` with `args` (looked up on PATH, the current environment, standard input from
// /dev/null, standard error inherited) and returns its standard output once it exits; its exit
// status is not examined. nullopt when it cannot be started. The program ends with its caller.
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args);

// Runs `program` with `args` (PATH lookup, the current environment, all three standard streams on
// /dev/null) and answers its exit status; killed and reaped after `limit`, which answers nullopt,
// as does a program that cannot be started.
std::optional<ExitStatus> run_status(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit,
                                     std::chrono::milliseconds poll = std::chrono::milliseconds(20));

// Ends a process this program did not start (no handle): SIGTERM, up to `grace` of signal-0
// polls, then SIGKILL while it is still there. Errors are ignored.
void end_foreign_process(pid_t pid, std::chrono::milliseconds grace, std::chrono::milliseconds poll);

// Whether `pid`'s start time is known and no later than `time` (a file's modification time):
// a process that started after the file that named it cannot be the process the file meant.
bool process_started_no_later_than(pid_t pid, fs::file_time_type time);

}  // namespace brelvo::shell
