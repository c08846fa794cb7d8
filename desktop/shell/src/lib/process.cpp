#include "lib/process.h"

#include "common/process_info.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace brelvo::shell {
namespace {

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw))
    s.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw))
    s.signal = WTERMSIG(raw);
  return s;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The common start: only descriptors 0-2 survive into the child, the signal mask and the
// dispositions of the signals we change are reset, and the child keeps our process group. With
// `die_with_parent` the child is sent SIGTERM when the starting thread ends, so a killed desktop
// program never leaves its children behind. The child runs async-signal-safe calls only until
// exec; an exec failure comes back through a close-on-exec pipe as its errno.
pid_t spawn_raw(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env,
                const fs::path& cwd, int stdin_fd, int stdout_fd, bool die_with_parent) {
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);
  const char* c_program = program.c_str();
  const char* c_cwd = cwd.empty() ? nullptr : cwd.c_str();
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) throw SpawnError(errno, std::strerror(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(error_pipe[0]);
    ::close(error_pipe[1]);
    throw SpawnError(err, std::strerror(err));
  }
  if (pid == 0) {
    auto fail = [&](int err) {
      ssize_t ignored = ::write(error_pipe[1], &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    };
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
      ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (die_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
      // The parent may have died before the request took effect.
      if (::getppid() != parent) ::_exit(127);
    }
    if (stdin_fd >= 0 && ::dup2(stdin_fd, 0) < 0) fail(errno);
    if (stdout_fd >= 0 && ::dup2(stdout_fd, 1) < 0) fail(errno);
    if (c_cwd && ::chdir(c_cwd) != 0) fail(errno);
    // Marked rather than closed, so the error pipe stays usable until the exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execvpe(c_program, c_argv.data(), c_env.data());
    fail(errno);
  }
  ::close(error_pipe[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(error_pipe[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(error_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    throw SpawnError(err, std::strerror(err));
  }
  return pid;
}

}  // namespace

ChildProcess ChildProcess::spawn(const SpawnRequest& request) {
  std::vector<std::string> argv{request.program};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  // A relative program path names a file relative to our own working folder, not the child's.
  std::string program = request.program;
  if (program.find('/') != std::string::npos && program.front() != '/') {
    std::error_code ec;
    auto abs = fs::absolute(program, ec);
    if (!ec) program = abs.string();
  }
  return ChildProcess(spawn_raw(program, std::move(argv), request.env, request.cwd, -1, -1, request.die_with_parent));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  pid_ = other.pid_;
  status_ = other.status_;
  other.pid_ = -1;
  return *this;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) status_ = decode_status(raw);
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = decode_status(raw);
  return status_;
}

bool ChildProcess::signal(int sig) {
  if (status_ || pid_ <= 0) return false;
  return ::kill(pid_, sig) == 0;
}

void terminate_child(ChildProcess& child, std::chrono::milliseconds grace, std::chrono::milliseconds poll) {
  child.signal(SIGTERM);
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < grace) {
    if (child.try_wait()) return;
    std::this_thread::sleep_for(poll);
  }
  if (child.try_wait()) return;
  child.signal(SIGKILL);
  child.wait();
}

std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  pid_t pid = -1;
  try {
    pid = spawn_raw(program, argv, env, {}, null_fd, pipe_fds[1], true);
  } catch (const SpawnError&) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    if (null_fd >= 0) ::close(null_fd);
    return std::nullopt;
  }
  ::close(pipe_fds[1]);
  if (null_fd >= 0) ::close(null_fd);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return out;
}

bool process_started_no_later_than(pid_t pid, fs::file_time_type time) {
  auto started = process_start_time(pid);
  if (!started) return false;
  auto file_time = std::chrono::file_clock::to_sys(time);
  double file_secs = std::chrono::duration<double>(file_time.time_since_epoch()).count();
  return *started <= file_secs;
}

}  // namespace brelvo::shell
