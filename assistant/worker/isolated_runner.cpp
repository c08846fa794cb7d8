#include "worker/isolated_runner.h"

#include "common/posix_io.h"
#include "common/spawn.h"
#include "common/text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

namespace brelvo::worker {

namespace {

constexpr int MESSAGE_FD = 3;
constexpr std::size_t OUTPUT_TAIL_BYTES = 2000;
constexpr std::uint64_t MIN_MEMORY_CEILING = 4ULL << 30;

void apply_worker_limits() {
  // Below every request thread of the server, which the worker must never slow.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && current < 10) ::setpriority(PRIO_PROCESS, 0, 10);
  // Meeting audio must not end up in a core file.
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#if !defined(__SANITIZE_ADDRESS__)
  // A runaway model fails the job instead of pushing the desktop into swap; the sanitizer's
  // shadow memory would not fit under any ceiling.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) {
    const std::uint64_t ceiling =
        std::max<std::uint64_t>(MIN_MEMORY_CEILING, static_cast<std::uint64_t>(pages) * page_size);
    rlimit mem{ceiling, ceiling};
    ::setrlimit(RLIMIT_AS, &mem);
  }
#endif
}

// A failure to send (the caller is gone) is ignored: the worker then just finishes.
void send_message(const std::string& kind, const json& payload) {
  std::string line = dumps_compact(json{{"kind", kind}, {"payload", payload}});
  line += '\n';
  (void)write_fully(MESSAGE_FD, line);
}

std::string describe_exit(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    return "was killed by signal " + std::to_string(sig) + (abbrev ? std::string(" (SIG") + abbrev + ")" : "");
  }
  return "ended (status " + std::to_string(status) + ")";
}

// The worker's pid until it is reaped; ends it on every way out of the wait.
class Child {
 public:
  Child(pid_t pid, WorkerSet* workers) : pid_(pid), workers_(workers) {
    if (workers_) workers_->add(pid_);
  }
  ~Child() { end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Terminates the worker when it is still running, waits up to the grace for it, kills it
  // after that, and reaps it. Returns its wait status.
  int end() {
    if (status_) return *status_;
    if (auto st = try_reap()) return finish(*st);
    ::kill(pid_, SIGTERM);
    if (auto st = wait_for(TERMINATE_GRACE_SECONDS * 1000)) return finish(*st);
    ::kill(pid_, SIGKILL);
    return finish(reap_blocking());
  }

  // Waits for the worker to end on its own (it has closed its message pipe); ends it as above
  // when it does not within the grace.
  int wait_exit() {
    if (status_) return *status_;
    if (auto st = wait_for(TERMINATE_GRACE_SECONDS * 1000)) return finish(*st);
    return end();
  }

 private:
  std::optional<int> try_reap() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) return status;
    if (r < 0) return 0;  // not ours any more: nothing left to wait for
    return std::nullopt;
  }

  int reap_blocking() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid_ ? status : 0;
  }

  // Waits up to `ms` for the exit through a process descriptor.
  std::optional<int> wait_for(int ms) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return try_reap();
    UniqueFd guard(pidfd);
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    if (rc > 0) return reap_blocking();
    return std::nullopt;
  }

  int finish(int status) {
    status_ = status;
    if (workers_) workers_->remove(pid_);
    return status;
  }

  pid_t pid_;
  WorkerSet* workers_;
  std::optional<int> status_;
};

void append_tail(std::string& tail, const char* data, std::size_t n) {
  tail.append(data, n);
  if (tail.size() > 2 * OUTPUT_TAIL_BYTES) tail.erase(0, tail.size() - OUTPUT_TAIL_BYTES);
}

std::string last_output(std::string tail) {
  if (tail.size() > OUTPUT_TAIL_BYTES) tail.erase(0, tail.size() - OUTPUT_TAIL_BYTES);
  return trim(utf8_sanitize(tail));
}

}  // namespace

void WorkerSet::add(pid_t pid) {
  std::lock_guard lock(mutex_);
  pids_.insert(pid);
}

