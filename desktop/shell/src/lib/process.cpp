#include "lib/process.h"

#include "common/process_info.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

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

// Only descriptors 0-2 survive into the child; it keeps our process group. With
// `die_with_parent` the child is sent SIGTERM when the starting thread ends, so a killed desktop
// program never leaves its children behind.
pid_t spawn_raw(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env,
                const fs::path& cwd, int stdin_fd, int stdout_fd, bool die_with_parent, int stderr_fd = -1) {
  return spawn_process(SpawnOptions{.program = program,
                                    .argv = std::move(argv),
                                    .env = std::move(env),
                                    .cwd = cwd,
                                    .stdin_fd = stdin_fd,
                                    .stdout_fd = stdout_fd,
                                    .stderr_fd = stderr_fd,
                                    .die_with_parent = die_with_parent});
}

}  // namespace

ChildProcess ChildProcess::spawn(const SpawnRequest& request) {
  std::vector<std::string> argv{request.program};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  if (!request.piped_output)
    return ChildProcess(
        spawn_raw(request.program, std::move(argv), request.env, request.cwd, -1, -1, request.die_with_parent));
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1], null_fd})
      if (fd >= 0) ::close(fd);
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    throw SpawnError(e, std::strerror(e));
  }
  pid_t pid;
  try {
    pid = spawn_raw(request.program, std::move(argv), request.env, request.cwd, null_fd, out[1],
                    request.die_with_parent, err[1]);
  } catch (...) {
    close_all();
    throw;
  }
  ::close(out[1]);
  ::close(err[1]);
  if (null_fd >= 0) ::close(null_fd);
  ChildProcess child(pid);
  child.out_fd_ = out[0];
  child.err_fd_ = err[0];
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), out_fd_(other.out_fd_), err_fd_(other.err_fd_), status_(other.status_) {
  other.pid_ = -1;
  other.out_fd_ = other.err_fd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  close_pipes();
  pid_ = other.pid_;
  out_fd_ = other.out_fd_;
  err_fd_ = other.err_fd_;
  status_ = other.status_;
  other.pid_ = -1;
  other.out_fd_ = other.err_fd_ = -1;
  return *this;
}

ChildProcess::~ChildProcess() {
  close_pipes();
}

void ChildProcess::close_pipes() {
  for (int* fd : {&out_fd_, &err_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

int ChildProcess::take_stdout() {
  return std::exchange(out_fd_, -1);
}

int ChildProcess::take_stderr() {
  return std::exchange(err_fd_, -1);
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
  std::vector<std::string> env = current_environment();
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

std::optional<ExitStatus> run_status(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return std::nullopt;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = -1;
  try {
    pid = spawn_raw(program, argv, current_environment(), {}, null_fd, null_fd, true, null_fd);
  } catch (const SpawnError&) {
    ::close(null_fd);
    return std::nullopt;
  }
  ::close(null_fd);
  auto deadline = std::chrono::steady_clock::now() + limit;
  int raw = 0;
  for (;;) {
    if (::waitpid(pid, &raw, WNOHANG) == pid) return decode_status(raw);
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(poll);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

void end_foreign_process(pid_t pid, std::chrono::milliseconds grace, std::chrono::milliseconds poll) {
  ::kill(pid, SIGTERM);
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < grace) {
    if (::kill(pid, 0) != 0) return;
    std::this_thread::sleep_for(poll);
  }
  ::kill(pid, SIGKILL);
}

bool process_started_no_later_than(pid_t pid, fs::file_time_type time) {
  auto started = process_start_time(pid);
  if (!started) return false;
  auto file_time = std::chrono::file_clock::to_sys(time);
  double file_secs = std::chrono::duration<double>(file_time.time_since_epoch()).count();
  return *started <= file_secs;
}

}  // namespace brelvo::shell
