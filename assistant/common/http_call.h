// One blocking HTTP exchange on libcurl, for the outside services the backend calls (language
// models, the engine API, Graph, OAuth, tool registries): no redirects, http and https only,
// loopback never through a proxy, a connect and a total time-out. Safe from any thread (each
// call owns its handle).
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo::http_call {

struct Timeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{600000};
};

struct Reply {
  long status = 0;
  std::string body;
  // The reply's Retry-After, in seconds or as a date, as the wait from now (never negative).
  std::optional<std::chrono::seconds> retry_after;
};

// The call never got an HTTP answer. `what()` describes it ("connection error: ..." or
// "request timed out: ..."), without the request's headers or body.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The total time-out passed before the answer was complete.
class TimedOut : public TransportError {
 public:
  using TransportError::TransportError;
};

// Sends one request (`body` is sent when `method` is "POST") and returns the status and body.
// Throws TransportError (TimedOut when the time ran out).
Reply send(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
           const std::string& body, const Timeouts& timeouts);

// Whether `url` is an absolute http or https URL with a host.
bool is_http_url(const std::string& url);

// The standard reason phrase of `status` ("Bad Gateway"); "" for a status outside the table.
const char* reason_phrase(long status);

// Percent-encodes `text` for a query value.
std::string url_escape(const std::string& text);

// `base` without trailing slashes, then `path` (which starts with "/").
std::string join_url(const std::string& base, const std::string& path);

}  // namespace brelvo::http_call
