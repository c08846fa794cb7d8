#include "mcp_client/server_keeper.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

namespace brelvo::mcp {
namespace {

constexpr int kStatusFd = 3;

void signal_group(pid_t leader, int sig) {
  if (::kill(-leader, sig) != 0) ::kill(leader, sig);
}

// Whether the server has ended; it stays unreaped, so its group id cannot be reused meanwhile.
bool leader_ended(pid_t leader) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == leader;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

struct ServerKeeper::Job {
  SpawnOptions options;
  std::promise<pid_t> started;
};

ServerKeeper::ServerKeeper(std::string program) : program_(std::move(program)) {
  thread_ = std::thread([this] { thread_main(); });
}

ServerKeeper::~ServerKeeper() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

pid_t ServerKeeper::start(const SpawnOptions& server, int status_fd) {
  // Shared with the starting thread, which may still be inside set_value when we wake.
  auto shared = std::make_shared<Job>();
  Job& job = *shared;
  job.options.program = program_;
  job.options.argv = {program_, KEEPER_MARKER, std::to_string(::getpid()), server.program};
  const std::vector<std::string> server_argv =
      server.argv.empty() ? std::vector<std::string>{server.program} : server.argv;
  job.options.argv.insert(job.options.argv.end(), server_argv.begin(), server_argv.end());
  job.options.env = server.env;
  job.options.cwd = server.cwd;
  job.options.stdin_fd = server.stdin_fd;
  job.options.stdout_fd = server.stdout_fd;
  job.options.stderr_fd = server.stderr_fd;
  job.options.extra_fd = status_fd;
  // Signals to our own group (a terminal's Ctrl-C) reach the keeper only through us.
  job.options.own_process_group = true;
  job.options.die_with_parent = true;
  std::future<pid_t> started = job.started.get_future();
  {
    std::lock_guard lock(mutex_);
    if (closing_ || ending_) throw SpawnError(ECANCELED, "the backend is stopping");
    jobs_.push_back(shared);
  }
  wake_.notify_all();
  return started.get();
}

void ServerKeeper::forget(pid_t keeper) {
  std::lock_guard lock(mutex_);
  running_.erase(keeper);
}

void ServerKeeper::close_all() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  // Every pid here is unreaped (forget comes before the reaping), so none can name another process.
  for (pid_t pid : running_) ::kill(pid, KEEPER_KILL_SIGNAL);
}

std::size_t ServerKeeper::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

void ServerKeeper::thread_main() {
  pthread_setname_np(pthread_self(), "mcp-keepers");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    std::shared_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    if (closing_ || ending_) {
      job->started.set_exception(std::make_exception_ptr(SpawnError(ECANCELED, "the backend is stopping")));
      continue;
    }
    // Started and registered under the lock, so close_all never misses a keeper.
    try {
      pid_t pid = spawn_process(job->options);
      running_.insert(pid);
      job->started.set_value(pid);
    } catch (...) {
      job->started.set_exception(std::current_exception());
    }
  }
}

int run_keeper_if_marked(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], KEEPER_MARKER) != 0) return -1;
  if (argc < 5) return 2;
  const long parent = std::strtol(argv[2], nullptr, 10);

  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT}) sigaddset(&waited, sig);
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);
  ::prctl(PR_SET_PDEATHSIG, KEEPER_KILL_SIGNAL);
  // The backend may have died before the request took effect.
  if (::getppid() != static_cast<pid_t>(parent)) return 1;

  pid_t server = -1;
  try {
    server = spawn_process(SpawnOptions{.program = argv[3],
                                        .argv = std::vector<std::string>(argv + 4, argv + argc),
                                        .env = current_environment(),
                                        .own_process_group = true});
  } catch (const SpawnError& e) {
    write_all(kStatusFd, e.what());
    return 127;
  }
  ::close(kStatusFd);
  // Only the server holds the pipes now, so their ends tell the backend when it is done.
  if (int null = ::open("/dev/null", O_RDWR); null >= 0) {
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }

  for (;;) {
    if (leader_ended(server)) break;
    int sig = ::sigwaitinfo(&waited, nullptr);
    if (sig < 0) continue;
    if (sig == SIGCHLD) continue;
    if (sig == KEEPER_FORWARD_SIGNAL) {
      signal_group(server, SIGTERM);
      continue;
    }
    break;
  }
  // What the server left behind in its group goes with it.
  signal_group(server, SIGKILL);
  int status = 0;
  while (::waitpid(server, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

}  // namespace brelvo::mcp
