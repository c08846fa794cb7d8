// The client side of the Model Context Protocol: discovering a tool server's tools and calling one
// tool, over a child process's standard streams ("stdio") or streamable HTTP ("http"). Every
// operation opens its own connection on the calling thread and tears it down (child process and
// all) before returning; nothing raises, every failure is a result record with `ok` false.
// Safe from any thread: calls share nothing.
#pragma once

#include "common/json_text.h"

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brelvo::mcp {

inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{15};

// One configured tool server (an element of the configuration's `mcp_servers`, or a request body).
struct ServerEntry {
  std::string id;
  std::string name;
  std::string transport;  // "stdio" (also when empty) or "http", any letter case
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // overlaid on the child's environment
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;  // sent with every HTTP request
  bool enabled = true;

  // Reads an entry leniently: members of the wrong type count as absent. Never throws.
  static ServerEntry from_json(const json& value);
  json to_json() const;
};

// The secrets among an entry's configured headers: the value of each header whose name names a
// credential (Authorization, X-Api-Key, a cookie...), and the credential after its scheme
// ("Bearer ..."). A server's error text is cleaned of them.
std::vector<std::string> header_secrets(const ServerEntry& server);

// Every entry of a `mcp_servers` list that is an object.
std::vector<ServerEntry> server_entries(const json& list);

// One tool as its server lists it.
struct ToolMeta {
  std::string name;
  std::string description;
  json input_schema;              // an object, or null when the server gave none
  std::optional<bool> read_only;  // the declared read-only hint; nullopt when undeclared

  json to_json() const;  // {"name", "description", "input_schema", "read_only"}
  // nullopt when `value` is not an object or has no non-empty string `name`.
  static std::optional<ToolMeta> from_json(const json& value);
};

struct DiscoveryResult {
  bool ok = false;
  std::vector<ToolMeta> tools;  // in the server's order; empty on failure
  std::string error;
  bool needs_auth = false;
  bool insufficient_scope = false;  // needs_auth from a 403: the tokens still serve other tools

  // {"ok": true, "tools": [...]} or {"ok": false, "error", "tools": [], "needs_auth"}.
  json to_json() const;
};

struct CallResult {
  bool ok = false;
  std::vector<std::string> content;  // one text per content block
  json structured;                   // the reply's structured content when an object, else null
  bool is_error = false;             // the tool's own error flag (the call itself worked)
  std::string error;
  bool needs_auth = false;
  bool insufficient_scope = false;  // as DiscoveryResult's
  bool timed_out = false;           // the server did not answer within the time given

  // {"ok": true, "content", "structured", "is_error"} or {"ok": false, "error", "needs_auth"}.
  json to_json() const;
};

// Thrown by an auth provider that would need the user (a browser) to obtain a token; the
// operation fails with `needs_auth` true.
struct InteractiveAuthRequired : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Signs the HTTP requests of one connection and refreshes its tokens (the sign-in flow provides
// one). Called on the operation's thread only.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  // Headers added to every request to `url` ({"Authorization", "Bearer ..."}). May refresh a token;
  // may throw InteractiveAuthRequired.
  virtual std::vector<std::pair<std::string, std::string>> request_headers(const std::string& url) = 0;
  // The server answered 401 (with this WWW-Authenticate value, "" when none). True when new
  // credentials were obtained and the request should be sent once more. May throw
  // InteractiveAuthRequired.
  virtual bool on_unauthorized(const std::string& url, const std::string& www_authenticate) = 0;
  // The server answered 403 with error="insufficient_scope" (this WWW-Authenticate value): the
  // provider may remember the scope for the next sign-in. Must not throw.
  virtual void on_insufficient_scope(const std::string& url, const std::string& www_authenticate) noexcept {
    (void)url;
    (void)www_authenticate;
  }
};

class ServerKeeper;

// Lists the server's tools (one tools/list without a cursor). Initialize and the request are each
// limited to `timeout`. `auth` is used by http servers only and may be null. A stdio server is
// started under `keeper` when given (see server_keeper.h), else as our own child.
DiscoveryResult discover_tools(const ServerEntry& server, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT,
                               AuthProvider* auth = nullptr, ServerKeeper* keeper = nullptr);

// Calls one tool with `arguments` (an object; null counts as empty). Limits and `keeper` as
// discover_tools.
CallResult call_tool(const ServerEntry& server, const std::string& tool, const json& arguments = json::object(),
                     std::chrono::milliseconds timeout = DEFAULT_TIMEOUT, AuthProvider* auth = nullptr,
                     ServerKeeper* keeper = nullptr);

// As call_tool, but initialize and the call together end within `total`.
CallResult call_tool_within(const ServerEntry& server, const std::string& tool, const json& arguments,
                            std::chrono::milliseconds total, AuthProvider* auth = nullptr,
                            ServerKeeper* keeper = nullptr);

// The process is quitting: every HTTP request of this client still waiting for its answer gives
// up at once, and later ones at their start; a tool call given up so is cancelled at its server
// (`notifications/cancelled`), as one that timed out. For the rest of the process; safe from any
// thread.
void stop_waiting_calls();

}  // namespace brelvo::mcp
