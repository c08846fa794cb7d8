// A stand-in for the engine's release download host on 127.0.0.1 (a port the system picks):
// GET of registered paths with or without Content-Length, redirects, set answers (a status, a
// body and headers, as a release API gives them), 404 for anything else, a
// connection cut in the middle of a file, and transfers held at chosen byte offsets until the
// test releases them. Safe to drive from the test thread while its own threads answer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace brelvo::testing {

class FakeReleaseHost {
 public:
  FakeReleaseHost();
  ~FakeReleaseHost();
  FakeReleaseHost(const FakeReleaseHost&) = delete;
  FakeReleaseHost& operator=(const FakeReleaseHost&) = delete;

  // "http://127.0.0.1:{port}".
  std::string root_url() const;

  // Serves `content` at `path`.
  void add_file(const std::string& path, std::string content);
  // GETs of `path` answer `status` with `body` (as JSON) and `headers`.
  void add_answer(const std::string& path, int status, std::string body,
                  std::map<std::string, std::string> headers = {});
  // GETs of `path` answer 302 to `location`.
  void redirect(const std::string& path, const std::string& location);
  // Whether replies announce their length (else they are sent chunked).
  void set_content_length(bool announce);
  // The next transfer closes the connection after `bytes` bytes.
  void cut_next_after(size_t bytes);
  // Transfers stop at each of these offsets (ascending) until `release` is called.
  void hold_at(std::vector<size_t> offsets);
  // Waits until a transfer is held at `offset`; false after `timeout_ms`.
  bool wait_held(size_t offset, int timeout_ms = 30000);
  // Lets the held transfer go on to the next offset.
  void release();

  std::vector<std::string> requests() const;
  // The header `name` of the latest request for `path`; empty when none.
  std::string request_header(const std::string& path, const std::string& name) const;

 private:
  bool provide(const std::string& content, size_t offset, size_t length,
               const std::function<bool(const char*, size_t)>& write);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::map<std::string, std::string> redirects_;
  struct Answer {
    int status;
    std::string body;
    std::map<std::string, std::string> headers;
  };
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::map<std::string, std::string>> request_headers_;
  bool announce_length_ = true;
  size_t cut_after_ = 0;
  bool cut_pending_ = false;
  std::deque<size_t> holds_;
  long held_at_ = -1;
  bool stopping_ = false;
  std::vector<std::string> requests_;
};

}  // namespace brelvo::testing
