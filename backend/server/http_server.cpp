/*
 * Runs HTTP connections with one epoll thread, which accepts, reads, parses and expires them, and
 * with worker threads, which run the handler and write its answer. A connection goes from head to
 * body to busy, then back to head for the next request or to its close; a refused one drains
 * first. The connection record stays with the event thread throughout, so a worker gets what it
 * needs by value and hands back just the descriptor through `returned_`. `mutex_` guards the
 * queues and counters both sides use, and an eventfd wakes the event thread after a hand-back or
 * `stop`. `bind` must come before `serve`, which returns after `stop` once no request is in
 * flight.
 */
#include "server/http_server.h"

#include "common/http_call.h"
#include "common/text.h"
#include "server/http_head.h"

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
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace brelvo {
namespace {

using Clock = std::chrono::steady_clock;

// Sweeps for expired connections are at least this far apart.
constexpr std::chrono::milliseconds kSweepEvery{100};

const char* reason_phrase(int status) {
  const char* text = http_call::reason_phrase(status);
  return *text ? text : "Unknown";
}

// Content-Length is the size of the body even when the caller then withholds it, as the answer to
// a HEAD request needs. The Connection header must match what the caller does with the socket
// afterwards.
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

// The iovec parts of what is still to send once `done` bytes are out; returns their count.
int unsent_parts(const std::string& head, const std::string* body, std::size_t done, iovec (&parts)[2]) {
  // Needs `done` below the total size: the else branch reads `body` unchecked, which holds because
  // bytes left beyond the head can only be body bytes. With a head of 120 bytes and a body of
  // 1000, `done` = 150 gives one part, at offset 30 and 970 bytes long.
  int count = 0;
  if (done < head.size()) {
    parts[count++] = {const_cast<char*>(head.data()) + done, head.size() - done};
    if (body && !body->empty()) parts[count++] = {const_cast<char*>(body->data()), body->size()};
  } else {
    std::size_t off = done - head.size();
    parts[count++] = {const_cast<char*>(body->data()) + off, body->size() - off};
  }
  return count;
}

// Writes every byte on a non-blocking socket, waiting for room at most `timeout` at a time.
bool write_fully(int fd, const std::string& head, const std::string* body, std::chrono::milliseconds timeout) {
  std::size_t done = 0;
  std::size_t total = head.size() + (body ? body->size() : 0);
  while (done < total) {
    iovec parts[2];
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<std::size_t>(unsent_parts(head, body, done, parts));
    // One call may take part of the data, so the parts are rebuilt from `done` on each round.
    // MSG_NOSIGNAL turns a write to a closed peer into an error here; without it SIGPIPE would by
    // default end the process.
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
  // The phase decides which timeout applies and how an epoll event is read: as a hang-up when
  // busy, as data otherwise.
  enum class Phase { head, body, busy, draining };
  int fd = -1;
  Phase phase = Phase::head;
  std::string in;           // received and not yet consumed
  std::size_t scanned = 0;  // bytes of `in` known to hold no end of the head
  Request req;
  std::size_t body_len = 0;
  bool keep_alive = true;
  bool head_only = false;
  std::shared_ptr<PeerGone> peer;  // while a waiting request runs: its hang-up is watched
  Clock::time_point last_activity;
  Clock::time_point drain_until;
};

HttpServer::HttpServer(Handler handler, HeadCheck head_check, RefusalLog refusal_log, HttpServerLimits limits,
                       Lanes lanes, Waits waits)
    : handler_(std::move(handler)),
      head_check_(std::move(head_check)),
      refusal_log_(std::move(refusal_log)),
      limits_(limits),
      lanes_(std::move(lanes)),
      waits_(std::move(waits)) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error(std::string("event set-up: ") + std::strerror(errno));
}

// `serve` must have returned before this runs, since its threads use these descriptors and it
// joins the workers.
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
  // The cast holds because the hints ask for AF_INET results only.
  sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Address reuse only; port sharing would let another process bind our port too.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, limits_.backlog) != 0) {
    // Saved first, because `close` may overwrite errno before the message is built.
    int saved = errno;
    ::close(fd);
    throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port) + ": " + std::strerror(saved));
  }
  // Reads the address back so that a request for port 0 returns the port the system picked.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Set only once listening has succeeded, so that after a failed `bind` the descriptor stays -1
  // and `serve` refuses to start.
  listen_fd_ = fd;
  return ntohs(addr.sin_port);
}

