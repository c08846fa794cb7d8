// The backend's HTTP/1.1 transport on loopback: one event thread reads request heads and bodies
// without blocking (an idle or slow connection costs a descriptor, never a worker), a fixed pool
// of workers runs complete requests. Limits are applied before a body is read. `serve` runs on
// one thread; `stop` may be called from any thread.
#pragma once

#include "server/http.h"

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

struct HttpServerLimits {
  std::size_t max_body = 32u << 20;                  // larger bodies answer 413 before any byte is read
  std::size_t max_target = 8192;                     // longer request targets answer 414
  std::size_t max_head = 64u << 10;                  // request line plus headers; larger answers 431
  std::chrono::milliseconds idle_timeout{2000};      // keep-alive connection with no new request
  std::chrono::milliseconds stalled_timeout{10000};  // request started but not completed
  std::chrono::milliseconds write_timeout{10000};
  // After a request or answer this large, freed memory goes back to the system once no request
  // has run for `trim_when_quiet_for`.
  std::size_t trim_after_bytes = 256u << 10;
  std::chrono::milliseconds trim_when_quiet_for{500};
  int backlog = 1024;
  int workers = 24;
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

  HttpServer(Handler handler, HeadCheck head_check, RefusalLog refusal_log, HttpServerLimits limits = {});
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
  void event_loop();
  void worker_loop();
  void on_readable(Connection& c);
  bool try_start_request(Connection& c);
  void refuse(Connection& c, int status, const std::string& detail, const std::string& method, const std::string& path);
  void dispatch(Connection& c);
  void run_request(int fd, Request req, bool keep_alive, bool head_only);
  void finish_from_worker(int fd, bool keep_open);
  void close_connection(int fd);
  void arm(int fd, bool enable);

  Handler handler_;
  HeadCheck head_check_;
  RefusalLog refusal_log_;
  HttpServerLimits limits_;

  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> trim_wanted_{false};

  // Owned by the event thread; a connection handed to a worker is not touched until it returns.
  std::vector<std::unique_ptr<Connection>> conns_;  // indexed by descriptor

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> work_;
  std::deque<std::pair<int, bool>> returned_;  // (descriptor, keep open) handed back by workers
  std::size_t busy_ = 0;
  std::chrono::steady_clock::time_point last_finish_;
  bool workers_done_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace brelvo
