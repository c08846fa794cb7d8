// Stdio tool servers started under a keeper: a small process (this program started again in a
// keeper mode) that starts the server in a process group of its own, waits for it, and kills that
// whole group when the server ends or when the backend dies, however it dies (a SIGKILL
// included). The keeper learns of the backend's death through a parent-death signal, which Linux
// ties to the thread that started the keeper, so every keeper is started from one thread that
// lives as long as the ServerKeeper. Safe from any thread.
#pragma once

#include "common/spawn.h"

#include <sys/types.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace brelvo::mcp {

// The first argument that marks a start as a keeper; the program's entry checks it first.
inline constexpr const char* KEEPER_MARKER = "--brelvo-mcp-keeper";

// Signals the keeper understands: SIGTERM is passed on to the server's group; SIGHUP (also its
// parent-death signal) kills the group and ends the keeper.
inline constexpr int KEEPER_FORWARD_SIGNAL = SIGTERM;
inline constexpr int KEEPER_KILL_SIGNAL = SIGHUP;

class ServerKeeper {
 public:
  // `program`: the executable whose entry runs `run_keeper_if_marked` first (default: ourselves).
  explicit ServerKeeper(std::string program = "/proc/self/exe");
  // Ends the starting thread; keepers still running then kill their servers' groups.
  ~ServerKeeper();
  ServerKeeper(const ServerKeeper&) = delete;
  ServerKeeper& operator=(const ServerKeeper&) = delete;

  // Starts a keeper for `server` (program, argv, env and descriptors 0-2 as given) and returns the
  // keeper's pid; the caller waits for and reaps it, calling `forget` before reaping. The keeper's
  // descriptor 3 is `status_fd`: it is closed without a word once the server runs, or carries the
  // operating system's refusal text when the server cannot be started. Throws SpawnError when the
  // keeper cannot be started or `close_all` has run.
  pid_t start(const SpawnOptions& server, int status_fd);

  // Drops a keeper that has ended (still unreaped) from the running set.
  void forget(pid_t keeper);

  // Tells every running keeper to kill its server's group, all at once, and refuses new starts.
  // Returns without waiting.
  void close_all();

  std::size_t running() const;

 private:
  struct Job;
  void thread_main();

  std::string program_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::set<pid_t> running_;
  bool closing_ = false;
  bool ending_ = false;
  std::thread thread_;
};

// The keeper side: when argv[1] is KEEPER_MARKER, keeps the server named by the rest of the
// arguments and returns the exit status; otherwise returns -1 and touches nothing.
int run_keeper_if_marked(int argc, char** argv);

}  // namespace brelvo::mcp