void HttpServer::stop() {
  // The flag goes first, so that the event thread finds it set when the write wakes it. A `stop`
  // before `serve` is not lost: the eventfd stays readable, and the loop winds down on its first
  // round.
  stopping_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void HttpServer::serve() {
  if (listen_fd_ < 0) throw std::runtime_error("serve before bind");
  for (int i = 0; i < limits_.workers; ++i)
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "http-worker");
      worker_loop(std::nullopt);
    });
  // Without a lane function every request is general, and workers bound to the other lanes would
  // never get one.
  if (lanes_) {
    for (int i = 0; i < limits_.quick_workers; ++i)
      workers_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "http-quick");
        worker_loop(Lane::quick);
      });
    for (int i = 0; i < limits_.read_workers; ++i)
      workers_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "http-read");
        worker_loop(Lane::read);
      });
  }
  event_loop();
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a worker between testing its condition and going to sleep cannot
    // miss the notification. Each condition variable must then be notified, or the workers asleep
    // on it would never be joined.
    workers_done_ = true;
  }
  work_ready_.notify_all();
  for (auto& ready : lane_ready_) ready.notify_all();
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
  // A busy connection is either out of the epoll set already or watched just for a hang-up;
  // closing its descriptor would end that watch.
  if (conns_[fd]->phase != Connection::Phase::busy) arm(fd, false);
  ::close(fd);
  conns_[fd].reset();
}

void HttpServer::event_loop() {
  watch_fd(listen_fd_);
  watch_fd(wake_fd_);
  Clock::time_point last_sweep = Clock::now();
  std::vector<epoll_event> events(256);
  int timeout = -1;
  for (;;) {
    // A failed wait, such as one cut short by a signal, gives n = -1 and the event loop below
    // simply does nothing. More than 256 ready descriptors are reported over several rounds.
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
    Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) on_event(events[i].data.fd, now);
    // Runs before the stop check, so that `wind_down` sees the connections workers have just
    // handed back.
    take_back_connections(now);
    if (stopping_) {
      if (wind_down()) return;
      timeout = static_cast<int>(kSweepEvery.count());
      continue;
    }
    if (now - last_sweep >= kSweepEvery) {
      last_sweep = now;
      sweep(now);
    }
    timeout = wait_ms(now, last_sweep);
  }
}

// With nothing to expire or trim the event thread sleeps until a connection, a request or a
// worker's answer wakes it: an idle backend does not wake on a timer.
int HttpServer::wait_ms(Clock::time_point now, Clock::time_point last_sweep) {
  // A paused listener reports nothing, so only a timed wake-up leads to the sweep that turns it on
  // again.
  if (accept_paused_) return static_cast<int>(kSweepEvery.count());
  std::optional<Clock::time_point> next;
  const auto consider = [&](Clock::time_point at) {
    if (!next || at < *next) next = at;
  };
  for (const auto& c : conns_)
    if (c)
      if (auto at = expiry(*c)) consider(*at);
  if (trim_wanted_) {
    // A request at work wakes this thread when it ends; only a quiet server waits on the clock.
    std::lock_guard lock(mutex_);
    // Equal counts mean that all requests still running are waiting ones, for example 3 busy and 3
    // waiting, or none at all.
    if (busy_ == waiting_) consider(last_finish_ + limits_.trim_when_quiet_for);
  }
  if (!next) return -1;
  // The wake-up is held back to the next allowed sweep: an expiry 40 ms after the last sweep is
  // handled at 100 ms. Rounding up matters, since 0.3 ms cut to 0 would make the loop spin until
  // the time came.
  const auto due = std::max(*next, last_sweep + kSweepEvery) - now;
  return static_cast<int>(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(due).count()));
}

void HttpServer::watch_fd(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
}

void HttpServer::on_event(int fd, Clock::time_point now) {
  if (fd == wake_fd_) {
    // Reading resets the counter, however many writes it gathered; left unread, the descriptor
    // would stay ready and wake the loop without end.
    std::uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(wake_fd_, &v, sizeof v);
  } else if (fd == listen_fd_) {
    // A closed connection leaves an empty slot, so the test in the next branch drops an event that
    // arrives for it later in the same batch.
    accept_all(now);
  } else if (static_cast<std::size_t>(fd) < conns_.size() && conns_[fd]) {
    if (conns_[fd]->phase == Connection::Phase::busy)
      peer_closed(*conns_[fd]);
    else
      on_readable(*conns_[fd]);
  }
}

