#include "fakes/capture_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <stdexcept>

namespace brelvo::testing {
namespace {

size_t content_length(const std::string& head) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto pos = lower.find("\r\ncontent-length:");
  if (pos == std::string::npos) return 0;
  return std::stoul(head.substr(pos + 17));
}

}  // namespace

CaptureServer::CaptureServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (script_.receive_buffer > 0)
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &script_.receive_buffer, sizeof script_.receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0)
    throw std::runtime_error("capture server: cannot listen");
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

CaptureServer::~CaptureServer() {
  std::uint64_t one = 1;
  ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
  (void)ignored;
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::vector<std::string> CaptureServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool CaptureServer::wait_or_stop(std::chrono::milliseconds d) {
  pollfd p{stop_fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
}

void CaptureServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    handle(client);
    ::close(client);
  }
}

void CaptureServer::handle(int client) {
  std::string request;
  if (script_.read_request) {
    char buf[65536];
    size_t want = std::string::npos;
    while (want == std::string::npos || request.size() < want) {
      pollfd p[2] = {{client, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(p, 2, 10000) <= 0 || (p[1].revents & POLLIN)) break;
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      if (want == std::string::npos) {
        auto end = request.find("\r\n\r\n");
        if (end != std::string::npos) want = end + 4 + content_length(request.substr(0, end + 2));
      }
    }
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  if (script_.delay.count() > 0 && !wait_or_stop(script_.delay)) return;
  if (!script_.respond) {
    wait_or_stop(script_.hold);
    return;
  }
  size_t sent = 0;
  while (sent < script_.response.size()) {
    ssize_t n = ::send(client, script_.response.data() + sent, script_.response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace brelvo::testing