void WorkerSet::remove(pid_t pid) {
  std::lock_guard lock(mutex_);
  pids_.erase(pid);
}

void WorkerSet::terminate_all() {
  std::lock_guard lock(mutex_);
  for (pid_t pid : pids_) ::kill(pid, SIGTERM);
}

std::set<pid_t> WorkerSet::pids() const {
  std::lock_guard lock(mutex_);
  return pids_;
}

json run_isolated(const std::string& name, const json& kwargs, const ProgressFn& progress, const RunOptions& options) {
  int msg[2], out[2];
  if (::pipe2(msg, O_CLOEXEC) != 0)
    throw IsolatedJobError(std::string("cannot start a worker: ") + std::strerror(errno));
  UniqueFd msg_read(msg[0]), msg_write(msg[1]);
  if (::pipe2(out, O_CLOEXEC) != 0)
    throw IsolatedJobError(std::string("cannot start a worker: ") + std::strerror(errno));
  UniqueFd out_read(out[0]), out_write(out[1]);
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  SpawnOptions spawn;
  spawn.program = options.program;
  spawn.argv = {options.program, WORKER_MARKER, name, dumps_compact(kwargs)};
  spawn.env = current_environment();
  spawn.stdin_fd = null_in.get();
  spawn.stdout_fd = out_write.get();
  spawn.stderr_fd = out_write.get();
  spawn.extra_fd = msg_write.get();
  spawn.die_with_parent = true;
  pid_t pid;
  try {
    pid = spawn_process(spawn);
  } catch (const SpawnError& e) {
    throw IsolatedJobError(std::string("cannot start a worker: ") + e.what());
  }
  Child child(pid, options.workers);
  msg_write.reset();
  out_write.reset();

  std::string pending, tail;
  bool output_open = true;
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{msg_read.get(), POLLIN, 0}, {output_open ? out_read.get() : -1, POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw IsolatedJobError(std::string("cannot wait for the worker: ") + std::strerror(errno));
    }
    if (output_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(out_read.get(), buffer, sizeof buffer);
      if (n > 0) {
        append_tail(tail, buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        output_open = false;
      }
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(msg_read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      json message;
      try {
        message = parse_json(pending.substr(start, nl - start));
      } catch (const std::exception&) {
        continue;
      }
      if (!message.is_object()) continue;
      const std::string kind = message.value("kind", std::string());
      const json payload = message.contains("payload") ? message["payload"] : json();
      if (kind == "progress") {
        if (progress && payload.is_number()) progress(payload.get<double>());
      } else if (kind == "done") {
        return payload;
      } else if (kind == "error") {
        throw IsolatedJobError(payload.is_string() ? payload.get<std::string>() : dumps_compact(payload));
      }
    }
    pending.erase(0, start);
  }

  // The message pipe ended without a final message: the worker died or closed it.
  const int status = child.wait_exit();
  if (output_open) {
    ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(out_read.get(), buffer, sizeof buffer)) > 0;)
      append_tail(tail, buffer, static_cast<std::size_t>(n));
  }
  std::string text = "the worker " + describe_exit(status) + " without a result";
  const std::string last = last_output(tail);
  if (!last.empty()) text += "; last output: " + last;
  throw IsolatedJobError(text);
}

int run_worker_if_marked(int argc, char** argv, const JobTable& table) {
  if (argc < 2 || std::strcmp(argv[1], WORKER_MARKER) != 0) return -1;
  apply_worker_limits();
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 4) {
    send_message("error", "a worker needs a job name and its arguments");
    return 2;
  }
  const auto it = table.find(argv[2]);
  if (it == table.end()) {
    send_message("error", std::string("no job function named ") + argv[2]);
    return 2;
  }
  try {
    const json kwargs = parse_json(argv[3]);
    json result = it->second(kwargs, [](double fraction) { send_message("progress", fraction); });
    send_message("done", result);
  } catch (const std::exception& e) {
    // The user reads this: the message only, never the exception's type name.
    send_message("error", std::string(e.what()));
  } catch (...) {
    send_message("error", "the job failed");
  }
  return 0;
}

}  // namespace brelvo::worker