void HttpServer::peer_closed(Connection& c) {
  // Only the hang-up is watched while a worker has the connection; the worker finds the
  // connection closed when it answers.
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
  // Taking the pointer out also tells `take_back_connections` that this descriptor has already
  // left the epoll set.
  if (auto peer = std::exchange(c.peer, nullptr)) peer->mark_gone();
}

void HttpServer::accept_all(Clock::time_point now) {
  for (;;) {
    int cfd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (cfd < 0) {
      // ECONNABORTED concerns one peer that gave up before it was accepted; others may still be
      // queued behind it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: stop accepting until the next sweep frees some.
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        // The listener stays ready while connections queue, so leaving it in the epoll set would
        // wake the loop at once each time. `sweep` clears the flag.
        accept_paused_ = true;
      }
      return;
    }
    add_connection(cfd, now);
  }
}

void HttpServer::add_connection(int cfd, Clock::time_point now) {
  int yes = 1;
  ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // The slot index is the descriptor, and 64 spare slots avoid growing at each accept: descriptor
  // 100 gives 164 slots. Growing moves the pointers, not the connections, so a `Connection&` held
  // elsewhere stays valid.
  if (static_cast<std::size_t>(cfd) >= conns_.size()) conns_.resize(static_cast<std::size_t>(cfd) + 64);
  auto c = std::make_unique<Connection>();
  c->fd = cfd;
  c->last_activity = now;
  conns_[cfd] = std::move(c);
  arm(cfd, true);
}

void HttpServer::take_back_connections(Clock::time_point now) {
  std::deque<std::pair<int, bool>> back;
  {
    std::lock_guard lock(mutex_);
    // The list is taken in one swap and handled without the lock, because `try_start_request` can
    // reach `dispatch`, which locks the same mutex and would deadlock.
    back.swap(returned_);
  }
  for (auto [fd, keep] : back) {
    // The slot is still filled: a busy connection has no expiry and `wind_down` passes over it.
    // Its descriptor also stays open until here, so the system cannot give the number to a new
    // connection meanwhile.
    Connection& c = *conns_[fd];
    if (c.peer) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);  // still watched for a hang-up
      c.peer.reset();
    }
    if (!keep || stopping_) {
      ::close(fd);
      conns_[fd].reset();
      continue;
    }
    c.phase = Connection::Phase::head;
    c.last_activity = now;
    // The descriptor is out of the epoll set on every path to here, so adding it again succeeds.
    arm(fd, true);
    // Bytes already in `in` raise no new epoll event, so a request that is waiting there has to be
    // started by hand.
    if (!c.in.empty()) try_start_request(c);  // a request sent before the answer
  }
}

bool HttpServer::wind_down() {
  if (listen_fd_ >= 0) {
    // A paused listener has already left the epoll set.
    if (!accept_paused_) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  for (auto& c : conns_)
    if (c && c->phase != Connection::Phase::busy) close_connection(c->fd);
  std::lock_guard lock(mutex_);
  // Both tests are needed: a finished request is no longer busy, but its connection may still be
  // in `returned_`, waiting to be closed by the next round.
  return busy_ == 0 && returned_.empty();
}

void HttpServer::sweep(Clock::time_point now) {
  for (auto& c : conns_)
    if (c)
      if (auto at = expiry(*c); at && now >= *at) close_connection(c->fd);
  if (trim_wanted_) {
    std::lock_guard lock(mutex_);
    if (busy_ == waiting_ && now - last_finish_ >= limits_.trim_when_quiet_for) {
      trim_wanted_ = false;
      ::malloc_trim(0);
    }
  }
  // Comes after the expired connections are closed, so that their descriptors are free for the
  // accepts that follow.
  if (accept_paused_) {
    accept_paused_ = false;
    watch_fd(listen_fd_);
  }
}

std::optional<Clock::time_point> HttpServer::expiry(const Connection& c) const {
  switch (c.phase) {
    case Connection::Phase::busy:
      return std::nullopt;
    case Connection::Phase::draining:
      return c.drain_until;
    case Connection::Phase::head:
      // With nothing received the connection is merely idle between requests; the first byte of a
      // head switches it to the stalled limit. Both count from the last activity, which each
      // receive moves forward.
      return c.last_activity + (c.in.empty() ? limits_.idle_timeout : limits_.stalled_timeout);
    case Connection::Phase::body:
      return c.last_activity + limits_.stalled_timeout;
  }
  return std::nullopt;
}

void HttpServer::on_readable(Connection& c) {
  char buf[65536];
  // One read per event is enough, because epoll reports the descriptor again while data remains.
  // That keeps a fast sender from holding the thread away from other connections.
  ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n == 0) {
    close_connection(c.fd);
    return;
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close_connection(c.fd);
    return;
  }
  // Returns before the activity time and the buffer are touched; the drain deadline is fixed and
  // does not move with incoming data.
  if (c.phase == Connection::Phase::draining) return;  // the rest of a refused body
  c.last_activity = Clock::now();
  c.in.append(buf, static_cast<std::size_t>(n));
  // This may close the connection and destroy `c`, so nothing may use it afterwards.
  try_start_request(c);
}

