#include "common/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace brelvo {
namespace {

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

constexpr int kDefaultSignals[] = {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The fork-and-exec start, for what posix_spawn cannot set up. The child runs async-signal-safe
// calls only until exec; an exec failure comes back through a close-on-exec pipe as its errno.
pid_t fork_exec(const std::string& program, const SpawnOptions& options, char** c_argv, char** c_env) {
  const char* c_cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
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
    for (int sig : kDefaultSignals) ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.own_process_group && ::setpgid(0, 0) != 0) fail(errno);
    if (options.die_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
      // The parent may have died before the request took effect.
      if (::getppid() != parent) ::_exit(127);
    }
    if (options.stdin_fd >= 0 && ::dup2(options.stdin_fd, 0) < 0) fail(errno);
    if (options.stdout_fd >= 0 && ::dup2(options.stdout_fd, 1) < 0) fail(errno);
    if (options.stderr_fd >= 0 && ::dup2(options.stderr_fd, 2) < 0) fail(errno);
    if (options.extra_fd >= 0) {
      if (options.extra_fd == 3) {
        if (::fcntl(3, F_SETFD, 0) != 0) fail(errno);
      } else if (::dup2(options.extra_fd, 3) < 0) {
        fail(errno);
      }
    }
    if (c_cwd && ::chdir(c_cwd) != 0) fail(errno);
    // Marked rather than closed, so the error pipe stays usable until the exec.
    ::close_range(options.extra_fd >= 0 ? 4 : 3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execvpe(program.c_str(), c_argv, c_env);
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

pid_t spawn_process(const SpawnOptions& options) {
  // A relative program path names a file relative to our own working folder, not the child's.
  std::string program = options.program;
  if (program.find('/') != std::string::npos && program.front() != '/') {
    std::error_code ec;
    auto abs = std::filesystem::absolute(program, ec);
    if (!ec) program = abs.string();
  }

  std::vector<std::string> argv = options.argv.empty() ? std::vector<std::string>{options.program} : options.argv;
  std::vector<std::string> env = options.env;
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);
  if (options.die_with_parent) return fork_exec(program, options, c_argv.data(), c_env.data());

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (options.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, 2);
  if (options.extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.extra_fd, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // Else the child would keep our listening socket and pipes open.
  posix_spawn_file_actions_addclosefrom_np(&actions, options.extra_fd >= 0 ? 4 : 3);

  // The backend blocks its stop signals and ignores SIGPIPE; an inherited mask or disposition
  // would leave the child deaf to SIGTERM.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw SpawnError(rc, std::strerror(rc));
  return pid;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace brelvo
