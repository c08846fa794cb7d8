// The tool servers as the application uses them: the configured list and its checks, discovery
// into the tool cache (saved beside the configuration file), the browser sign-in of http
// servers, the registry search, and the one way a tool is called with a server's stored sign-in.
// Owns nothing: it refers to the facilities, the tool cache, the server keeper, the sign-in flows
// and the public port that create_app owns, and lives no longer than they do. Refused server
// lists throw ReservedServerId or DuplicateServerId; everything else answers a result record.
// Safe from any request thread: every part it uses guards itself.
#pragma once

#include "mcp_auth/flow_manager.h"
#include "mcp_client/mcp_client.h"
#include "mcp_client/registry.h"
#include "mcp_client/server_keeper.h"
#include "mcp_client/tools_cache.h"
#include "services/facilities.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brelvo {

// "server id '{id}' is reserved; choose another id": the id names another entry of the secret
// store, which the server's sign-in would read, overwrite or delete.
struct ReservedServerId : std::invalid_argument {
  explicit ReservedServerId(const std::string& id)
      : std::invalid_argument("server id '" + id + "' is reserved; choose another id") {}
};

// "two MCP servers share the id '{id}'; rename one of them": the refusal of a server list that
// uses an id twice, and the start-up warning for a stored one.
std::string duplicate_server_id_text(const std::string& id);

struct DuplicateServerId : std::invalid_argument {
  explicit DuplicateServerId(const std::string& id) : std::invalid_argument(duplicate_server_id_text(id)) {}
};

// The ids used by more than one of `servers`, each once, in the order of their second use.
std::vector<std::string> duplicate_server_ids(const std::vector<mcp::ServerEntry>& servers);

// The settings view of the tool servers.
struct McpSettings {
  json servers = json::array();  // the stored list, as saved
  mcp::ToolsMap tools;
  std::vector<std::pair<std::string, bool>> authenticated;  // per configured id: tokens stored
  std::string token_backend;                                // where a new sign-in's tokens would go
};

// The page the user's browser shows after a sign-in.
struct SignInPage {
  int status = 400;
  std::string title;
  std::string message;
};

// What the service refers to besides the facilities (the references) and what it owns.
struct McpServiceParts {
  mcp::ToolsCache& tools;
  std::unique_ptr<mcp_auth::FlowManager> sign_ins;  // never null
  // Starts every stdio server under a keeper that kills it with us; null: stdio servers are
  // plain children.
  std::unique_ptr<mcp::ServerKeeper> keeper;
  const std::atomic<int>& public_port;  // 0 until the process main has chosen the port
  // Run right after the tool cache is written (the field-option decisions are pruned); may be
  // empty.
  std::function<void()> after_tools_saved;
};

class McpService {
 public:
  McpService(Facilities& facilities, McpServiceParts parts);

  // The servers' sign-in flows (their tokens go to the secret store).
  mcp_auth::FlowManager& sign_ins() const { return *parts_.sign_ins; }
  // Ends every stdio server under the keeper at once, so that a call in flight fails at once.
  void close_servers();
  // The process is quitting: HTTP calls in flight give up now and are cancelled at their servers.
  void stop_calls();

  // The configured servers (all of them, in configuration order).
  std::vector<mcp::ServerEntry> servers() const;
  McpSettings settings() const;
  // Replaces the list: ids derived from names where missing; throws ReservedServerId or
  // DuplicateServerId before anything changes. Drops the cache entries of removed servers.
  void save_servers(std::vector<mcp::ServerEntry> servers);
  // Lists the server's tools into the cache (none after a failure); an id-less server is only
  // asked. Throws ReservedServerId.
  mcp::DiscoveryResult discover(const mcp::ServerEntry& server);

  // {"ok": true, "authorize_url"} or {"ok": false, "error"}. Throws ReservedServerId.
  json start_sign_in(const mcp::ServerEntry& server);
  // The flow's status with "authenticated"; a finished sign-in's tools go to the cache. Throws
  // ReservedServerId.
  json sign_in_status(const std::string& id);
  // Forgets the server's tokens and cached tools. Throws ReservedServerId.
  void sign_out(const mcp::ServerEntry& server);
  // The browser's return from a sign-in page.
  SignInPage finish_sign_in(const std::string& state, const std::string& code, const std::string& error,
                            const std::optional<std::string>& iss);

  // The public registry's servers matching `query`: {"ok", "servers", "error"?}.
  json search_registry(const std::string& query, std::int64_t limit);
  // Each tool name on offer from the enabled servers once.
  std::vector<std::string> tool_names() const;

  // One tool call with the server's stored sign-in, then `drop_dead_auth`; the result unchanged.
  // With `total`, the whole call (initialize included) ends within it. Never throws.
  mcp::CallResult call_tool(const mcp::ServerEntry& server, const std::string& tool, const json& arguments,
                            std::optional<std::chrono::milliseconds> total = std::nullopt);

 private:
  // The non-interactive sign-in of an http server whose id has stored tokens; null otherwise.
  std::unique_ptr<mcp::AuthProvider> server_auth(const mcp::ServerEntry& server) const;
  // Forgets the stored tokens of `server` when a call says a new sign-in is needed and tokens
  // are still stored; logs "mcp_auth_invalidated" to the diagnostics log and the audit trail.
  void drop_dead_auth(const mcp::ServerEntry& server, bool needs_auth);
  // "http://127.0.0.1:{public port}/mcp/oauth/callback"; nullopt while the port is unset.
  std::optional<std::string> redirect_uri() const;
  void save_tools();
  Facilities& facilities_;
  McpServiceParts parts_;
};

}  // namespace brelvo
