// Reads the page of the real window: WebKit's remote inspector, which the program opens on a
// loopback port when started with WEBKIT_INSPECTOR_HTTP_SERVER, reached over its WebSocket,
// evaluates an expression in the page and answers its value. For tests that must see what
// WebKitGTK itself holds, not what another engine would.
#pragma once

#include "support/test_support.h"

#include <chrono>
#include <optional>
#include <string>

namespace brelvo::testing {

class PageInspector {
 public:
  // Waits up to `timeout` for the inspector on `port` to list a page and connects to it; throws
  // std::runtime_error when it does not.
  PageInspector(int port, std::chrono::milliseconds timeout);
  ~PageInspector();
  PageInspector(const PageInspector&) = delete;
  PageInspector& operator=(const PageInspector&) = delete;

  // The value of `expression` (a promise is awaited) as JSON; throws std::runtime_error when the
  // page throws or nothing answers within `timeout`.
  json evaluate(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void send_text(const std::string& text);
  // The next text message, or nullopt when none came within `timeout`.
  std::optional<std::string> next_message(std::chrono::milliseconds timeout);
  bool read_exact(std::string& out, std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffered_;
  std::string target_;
  int next_id_ = 1;
};

}  // namespace brelvo::testing