void HttpServer::refuse(Connection& c, int status, const std::string& detail, const std::string& method,
                        const std::string& path) {
  if (refusal_log_) refusal_log_(method, path, status, detail);
  Response res = Response::detail(status, detail);
  // The wait is kept to a second at a time because this runs on the event thread. The result is
  // not needed, as the connection drains either way.
  write_fully(c.fd, response_head(res, false), &res.body, std::chrono::milliseconds(1000));
  start_draining(c);
}

void HttpServer::start_draining(Connection& c) {
  // Read and drop what the peer still sends, so closing does not reset the connection before
  // the peer has read the answer.
  ::shutdown(c.fd, SHUT_WR);
  c.phase = Connection::Phase::draining;
  c.in.clear();
  c.drain_until = Clock::now() + std::chrono::seconds(2);
}

// True only if a request went to a worker. On false the connection may be waiting for bytes,
// draining or already destroyed, so callers must not rely on `c`.
bool HttpServer::try_start_request(Connection& c) {
  if (c.phase == Connection::Phase::head) {
    HeadResult result = parse_head(c.in, limits_, c.scanned);
    if (std::holds_alternative<HeadIncomplete>(result)) {
      // The next call searches on from here: after 300 bytes without an end, only later ones are
      // new. It returns to 0 once a head is read or refused, as the count belongs to that head.
      c.scanned = c.in.size();
      return false;
    }
    c.scanned = 0;
    if (const auto* refusal = std::get_if<HeadRefusal>(&result)) {
      refuse(c, refusal->status, refusal->detail, refusal->method, refusal->path);
      return false;
    }
    auto& head = std::get<ParsedHead>(result);
    c.keep_alive = head.keep_alive;
    c.head_only = head.head_only;
    if (head_check_) {
      if (auto early = head_check_(head.request)) return answer_from_head(c, *early, head);
    }
    start_body(c, std::move(head));
  }
  return dispatch_when_whole(c);
}

