/*
 * Ties three stores together by server id: the configured list, the tool cache and the tokens in
 * the secret store. Saving a list, discovery, a finished sign-in and a sign-out each change the
 * cache and then write it to disk through one helper. Discovery and tool calls share a path: build
 * a sign-in from stored tokens, make the request, then forget the tokens if the result says they
 * no longer serve. Methods that take an id or server from a request check for reserved ids before
 * they touch the secret store or the flows.
 */
#include "services/mcp_service.h"

#include "common/text.h"
#include "mcp_auth/oauth.h"
#include "mcp_client/registry.h"
#include "secrets/content_key.h"

#include <cmath>
#include <set>

namespace brelvo {
namespace {

// Server ids name secret-store entries: an id that names another secret would read, overwrite or
// delete it.
void check_server_id(const std::string& id) {
  if (TokenStore::is_reserved_name(id) || id == KEY_SECRET_NAME) throw ReservedServerId(id);
}

// Trimming comes before the replacement, so outer blanks vanish instead of becoming hyphens: " My
// Files " gives "my-files". A name of blanks alone trims to nothing and falls to the last line's
// "server". Two unnamed servers both become "server", which save_servers then refuses as a
// duplicate.
std::string derived_id(const std::string& name) {
  std::string id = trim(unicode_lower(name.empty() ? "server" : name));
  for (char& c : id)
    if (c == ' ' || c == '\t') c = '-';
  return id.empty() ? "server" : id;
}

}  // namespace

std::string duplicate_server_id_text(const std::string& id) {
  return "two MCP servers share the id '" + id + "'; rename one of them";
}

// The first set detects a repeat, the second lets only the first repeat through: ids a, b, b, a, a
// give b, a.
std::vector<std::string> duplicate_server_ids(const std::vector<mcp::ServerEntry>& servers) {
  std::set<std::string> seen, reported;
  std::vector<std::string> out;
  for (const auto& s : servers)
    if (!seen.insert(s.id).second && reported.insert(s.id).second) out.push_back(s.id);
  return out;
}

McpService::McpService(Facilities& facilities, McpServiceParts parts)
    : facilities_(facilities), parts_(std::move(parts)) {}

void McpService::close_servers() {
  if (parts_.keeper) parts_.keeper->close_all();
}

void McpService::stop_calls() {
  mcp::stop_waiting_calls();
}

std::vector<mcp::ServerEntry> McpService::servers() const {
  // The lambda returns a copy, so the parsing works on that copy after the configuration read has
  // ended.
  return mcp::server_entries(facilities_.config.read([](const AppConfig& c) { return c.mcp_servers; }));
}

McpSettings McpService::settings() const {
  McpSettings out;
  json servers = facilities_.config.read([](const AppConfig& c) { return c.mcp_servers; });
  out.tools = parts_.tools.snapshot();
  for (const auto& s : mcp::server_entries(servers))
    if (!s.id.empty()) out.authenticated.emplace_back(s.id, facilities_.secrets->has_tokens(s.id));
  out.token_backend = facilities_.secrets->place_of("").where;
  // Moved last because the loop above still reads the list. A stored value that is not an array
  // leaves the default empty array in place.
  if (servers.is_array()) out.servers = std::move(servers);
  return out;
}

// The first loop touches only this method's own copy of the list, so a throw for the third server
// leaves configuration and cache as they were. The ids gathered for the duplicate check then serve
// as the set of cache entries to keep.
void McpService::save_servers(std::vector<mcp::ServerEntry> servers) {
  std::set<std::string> seen;
  for (auto& s : servers) {
    if (s.id.empty()) s.id = derived_id(s.name);
    check_server_id(s.id);
    // The id keys the tool cache and the sign-in: a second server under it would get the first
    // one's tools and calls.
    if (!seen.insert(s.id).second) throw DuplicateServerId(s.id);
  }
  json stored = json::array();
  for (const auto& s : servers) stored.push_back(s.to_json());
  facilities_.config.update([&](AppConfig& c) { c.mcp_servers = stored; });
  parts_.tools.retain_only(seen);
  save_tools();
  facilities_.audit.log("mcp_config_saved", json{{"count", servers.size()}});
}

mcp::DiscoveryResult McpService::discover(const mcp::ServerEntry& server) {
  check_server_id(server.id);
  auto started = std::chrono::steady_clock::now();
  // The provider is handed on as a raw pointer, so this owner must stay alive until the request
  // returns. It is null for servers without a usable stored sign-in.
  auto auth = server_auth(server);
  mcp::DiscoveryResult result = mcp::discover_tools(server, mcp::DEFAULT_TIMEOUT, auth.get(), parts_.keeper.get());
  auto ms = std::llround(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  drop_dead_auth(server, result.needs_auth && !result.insufficient_scope);
  json fields{{"id", server.id},
              {"transport", server.transport},
              {"ok", result.ok},
              {"needs_auth", result.needs_auth},
              {"tools", result.tools.size()},
              {"error", result.ok ? json() : json(result.error)},
              {"ms", ms}};
  facilities_.diag.log("mcp_discover", result.ok ? "info" : "warn", fields);
  if (!server.id.empty()) {
    // A failure stores an empty list instead of skipping the write, so tools from an earlier
    // discovery do not linger for a server that no longer answers. An id-less server has no key to
    // store under.
    parts_.tools.set_tools(server.id, result.ok ? result.tools : std::vector<mcp::ToolMeta>{});
    save_tools();
  }
  facilities_.audit.log(
      "mcp_discover",
      json{{"id", server.id}, {"ok", result.ok}, {"needs_auth", result.needs_auth}, {"tools", result.tools.size()}});
  return result;
}

json McpService::start_sign_in(const mcp::ServerEntry& server) {
  check_server_id(server.id);
  // The port is needed before the flow starts, because the browser must be sent back to this
  // backend.
  auto redirect = redirect_uri();
  if (!redirect)
    return json{
        {"ok", false},
        {"error", "backend port unknown — OAuth sign-in needs the app to be started normally (not under tests)"}};
  json result = parts_.sign_ins->start(server, *redirect);
  bool ok = result.value("ok", false);
  facilities_.audit.log("mcp_auth_start", json{{"id", server.id}, {"ok", ok}});
  facilities_.diag.log("mcp_auth_start", ok ? "info" : "warn",
                       json{{"id", server.id}, {"ok", ok}, {"error", result.value("error", json())}});
  return result;
}

json McpService::sign_in_status(const std::string& id) {
  check_server_id(id);
  json status = parts_.sign_ins->status(id);
  // Each poll that finds the flow finished stores the tools again, so repeating the call is
  // harmless to the cache. Entries that do not parse as a tool are left out.
  if (status["status"] == "ok" && !id.empty()) {
    std::vector<mcp::ToolMeta> tools;
    for (const auto& t : status["tools"])
      if (auto meta = mcp::ToolMeta::from_json(t)) tools.push_back(std::move(*meta));
    parts_.tools.set_tools(id, std::move(tools));
    save_tools();
  }
  // Read from the secret store and not from the flow, so tokens stored by an earlier sign-in count
  // even when no flow is under way.
  status["authenticated"] = facilities_.secrets->has_tokens(id);
  return status;
}

void McpService::sign_out(const mcp::ServerEntry& server) {
  check_server_id(server.id);
  parts_.sign_ins->logout(server.id);
  if (!server.id.empty()) {
    parts_.tools.set_tools(server.id, {});
    save_tools();
  }
  facilities_.audit.log("mcp_auth_logout", json{{"id", server.id}});
}

SignInPage McpService::finish_sign_in(const std::string& state, const std::string& code, const std::string& error,
                                      const std::optional<std::string>& iss) {
  // An empty error text means the browser brought none, and the flow manager is told so with
  // nullopt.
  auto outcome = parts_.sign_ins->deliver_callback(
      state, code, error.empty() ? std::nullopt : std::optional<std::string>(error), iss);
  using Kind = mcp_auth::CallbackOutcome::Kind;
  facilities_.audit.log("mcp_oauth_callback", json{{"ok", outcome.kind == Kind::complete}});
  switch (outcome.kind) {
    case Kind::complete:
      return {200, "Authorization complete", "You can close this tab and return to the app."};
    case Kind::expired:
      return {400, "Authorization link expired", "Start the sign-in again from the app."};
    default:
      return {400, "Authorization failed", outcome.error};
  }
}

json McpService::search_registry(const std::string& query, std::int64_t limit) {
  json result = mcp::search_registry({.query = query, .limit = limit, .base_url = mcp::registry_base_url()});
  if (!result["ok"].get<bool>()) facilities_.diag.warn("mcp_registry_failed", json{{"error", result["error"]}});
  facilities_.audit.log("mcp_registry_search",
                        json{{"query", query}, {"ok", result["ok"]}, {"results", result["servers"].size()}});
  return result;
}

std::vector<std::string> McpService::tool_names() const {
  return parts_.tools.available_tool_names(servers());
}

// Without a total the default timeout applies; with one, the other function bounds the whole call.
// The sign-in is built anew for each call, so tokens stored or removed since the last call take
// effect at once.
mcp::CallResult McpService::call_tool(const mcp::ServerEntry& server, const std::string& tool, const json& arguments,
                                      std::optional<std::chrono::milliseconds> total) {
  std::unique_ptr<mcp::AuthProvider> auth = server_auth(server);
  mcp::CallResult result =
      total ? mcp::call_tool_within(server, tool, arguments, *total, auth.get(), parts_.keeper.get())
            : mcp::call_tool(server, tool, arguments, mcp::DEFAULT_TIMEOUT, auth.get(), parts_.keeper.get());
  // Too narrow a grant still serves the other tools: only a new sign-in widens it.
  drop_dead_auth(server, result.needs_auth && !result.insufficient_scope);
  return result;
}

std::unique_ptr<mcp::AuthProvider> McpService::server_auth(const mcp::ServerEntry& server) const {
  // The transport is compared without regard to case, so "HTTP" counts too.
  if (ascii_lower(server.transport) != "http") return nullptr;
  if (!facilities_.secrets->has_tokens(server.id)) return nullptr;
  // Building the sign-in takes a redirect even when the port is unset, so a portless one fills in;
  // start_sign_in refuses in that state.
  std::string redirect = redirect_uri().value_or("http://127.0.0.1/mcp/oauth/callback");
  return mcp_auth::build_auth(server, *facilities_.secrets, redirect);
}

void McpService::drop_dead_auth(const mcp::ServerEntry& server, bool needs_auth) {
  // The last test keeps the log quiet: once the tokens are gone, later failures of the same server
  // return here without another entry.
  if (server.id.empty() || !needs_auth || !facilities_.secrets->has_tokens(server.id)) return;
  facilities_.secrets->remove(server.id);
  facilities_.diag.warn("mcp_auth_invalidated", json{{"id", server.id}});
  facilities_.audit.log("mcp_auth_invalidated", json{{"id", server.id}});
}

std::optional<std::string> McpService::redirect_uri() const {
  // Loaded at each use and never remembered, so a port chosen after construction is seen. Zero and
  // below count as unset.
  int port = parts_.public_port.load();
  if (port <= 0) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(port) + "/mcp/oauth/callback";
}

// Every method that changes the cache must end here, or the change lives only in memory. The hook
// runs after the write, on the caller's thread.
void McpService::save_tools() {
  parts_.tools.save(facilities_.config_dir / mcp::TOOLS_CACHE_FILE);
  if (parts_.after_tools_saved) parts_.after_tools_saved();
}

}  // namespace brelvo
