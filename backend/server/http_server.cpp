#include "server/http_server.h"

#include "common/text.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace brelvo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

void split_target(const std::string& target, Request& req) {
  auto q = target.find('?');
  req.path = percent_decode(std::string_view(target).substr(0, q), false);
  if (q == std::string::npos) return;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    req.query.emplace(std::move(key), std::move(value));
  }
}

std::string trim_blanks(std::string_view v, bool trailing) {
  std::size_t b = 0, e = v.size();
  while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
  while (trailing && e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
  return std::string(v.substr(b, e - b));
}

std::string response_head(const Response& res, bool keep_alive) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(res.status);
  head += ' ';
  head += reason_phrase(res.status);
  head += "\r\nContent-Type: ";
  head += res.content_type;
  head += "\r\nContent-Length: ";
  head += std::to_string(res.body.size());
  head += "\r\n";
  for (const auto& [k, v] : res.headers) {
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return head;
}

// Writes every byte on a non-blocking socket, waiting for room at most `timeout` at a time.
bool write_fully(int fd, const std::string& head, const std::string* body, std::chrono::milliseconds timeout) {
  std::size_t done = 0;
  std::size_t total = head.size() + (body ? body->size() : 0);
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < head.size()) {
      parts[count++] = {const_cast<char*>(head.data()) + done, head.size() - done};
      if (body && !body->empty()) parts[count++] = {const_cast<char*>(body->data()), body->size()};
    } else {
      std::size_t off = done - head.size();
      parts[count++] = {const_cast<char*>(body->data()) + off, body->size() - off};
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

struct HttpServer::Connection {
  enum class Phase { head, body, busy, draining };
  int fd = -1;
  Phase phase = Phase::head;
  std::string in;           // received and not yet consumed
  std::size_t scanned = 0;  // bytes of `in` known to hold no end of the head
  Request req;
  std::size_t body_len = 0;
  bool keep_alive = true;
  bool head_only = false;
  Clock::time_point last_activity;
  Clock::time_point drain_until;
};

HttpServer::HttpServer(Handler handler, HeadCheck head_check, RefusalLog refusal_log, HttpServerLimits limits)
    : handler_(std::move(handler)),
      head_check_(std::move(head_check)),
      refusal_log_(std::move(refusal_log)),
      limits_(limits) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error(std::string("event set-up: ") + std::strerror(errno));
}

HttpServer::~HttpServer() {
  for (auto& c : conns_)
    if (c) ::close(c->fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

int HttpServer::bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
    throw std::runtime_error("host " + host + " is not an IPv4 address or a name that resolves to one");
  sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Address reuse only; port sharing would let another process bind our port too.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, limits_.backlog) != 0) {
    int saved = errno;
    ::close(fd);
    throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port) + ": " + std::strerror(saved));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen_fd_ = fd;
  return ntohs(addr.sin_port);
}

void HttpServer::stop() {
  stopping_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void HttpServer::serve() {
  if (listen_fd_ < 0) throw std::runtime_error("serve before bind");
  for (int i = 0; i < limits_.workers; ++i)
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "http-worker");
      worker_loop();
    });
  event_loop();
  {
    std::lock_guard lock(mutex_);
    workers_done_ = true;
  }
  work_ready_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void HttpServer::arm(int fd, bool enable) {
  if (enable) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  } else {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  }
}

void HttpServer::close_connection(int fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= conns_.size() || !conns_[fd]) return;
  if (conns_[fd]->phase != Connection::Phase::busy) arm(fd, false);
  ::close(fd);
  conns_[fd].reset();
}

