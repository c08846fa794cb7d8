// A loopback TCP server that records the raw bytes of each request and answers with scripted
// bytes, for tests of clients that must write an exact request. Connections are served one at a
// time on the server's own thread; the accessors are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brelvo::testing {

class CaptureServer {
 public:
  struct Script {
    bool read_request = true;            // read the head and a Content-Length body first
    std::chrono::milliseconds delay{0};  // wait before answering
    bool respond = true;                 // false: send nothing, keep the connection for `hold`
    std::string response;                // sent whole, then the connection is closed
    std::chrono::milliseconds hold{0};
    int receive_buffer = 0;  // SO_RCVBUF of accepted connections (0: default)
  };

  explicit CaptureServer(Script script);
  ~CaptureServer();
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  int port() const { return port_; }
  std::vector<std::string> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void handle(int client);
  bool wait_or_stop(std::chrono::milliseconds d);

  Script script_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace brelvo::testing
