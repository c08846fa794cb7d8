// The stdio transport: the server is a child process in a process group of its own, spoken to by
// one JSON message per line on its standard input and output; under a keeper (the backend's case)
// our child is the keeper, which owns the server's group and kills it should we die. One poll loop
// on the calling thread writes, reads the replies and drains standard error (whose last line says
// why a server died), so no thread can be left behind.
#include "common/spawn.h"
#include "common/text.h"
#include "mcp_client/server_keeper.h"
#include "mcp_client/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <thread>

namespace brelvo::mcp::detail {
namespace {

constexpr size_t kStderrTail = 8192;
constexpr auto kExitGrace = std::chrono::seconds(2);

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int poll_wait_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

// write() without letting a closed pipe raise SIGPIPE in our process: the signal is blocked on
// this thread and a pending one it caused is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class StdioTransport : public Transport {
 public:
  StdioTransport(const ServerEntry& server, ServerKeeper* keeper) : keeper_(keeper) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      int e = errno;
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
        if (fd >= 0) ::close(fd);
      throw Failure(std::string("cannot create pipes: ") + std::strerror(e));
    }
    std::vector<std::string> argv{*server.command};
    argv.insert(argv.end(), server.args.begin(), server.args.end());
    SpawnOptions options{.program = *server.command,
                         .argv = std::move(argv),
                         .env = child_environment(server.env),
                         .stdin_fd = in[0],
                         .stdout_fd = out[1],
                         .stderr_fd = err[1],
                         .own_process_group = true};
    int status[2] = {-1, -1};
    try {
      if (keeper_) {
        if (::pipe2(status, O_CLOEXEC) != 0) throw SpawnError(errno, std::strerror(errno));
        pid_ = keeper_->start(options, status[1]);
      } else {
        pid_ = spawn_process(options);
      }
    } catch (const SpawnError& e) {
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], status[0], status[1]})
        if (fd >= 0) ::close(fd);
      throw Failure("cannot start '" + *server.command + "': " + e.what());
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (keeper_) {
      // The keeper closes its end once the server runs, or writes why it could not start it.
      ::close(status[1]);
      std::string refusal = read_to_end(status[0]);
      ::close(status[0]);
      if (!refusal.empty()) {
        close();
        throw Failure("cannot start '" + *server.command + "': " + refusal);
      }
    }
    for (int fd : {in_fd_, out_fd_, err_fd_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#ifdef SYS_pidfd_open
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
#endif
  }

  ~StdioTransport() override {
    close();
  }

  json request(const json& message, Clock::time_point deadline) override {
    json id = message["id"];
    send(message);
    for (;;) {
      json incoming = next_message(deadline);
      switch (classify(incoming, id)) {
        case MessageKind::answer:
          return incoming;
        case MessageKind::server_request:
          send(answer_server_request(incoming));
          break;
        case MessageKind::other:
          break;
      }
    }
  }

  void notify(const json& message, Clock::time_point deadline) override {
    send(message);
    while (!pending_.empty()) pump(deadline);
  }

  void close() noexcept override {
    if (pid_ <= 0) return;
    // A server that ends when its input closes is reaped at once; a deaf one gets the signals.
    close_fd(in_fd_);
    pending_.clear();
    if (keeper_) {
      // The keeper ends its server's group itself: asked politely first, then for good.
      if (!wait_exit(kExitGrace)) {
        ::kill(pid_, KEEPER_FORWARD_SIGNAL);
        if (!wait_exit(kExitGrace)) {
          ::kill(pid_, KEEPER_KILL_SIGNAL);
          if (!wait_exit(kExitGrace)) ::kill(pid_, SIGKILL);
        }
      }
      // Before the reaping: an unreaped pid is the only one the keeper set may signal.
      keeper_->forget(pid_);
    } else {
      if (!wait_exit(kExitGrace)) {
        signal_group(SIGTERM);
        if (!wait_exit(kExitGrace)) signal_group(SIGKILL);
      }
      // The leader is still unreaped, so its group id cannot have been reused: whatever it left
      // behind in the group goes too.
      signal_group(SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    close_fd(pidfd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
  }

 private:
  void send(const json& message) {
    if (in_fd_ < 0) return;
    pending_ += dumps_compact(message);
    pending_ += '\n';
  }

  json next_message(Clock::time_point deadline) {
    for (;;) {
      while (!lines_.empty()) {
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        try {
          json message = parse_message(line);
          if (message.is_object()) return message;
        } catch (const json::exception&) {
          // Servers print banners and log lines on their output; they are not messages.
        }
      }
      if (out_fd_ < 0) throw Failure(exit_text());
      pump(deadline);
    }
  }

  // One round of the poll loop: writes what is pending, reads both outputs. Throws a time-out
  // once the deadline has passed.
  void pump(Clock::time_point deadline) {
    pollfd fds[4];
    int n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1, exit_slot = -1;
    if (in_fd_ >= 0 && !pending_.empty()) fds[in_slot = n++] = {in_fd_, POLLOUT, 0};
    if (out_fd_ >= 0) fds[out_slot = n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[err_slot = n++] = {err_fd_, POLLIN, 0};
    if (pidfd_ >= 0 && out_fd_ >= 0) fds[exit_slot = n++] = {pidfd_, POLLIN, 0};
    int wait = poll_wait_ms(deadline);
    if (wait == 0) throw timed_out();
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (rc < 0) {
      if (errno == EINTR) return;
      throw Failure(std::string("poll failed: ") + std::strerror(errno));
    }
    if (rc == 0) {
      if (Clock::now() >= deadline) throw timed_out();
      return;
    }
    if (in_slot >= 0 && fds[in_slot].revents) write_pending();
    if (err_slot >= 0 && fds[err_slot].revents) read_stderr();
    if (out_slot >= 0 && fds[out_slot].revents) read_stdout();
    if (exit_slot >= 0 && fds[exit_slot].revents && out_fd_ >= 0) {
      // The server is gone; a process it started may hold the pipe open, so take what it wrote
      // and stop waiting for the end of the stream.
      read_stdout();
      read_stderr();
      if (out_fd_ >= 0) {
        if (!partial_.empty()) lines_.push_back(std::move(partial_));
        partial_.clear();
        close_fd(out_fd_);
      }
    }
  }

  void write_pending() {
    while (!pending_.empty()) {
      ssize_t n = write_no_sigpipe(in_fd_, pending_.data(), pending_.size());
      if (n > 0) {
        pending_.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // The server closed its input; its output's end tells why.
      pending_.clear();
      close_fd(in_fd_);
      return;
    }
  }

  void read_stdout() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        // Whatever the server wrote to standard error before it went is in the pipe by now.
        read_stderr();
        if (!partial_.empty()) lines_.push_back(std::move(partial_));
        partial_.clear();
        close_fd(out_fd_);
        return;
      }
      size_t start = 0;
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        if (buf[i] != '\n') continue;
        partial_.append(buf + start, i - start);
        lines_.push_back(std::move(partial_));
        partial_.clear();
        start = i + 1;
      }
      partial_.append(buf + start, static_cast<size_t>(n) - start);
      if (partial_.size() > MAX_MESSAGE_BYTES) throw Failure("server sent a message larger than 64 MiB");
    }
  }

  void read_stderr() {
    if (err_fd_ < 0) return;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        close_fd(err_fd_);
        return;
      }
      err_tail_.append(buf, static_cast<size_t>(n));
      if (err_tail_.size() > 2 * kStderrTail) err_tail_.erase(0, err_tail_.size() - kStderrTail);
    }
  }

  std::string exit_text() const {
    size_t end = err_tail_.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return "server closed the connection";
    size_t start = err_tail_.find_last_of('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return "server closed the connection: " + utf8_tail(utf8_sanitize(err_tail_.substr(start, end - start + 1)), 500);
  }

  // Whether the child has ended within `grace`; it stays unreaped.
  bool wait_exit(std::chrono::milliseconds grace) {
    auto deadline = Clock::now() + grace;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
        return true;
      int wait = poll_wait_ms(deadline);
      if (wait == 0) return false;
      if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        ::poll(&p, 1, wait);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 5)));
      }
    }
  }

  void signal_group(int sig) {
    if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
  }

  ServerKeeper* keeper_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string pending_;
  std::string partial_;
  std::deque<std::string> lines_;
  std::string err_tail_;
};

}  // namespace

std::unique_ptr<Transport> open_stdio(const ServerEntry& server, ServerKeeper* keeper) {
  return std::make_unique<StdioTransport>(server, keeper);
}

}  // namespace brelvo::mcp::detail
