#include "lib/instance.h"

#include "common/app_identity.h"
#include "shell_diagnostics/panic.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brelvo::shell {
namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr const char* kShowRequest = "show\n";
constexpr const char* kShowAnswer = "ok\n";

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

void set_timeouts(int fd, int millis) {
  timeval tv{millis / 1000, (millis % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One request: only a peer running as our own user may ask, and only for "show".
void serve_one(int client, const std::function<void()>& on_show) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return;
  set_timeouts(client, 1000);
  char buf[16];
  ssize_t n = ::recv(client, buf, sizeof buf, 0);
  if (n <= 0 || std::string(buf, static_cast<size_t>(n)) != kShowRequest) return;
  ::send(client, kShowAnswer, std::strlen(kShowAnswer), MSG_NOSIGNAL);
  on_show();
}

}  // namespace

fs::path instance_socket_path(const fs::path& app_data) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && fs::path(runtime).is_absolute()) return fs::path(runtime) / APP_ID / kSocketName;
  return app_data / kSocketName;
}

std::optional<InstanceLock> InstanceLock::acquire(const fs::path& folder, const fs::path& socket) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  InstanceLock lock;
  lock.socket_path_ = socket;
  int fd = ::open((folder / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return lock;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;
    return lock;
  }
  lock.lock_fd_ = fd;
  return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : lock_fd_(other.lock_fd_),
      listen_fd_(other.listen_fd_),
      wake_fd_(other.wake_fd_),
      socket_path_(std::move(other.socket_path_)),
      listener_(std::move(other.listener_)) {
  other.lock_fd_ = other.listen_fd_ = other.wake_fd_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    stop();
    lock_fd_ = other.lock_fd_;
    listen_fd_ = other.listen_fd_;
    wake_fd_ = other.wake_fd_;
    socket_path_ = std::move(other.socket_path_);
    listener_ = std::move(other.listener_);
    other.lock_fd_ = other.listen_fd_ = other.wake_fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  stop();
}

void InstanceLock::listen(std::function<void()> on_show) {
  if (lock_fd_ < 0 || listen_fd_ >= 0) return;
  auto addr = socket_address(socket_path_);
  if (!addr) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Its folder is the user's alone (the runtime folder's own rule).
  std::error_code ec;
  if (fs::create_directories(socket_path_.parent_path(), ec)) ::chmod(socket_path_.parent_path().c_str(), 0700);
  // We hold the lock, so a socket file left here belongs to a run that is gone.
  ::unlink(socket_path_.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  ::chmod(socket_path_.c_str(), 0600);
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    ::unlink(socket_path_.c_str());
    return;
  }
  listen_fd_ = fd;
  wake_fd_ = wake;
  listener_ = spawn_guarded_thread([fd, wake, on_show = std::move(on_show)] {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serve_one(client, on_show);
      ::close(client);
    }
  });
}

void InstanceLock::stop() {
  stop_listening();
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

void InstanceLock::stop_listening() {
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    (void)ignored;
  }
  if (listener_.joinable()) listener_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

bool ask_running_instance_to_show(const fs::path& socket, std::chrono::milliseconds patience) {
  auto addr = socket_address(socket);
  if (!addr) return false;
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      set_timeouts(fd, 1000);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0 &&
          ::send(fd, kShowRequest, std::strlen(kShowRequest), MSG_NOSIGNAL) > 0) {
        char buf[8];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ::close(fd);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == kShowAnswer) return true;
      } else {
        ::close(fd);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace brelvo::shell
