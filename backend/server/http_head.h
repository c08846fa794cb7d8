// The head of a request as the transport reads it: where it ends in the bytes received so far,
// then the request line and headers checked against the limits in a fixed order, so that each
// bad head gets one status and one detail. Pure functions, safe from any thread.
#pragma once

#include "server/http.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace brelvo {

struct HeadLimits {
  std::size_t max_body = 32u << 20;  // larger bodies answer 413 before any byte is read
  std::size_t max_target = 8192;     // longer request targets answer 414
  std::size_t max_head = 64u << 10;  // request line plus headers; larger answers 431
};

// The end of the head has not arrived yet, and what did arrive is within the limits.
struct HeadIncomplete {};

// A head refused before any body is read. `method` and `path` are what of the request line
// could be read, for the refusal log; empty when nothing could.
struct HeadRefusal {
  int status = 400;
  std::string detail;
  std::string method;
  std::string path;
};

struct ParsedHead {
  Request request;              // method, path, query and headers; the body is not read yet
  std::size_t body_start = 0;   // where the body begins in the received bytes
  std::size_t body_length = 0;  // from Content-Length; 0 without one
  bool keep_alive = true;
  bool head_only = false;  // a HEAD request: the answer goes without its body
};

using HeadResult = std::variant<HeadIncomplete, HeadRefusal, ParsedHead>;

// Reads the head at the start of `received` (everything a connection sent since its last
// request). The head ends at the first empty line; lines end in CRLF or a bare LF. `scanned`
// bytes at the start are already known to hold no end of the head, so that a head arriving in
// pieces is searched once.
HeadResult parse_head(std::string_view received, const HeadLimits& limits, std::size_t scanned = 0);

}  // namespace brelvo
