// Inside the tool client: the message layer shared by both transports (JSON-RPC framing, the
// bounded-depth parser, answers to the server's own requests) and the transports themselves.
// Not a public interface; a transport is used by one thread.
#pragma once

#include "mcp_client/mcp_client.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo::mcp::detail {

using Clock = std::chrono::steady_clock;

// Deeper replies are refused: dumping or destroying them could exhaust a thread's stack.
inline constexpr int MAX_DEPTH = 256;
// Larger single messages are refused.
inline constexpr size_t MAX_MESSAGE_BYTES = 64u << 20;

// A failure of the connection. `timed_out`: the deadline passed (the caller words the message);
// `needs_auth`: the server refused us with HTTP 401, or 403 for `insufficient_scope` (the
// tokens still serve other tools).
// `stopped`: the process is quitting (stop_waiting_calls).
struct Failure : std::runtime_error {
  explicit Failure(const std::string& what, bool needs_auth = false, bool timed_out = false,
                   bool insufficient_scope = false, bool stopped = false)
      : std::runtime_error(what),
        needs_auth(needs_auth),
        timed_out(timed_out),
        insufficient_scope(insufficient_scope),
        stopped(stopped) {}
  bool needs_auth;
  bool timed_out;
  bool insufficient_scope;
  bool stopped;
};

inline Failure timed_out() {
  return Failure("", false, true);
}

// Parses one message, refusing nesting deeper than MAX_DEPTH (Failure) and malformed text
// (json::parse_error).
json parse_message(const std::string& text);

// The answer to a request the server sent us: {"result": {}} for ping, -32601 otherwise.
json answer_server_request(const json& request);

enum class MessageKind { answer, server_request, other };
// Whether `message` answers the request with `id`, is a request of the server's, or neither
// (a notification, an answer to something else).
MessageKind classify(const json& message, const json& id);

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends a request and returns the message answering it (matched by id); the server's requests
  // that arrive meanwhile are answered, notifications ignored. Throws Failure.
  virtual json request(const json& message, Clock::time_point deadline) = 0;
  // Sends a notification. Throws Failure.
  virtual void notify(const json& message, Clock::time_point deadline) = 0;
  // The protocol version agreed by initialize.
  virtual void set_protocol_version(const std::string& version) { (void)version; }
  // Initialize is done: opens the server's own stream where the transport has one. Never throws.
  virtual void listen() {}
  // Ends the connection and everything it started. Never throws; safe to call twice.
  virtual void close() noexcept = 0;
};

// The child's environment: an allow-list of ours (no secrets) overlaid by `overlay`.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overlay);

// From now on every HTTP transfer waiting for an answer fails with a `stopped` Failure; the
// waiting ones wake at once.
void stop_http_waits();

// Start the server (stdio) or prepare the endpoint (http). Throw Failure.
std::unique_ptr<Transport> open_stdio(const ServerEntry& server, ServerKeeper* keeper);
// Waits before a stream is resumed; tests pass one that records instead.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
std::unique_ptr<Transport> open_http(const ServerEntry& server, AuthProvider* auth, Sleeper sleep = {});

}  // namespace brelvo::mcp::detail