bool HttpServer::dispatch_when_whole(Connection& c) {
  // With no body to come `body_len` is 0, so the request goes out at once.
  if (c.phase != Connection::Phase::body || c.in.size() < c.body_len) return false;
  // Moving the buffer spares a copy when it holds exactly the body. Otherwise the rest belongs to
  // the next request: with 25 bytes received and a body of 10, 15 stay in `in`.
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

bool HttpServer::answer_from_head(Connection& c, const Response& early, const ParsedHead& head) {
  // An unread body ends the connection.
  bool keep = c.keep_alive && head.body_length == 0;
  bool ok = write_fully(c.fd, response_head(early, keep), c.head_only ? nullptr : &early.body, limits_.write_timeout);
  if (!ok) {
    close_connection(c.fd);
  } else if (keep) {
    c.in.erase(0, head.body_start);
    // The phase is still head, so a request that came along with this one is parsed right away.
    if (!c.in.empty()) return try_start_request(c);
  } else {
    start_draining(c);
  }
  return false;
}

void HttpServer::start_body(Connection& c, ParsedHead head) {
  // Such a client holds its body back until told to go on, so without this interim answer both
  // sides could wait.
  if (head.body_length > 0 && ascii_lower(head.request.header("expect")) == "100-continue") {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    write_fully(c.fd, kContinue, nullptr, limits_.write_timeout);
  }
  // Drops the head, so that `in` starts with the body, as `dispatch_when_whole` expects.
  c.in.erase(0, head.body_start);
  c.req = std::move(head.request);
  c.body_len = head.body_length;
  c.phase = Connection::Phase::body;
  // Room for the whole body is taken once, rather than by repeated growth and copying as pieces
  // arrive.
  if (c.in.capacity() < c.body_len) c.in.reserve(c.body_len);
}

void HttpServer::dispatch(Connection& c) {
  c.phase = Connection::Phase::busy;
  int fd = c.fd;
  bool keep = c.keep_alive;
  bool head_only = c.head_only;
  // `std::function` needs a copyable callable; sharing the request lets the job be copied without
  // copying the body.
  auto req = std::make_shared<Request>(std::move(c.req));
  c.req = Request();
  const Lane lane = lanes_ ? lanes_(*req) : Lane::general;
  bool waits = waits_ && waits_(*req);
  if (waits) {
    // A long wait is told when its page goes away: its connection stays watched for a hang-up.
    c.peer = std::make_shared<PeerGone>();
    req->peer = c.peer;
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
  } else {
    // Unread data would otherwise keep waking the event thread while the worker has the
    // connection.
    arm(fd, false);
  }
  {
    std::lock_guard lock(mutex_);
    ++busy_;
    if (waits) ++waiting_;
    work_[static_cast<std::size_t>(lane)].push_back(
        [this, fd, req, keep, head_only, waits] { run_request(fd, std::move(*req), keep, head_only, waits); });
  }
  if (lane != Lane::general) lane_ready_[static_cast<std::size_t>(lane)].notify_one();
  // The pool is notified as well as the lane's own worker. Whichever locks first takes the job;
  // the other finds nothing and sleeps again.
  work_ready_.notify_one();
}

void HttpServer::worker_loop(std::optional<Lane> only) {
  auto& quick = work_[static_cast<std::size_t>(Lane::quick)];
  auto& read = work_[static_cast<std::size_t>(Lane::read)];
  auto& general = work_[static_cast<std::size_t>(Lane::general)];
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      std::deque<std::function<void()>>* queue = nullptr;
      if (only) {
        auto& own = work_[static_cast<std::size_t>(*only)];
        lane_ready_[static_cast<std::size_t>(*only)].wait(lock, [&] { return workers_done_ || !own.empty(); });
        queue = &own;
      } else {
        work_ready_.wait(lock, [&] { return workers_done_ || !quick.empty() || !read.empty() || !general.empty(); });
        // The general queue is the fallback, so it may be empty here, but only once
        // `workers_done_` is set.
        queue = !quick.empty() ? &quick : !read.empty() ? &read : &general;
      }
      // Tested after the wait rather than `workers_done_` itself, so that jobs still queued at the
      // end are run before the thread leaves.
      if (queue->empty()) return;
      job = std::move(queue->front());
      queue->pop_front();
    }
    job();
  }
}

void HttpServer::run_request(int fd, Request req, bool keep_alive, bool head_only, bool waits) {
  bool ok = false;
  // Taken before the request is moved into the handler. By default a 200 KiB body with a 100 KiB
  // answer passes the 256 KiB threshold together, though neither does alone.
  std::size_t answered = req.body.size();
  try {
    Response res = handler_(std::move(req));
    answered += res.body.size();
    ok = write_fully(fd, response_head(res, keep_alive), head_only ? nullptr : &res.body, limits_.write_timeout);
  } catch (...) {
    Response res = Response::detail(500, "internal error");
    ok = write_fully(fd, response_head(res, false), &res.body, limits_.write_timeout);
    // The 500 answer announced a close, so the connection must not be kept.
    keep_alive = false;
  }
  // Large bodies and answers leave freed pages in the allocator's arenas; the event thread gives
  // them back once the server is quiet, rather than keep the peak of every burst.
  if (answered >= limits_.trim_after_bytes) trim_wanted_ = true;
  finish_from_worker(fd, ok && keep_alive, waits);
}

void HttpServer::finish_from_worker(int fd, bool keep_open, bool waits) {
  {
    std::lock_guard lock(mutex_);
    // Queued under the same lock that lowers `busy_`, so `wind_down` never sees the request as
    // finished with its connection not yet handed back.
    returned_.emplace_back(fd, keep_open);
    --busy_;
    if (waits) --waiting_;
    last_finish_ = Clock::now();
  }
  std::uint64_t one = 1;
  // Written after the lock is released, so the woken event thread need not wait for this worker to
  // let go of it.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace brelvo