void HttpServer::event_loop() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.fd = wake_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);

  bool listening = true;
  bool accept_paused = false;
  Clock::time_point last_sweep = Clock::now();
  std::vector<epoll_event> events(256);
  for (;;) {
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 100);
    Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &v, sizeof v);
      } else if (fd == listen_fd_) {
        for (;;) {
          int cfd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (cfd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
              // Out of descriptors: stop accepting until the next sweep frees some.
              ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
              accept_paused = true;
            }
            break;
          }
          int yes = 1;
          ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
          if (static_cast<std::size_t>(cfd) >= conns_.size()) conns_.resize(static_cast<std::size_t>(cfd) + 64);
          auto c = std::make_unique<Connection>();
          c->fd = cfd;
          c->last_activity = now;
          conns_[cfd] = std::move(c);
          arm(cfd, true);
        }
      } else if (static_cast<std::size_t>(fd) < conns_.size() && conns_[fd]) {
        on_readable(*conns_[fd]);
      }
    }

    std::deque<std::pair<int, bool>> back;
    {
      std::lock_guard lock(mutex_);
      back.swap(returned_);
    }
    for (auto [fd, keep] : back) {
      Connection& c = *conns_[fd];
      if (!keep || stopping_) {
        ::close(fd);
        conns_[fd].reset();
        continue;
      }
      c.phase = Connection::Phase::head;
      c.last_activity = now;
      arm(fd, true);
      if (!c.in.empty()) try_start_request(c);  // a request sent before the answer
    }

    if (stopping_) {
      if (listening) {
        if (!accept_paused) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        ::close(listen_fd_);
        listen_fd_ = -1;
        listening = false;
      }
      for (auto& c : conns_)
        if (c && c->phase != Connection::Phase::busy) close_connection(c->fd);
      std::lock_guard lock(mutex_);
      if (busy_ == 0 && returned_.empty()) return;
      continue;
    }

    if (now - last_sweep >= std::chrono::milliseconds(100)) {
      last_sweep = now;
      for (auto& c : conns_) {
        if (!c) continue;
        bool expired = false;
        switch (c->phase) {
          case Connection::Phase::busy:
            break;
          case Connection::Phase::draining:
            expired = now >= c->drain_until;
            break;
          case Connection::Phase::head:
            expired = now - c->last_activity >= (c->in.empty() ? limits_.idle_timeout : limits_.stalled_timeout);
            break;
          case Connection::Phase::body:
            expired = now - c->last_activity >= limits_.stalled_timeout;
            break;
        }
        if (expired) close_connection(c->fd);
      }
      if (trim_wanted_) {
        std::lock_guard lock(mutex_);
        if (busy_ == 0 && now - last_finish_ >= limits_.trim_when_quiet_for) {
          trim_wanted_ = false;
          ::malloc_trim(0);
        }
      }
      if (accept_paused) {
        accept_paused = false;
        epoll_event lev{};
        lev.events = EPOLLIN;
        lev.data.fd = listen_fd_;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &lev);
      }
    }
  }
}

void HttpServer::on_readable(Connection& c) {
  char buf[65536];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n == 0) {
    close_connection(c.fd);
    return;
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close_connection(c.fd);
    return;
  }
  if (c.phase == Connection::Phase::draining) return;  // the rest of a refused body
  c.last_activity = Clock::now();
  c.in.append(buf, static_cast<std::size_t>(n));
  try_start_request(c);
}

void HttpServer::refuse(Connection& c, int status, const std::string& detail, const std::string& method,
                        const std::string& path) {
  if (refusal_log_) refusal_log_(method, path, status, detail);
  Response res = Response::detail(status, detail);
  write_fully(c.fd, response_head(res, false), &res.body, std::chrono::milliseconds(1000));
  // Read and drop what the peer still sends, so closing does not reset the connection before
  // the peer has read the answer.
  ::shutdown(c.fd, SHUT_WR);
  c.phase = Connection::Phase::draining;
  c.in.clear();
  c.drain_until = Clock::now() + std::chrono::seconds(2);
}

