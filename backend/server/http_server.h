// The backend's HTTP/1.1 transport on loopback: one event thread reads request heads and bodies
// without blocking (an idle or slow connection costs a descriptor, never a worker), a fixed pool
// of workers runs complete requests. Requests of the quick lane (health checks) and of the read
// lane also have workers of their own and go first in the pool's queue (quick before read), so a
// pool taken by slow requests or by writers waiting for each other never holds them up. A request
// that waits (a long poll) is told through `Request::peer` when its peer closes the connection.
// Limits are applied before a body is read. `serve` runs on one thread; `stop` may be called from
// any thread.
#pragma once

#include "server/http.h"
#include "server/http_head.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brelvo {

// The head limits (max_body, max_target, max_head), then the transport's own.
struct HttpServerLimits : HeadLimits {
  std::chrono::milliseconds idle_timeout{2000};      // keep-alive connection with no new request
  std::chrono::milliseconds stalled_timeout{10000};  // request started but not completed
  std::chrono::milliseconds write_timeout{10000};
  // After a request or answer this large, freed memory goes back to the system once no request
  // has run for `trim_when_quiet_for`.
  std::size_t trim_after_bytes = 256u << 10;
  std::chrono::milliseconds trim_when_quiet_for{500};
  int backlog = 1024;
  int workers = 24;
  int quick_workers = 2;  // only for requests of the quick lane
  int read_workers = 8;   // only for requests of the read lane
};

class HttpServer {
 public:
  // Runs a complete request; must not throw.
  using Handler = std::function<Response(Request)>;
  // Looks at a request's head before its body is read; an answer refuses the request there.
  using HeadCheck = std::function<std::optional<Response>(const Request& head)>;
  // Told of every request refused by the transport itself (malformed, too large, ...).
  using RefusalLog =
      std::function<void(const std::string& method, const std::string& path, int status, const std::string& detail)>;

  // The lane of a complete request (without one, every request is general); it runs on the
  // event thread, so it must be cheap and must not block.
  using Lanes = std::function<Lane(const Request& req)>;
  // Whether a complete request mostly waits for something rather than works (a long poll): it
  // does not keep the server from counting as quiet. Runs on the event thread, like Lanes.
  using Waits = std::function<bool(const Request& req)>;

  HttpServer(Handler handler, HeadCheck head_check, RefusalLog refusal_log, HttpServerLimits limits = {},
             Lanes lanes = {}, Waits waits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds an IPv4 address (dotted quad or a name that resolves to one) and starts listening;
  // port 0 picks a free one. Returns the bound port, or throws std::runtime_error with the reason.
  int bind(const std::string& host, int port);

  // Serves until `stop`: then stops accepting, closes idle connections, lets requests in flight
  // finish and returns.
  void serve();
  void stop();

 private:
  struct Connection;
  using TimePoint = std::chrono::steady_clock::time_point;

  // The event thread's steps.
  void event_loop();
  void watch_fd(int fd);
  void on_event(int fd, TimePoint now);
  void accept_all(TimePoint now);
  void add_connection(int fd, TimePoint now);
  void take_back_connections(TimePoint now);
  bool wind_down();  // true once no request is left in flight
  void sweep(TimePoint now);
  std::optional<TimePoint> expiry(const Connection& c) const;  // none while a worker has it
  int wait_ms(TimePoint now, TimePoint last_sweep);            // until the event loop has work, or -1
  void on_readable(Connection& c);
  bool try_start_request(Connection& c);
  bool answer_from_head(Connection& c, const Response& early, const ParsedHead& head);
  void start_body(Connection& c, ParsedHead head);
  bool dispatch_when_whole(Connection& c);  // hands the request to a worker once its body is in
  void refuse(Connection& c, int status, const std::string& detail, const std::string& method, const std::string& path);
  void start_draining(Connection& c);

  void worker_loop(std::optional<Lane> only);
  void peer_closed(Connection& c);  // a waiting request's peer hung up
  void dispatch(Connection& c);
  void run_request(int fd, Request req, bool keep_alive, bool head_only, bool waits);
  void finish_from_worker(int fd, bool keep_open, bool waits);
  void close_connection(int fd);
  void arm(int fd, bool enable);

  Handler handler_;
  HeadCheck head_check_;
  RefusalLog refusal_log_;
  HttpServerLimits limits_;
  Lanes lanes_;
  Waits waits_;

  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> trim_wanted_{false};
  bool accept_paused_ = false;  // event thread: out of descriptors, the listener is off until a sweep

  // Owned by the event thread; a connection handed to a worker is not touched until it returns.
  std::vector<std::unique_ptr<Connection>> conns_;  // indexed by descriptor

  std::mutex mutex_;
  static constexpr std::size_t kLanes = 3;
  std::condition_variable work_ready_;              // any worker
  std::condition_variable lane_ready_[kLanes];      // a lane's own workers
  std::deque<std::function<void()>> work_[kLanes];  // by Lane
  std::deque<std::pair<int, bool>> returned_;       // (descriptor, keep open) handed back by workers
  std::size_t busy_ = 0;
  std::size_t waiting_ = 0;  // of the busy ones, those that wait (see Waits)
  std::chrono::steady_clock::time_point last_finish_;
  bool workers_done_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace brelvo
