// The request proxy: one HTTP/1.1 exchange with the backend over a fresh loopback connection,
// carrying the bearer token, answered as status and body text. No retry, redirect or cache.
// Pure functions and one blocking call; safe from any thread, nothing shared between calls.
#pragma once

#include "common/json_text.h"
#include "lib/backend_info.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brelvo::shell {

struct BackendResponse {
  std::uint16_t status = 0;
  std::string body;

  // {"status":..,"body":..} in that order; the rvalue form moves the body in.
  json to_json() const&;
  json to_json() &&;
  bool operator==(const BackendResponse&) const = default;
};

struct ProxyLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds write{10000};  // each write
  std::chrono::milliseconds read{60000};   // each read
};

struct ProxyOutcome {
  bool ok = false;
  BackendResponse response;
  std::string error;  // "backend connect failed: ...", "backend read failed: ...", ...
};

// The request bytes: request line, Host, Authorization, Content-Type, Content-Length,
// Connection: close, empty line, body.
std::string compose_backend_request(const BackendInfo& info, const std::string& method, const std::string& path,
                                    const std::string& body);

// Whether `method` and `path` can stand in a request line: no space, CR, LF or NUL.
bool request_line_safe(const std::string& method, const std::string& path);

// Decodes a complete answer: status from the status line, body after the first CR LF CR LF. A
// body shorter than a stated Content-Length fails with "backend read failed: ...".
// The rvalue form turns `bytes` into the body in place, without copying it.
ProxyOutcome parse_backend_response(const std::string& bytes);
ProxyOutcome parse_backend_response(std::string&& bytes);

// The whole exchange with the given limits.
ProxyOutcome do_backend_request(const BackendInfo& info, const std::string& method, const std::string& path,
                                const std::optional<std::string>& body, const ProxyLimits& limits = {});

}  // namespace brelvo::shell