bool HttpServer::try_start_request(Connection& c) {
  if (c.phase == Connection::Phase::head) {
    // The head ends at the first empty line; lines end in CRLF or a bare LF.
    std::size_t end = std::string::npos, body_start = 0;
    for (std::size_t i = c.scanned; i < c.in.size(); ++i) {
      if (c.in[i] != '\n') continue;
      if (i >= 1 && c.in[i - 1] == '\n') {
        end = i - 1;
        body_start = i + 1;
        break;
      }
      if (i >= 2 && c.in[i - 1] == '\r' && c.in[i - 2] == '\n') {
        end = i - 2;
        body_start = i + 1;
        break;
      }
    }
    if (end == std::string::npos) {
      c.scanned = c.in.size();
      if (c.in.find('\n') == std::string::npos && c.in.size() > limits_.max_target + 32) {
        refuse(c, 414, "request target longer than " + std::to_string(limits_.max_target) + " bytes", "", "");
      } else if (c.in.size() > limits_.max_head) {
        refuse(c, 431, "request head larger than " + std::to_string(limits_.max_head) + " bytes", "", "");
      }
      return false;
    }
    c.scanned = 0;
    // A head that arrived whole in one read is held to the same limit as one still growing.
    if (end > limits_.max_head) {
      refuse(c, 431, "request head larger than " + std::to_string(limits_.max_head) + " bytes", "", "");
      return false;
    }
    std::string_view head(c.in.data(), end);

    auto line_end = head.find('\n');
    std::string_view request_line = head.substr(0, line_end);
    if (!request_line.empty() && request_line.back() == '\r') request_line.remove_suffix(1);
    auto sp1 = request_line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
    std::string method(request_line.substr(0, sp1));
    std::string target =
        sp1 == std::string_view::npos ? std::string() : std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string path = target.substr(0, target.find('?'));
    if (head.find('\0') != std::string_view::npos) {
      refuse(c, 400, "NUL byte in the request head", method, path);
      return false;
    }
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
        request_line.find(' ', sp2 + 1) != std::string_view::npos || method.empty() || target.empty()) {
      refuse(c, 400, "malformed request line", method, path);
      return false;
    }
    std::string_view version = request_line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
      refuse(c, 400, "unsupported HTTP version", method, path);
      return false;
    }
    bool known = false;
    for (const char* m : kMethods) known = known || method == m;
    if (!known) {
      refuse(c, 400, "unknown method " + method, method, path);
      return false;
    }
    if (target.size() > limits_.max_target) {
      refuse(c, 414, "request target longer than " + std::to_string(limits_.max_target) + " bytes", method, "");
      return false;
    }
    if (target[0] != '/') {
      refuse(c, 400, "malformed request target", method, path);
      return false;
    }

    Request req;
    req.method = method;
    split_target(target, req);
    std::optional<std::string> content_length;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 1);
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto colon = line.find(':');
      bool name_ok = colon != std::string_view::npos && colon > 0;
      for (std::size_t i = 0; name_ok && i < colon; ++i) name_ok = is_token_char(static_cast<unsigned char>(line[i]));
      if (!name_ok) {
        refuse(c, 400, "malformed header line", method, req.path);
        return false;
      }
      std::string name = ascii_lower(std::string(line.substr(0, colon)));
      // The token is compared exactly as sent, trailing blanks included.
      std::string value = trim_blanks(line.substr(colon + 1), name != "authorization");
      if (name == "content-length") {
        if (content_length && *content_length != value) {
          refuse(c, 400, "conflicting Content-Length headers", method, req.path);
          return false;
        }
        content_length = value;
      }
      req.headers.emplace(std::move(name), std::move(value));
    }

    std::string connection = ascii_lower(req.header("connection"));
    c.keep_alive = version == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";
    c.head_only = method == "HEAD";
    if (req.headers.count("transfer-encoding")) {
      refuse(c, 411, "send the body with a Content-Length; chunked bodies are not accepted", method, req.path);
      return false;
    }
    std::size_t length = 0;
    if (content_length) {
      bool digits = !content_length->empty() && content_length->size() <= 18;
      for (char ch : *content_length) digits = digits && ch >= '0' && ch <= '9';
      if (!digits) {
        refuse(c, 400, "malformed Content-Length", method, req.path);
        return false;
      }
      length = std::stoull(*content_length);
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      refuse(c, 411, "a Content-Length header is required", method, req.path);
      return false;
    }
    if (length > limits_.max_body) {
      refuse(c, 413, "request body larger than " + std::to_string(limits_.max_body >> 20) + " MiB", method, req.path);
      return false;
    }

    if (head_check_) {
      if (auto early = head_check_(req)) {
        // Answered from the head alone; an unread body ends the connection.
        bool keep = c.keep_alive && length == 0;
        bool ok =
            write_fully(c.fd, response_head(*early, keep), c.head_only ? nullptr : &early->body, limits_.write_timeout);
        if (!ok) {
          close_connection(c.fd);
        } else if (keep) {
          c.in.erase(0, body_start);
          if (!c.in.empty()) return try_start_request(c);
        } else {
          ::shutdown(c.fd, SHUT_WR);
          c.phase = Connection::Phase::draining;
          c.in.clear();
          c.drain_until = Clock::now() + std::chrono::seconds(2);
        }
        return false;
      }
    }
    if (length > 0 && ascii_lower(req.header("expect")) == "100-continue") {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      write_fully(c.fd, kContinue, nullptr, limits_.write_timeout);
    }
    c.in.erase(0, body_start);
    c.req = std::move(req);
    c.body_len = length;
    c.phase = Connection::Phase::body;
    if (c.in.capacity() < length) c.in.reserve(length);
  }
  if (c.phase != Connection::Phase::body || c.in.size() < c.body_len) return false;
  if (c.in.size() == c.body_len) {
    c.req.body = std::move(c.in);
    c.in = std::string();
  } else {
    c.req.body = c.in.substr(0, c.body_len);
    c.in.erase(0, c.body_len);
  }
  dispatch(c);
  return true;
}

void HttpServer::dispatch(Connection& c) {
  c.phase = Connection::Phase::busy;
  arm(c.fd, false);
  int fd = c.fd;
  bool keep = c.keep_alive;
  bool head_only = c.head_only;
  auto req = std::make_shared<Request>(std::move(c.req));
  c.req = Request();
  {
    std::lock_guard lock(mutex_);
    ++busy_;
    work_.push_back([this, fd, req, keep, head_only] { run_request(fd, std::move(*req), keep, head_only); });
  }
  work_ready_.notify_one();
}

void HttpServer::worker_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [&] { return workers_done_ || !work_.empty(); });
      if (work_.empty()) return;
      job = std::move(work_.front());
      work_.pop_front();
    }
    job();
  }
}

void HttpServer::run_request(int fd, Request req, bool keep_alive, bool head_only) {
  bool ok = false;
  std::size_t answered = req.body.size();
  try {
    Response res = handler_(std::move(req));
    answered += res.body.size();
    ok = write_fully(fd, response_head(res, keep_alive), head_only ? nullptr : &res.body, limits_.write_timeout);
  } catch (...) {
    Response res = Response::detail(500, "internal error");
    ok = write_fully(fd, response_head(res, false), &res.body, limits_.write_timeout);
    keep_alive = false;
  }
  // Large bodies and answers leave freed pages in the allocator's arenas; the event thread gives
  // them back once the server is quiet, rather than keep the peak of every burst.
  if (answered >= limits_.trim_after_bytes) trim_wanted_ = true;
  finish_from_worker(fd, ok && keep_alive);
}

void HttpServer::finish_from_worker(int fd, bool keep_open) {
  {
    std::lock_guard lock(mutex_);
    returned_.emplace_back(fd, keep_open);
    --busy_;
    last_finish_ = Clock::now();
  }
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace brelvo
