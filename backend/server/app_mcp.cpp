// The application's MCP helpers shared by the server routes and the task execution routes:
// saving the tool cache, the stored sign-in of a server and the forgetting of rejected ones.
#include "common/text.h"
#include "server/app.h"

#include <set>

namespace brelvo {
namespace {

std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : utf8_sanitize(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string duplicate_server_id_text(const std::string& id) {
  return "two MCP servers share the id '" + id + "'; rename one of them";
}

std::vector<std::string> duplicate_server_ids(const std::vector<mcp::ServerEntry>& servers) {
  std::set<std::string> seen, reported;
  std::vector<std::string> out;
  for (const auto& s : servers)
    if (!seen.insert(s.id).second && reported.insert(s.id).second) out.push_back(s.id);
  return out;
}

void save_mcp_tools(AppState& state) {
  state.mcp_tools->save(state.mcp_tools_path());
  if (state.prune_field_option_decisions) state.prune_field_option_decisions();
}

std::optional<std::string> oauth_redirect_uri(const AppState& state) {
  int port = state.public_port.load();
  if (port <= 0) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(port) + "/mcp/oauth/callback";
}

std::unique_ptr<mcp::AuthProvider> server_auth(const AppState& state, const mcp::ServerEntry& server) {
  if (ascii_lower(server.transport) != "http") return nullptr;
  if (!state.secrets->has_tokens(server.id)) return nullptr;
  std::string redirect = oauth_redirect_uri(state).value_or("http://127.0.0.1/mcp/oauth/callback");
  return mcp_auth::build_auth(server, *state.secrets, redirect);
}

void drop_dead_auth(AppState& state, const mcp::ServerEntry& server, bool needs_auth) {
  if (server.id.empty() || !needs_auth || !state.secrets->has_tokens(server.id)) return;
  state.secrets->remove(server.id);
  state.diag->warn("mcp_auth_invalidated", json{{"id", server.id}});
  state.audit->log("mcp_auth_invalidated", json{{"id", server.id}});
}

Response oauth_result_page(int status, const std::string& title, const std::string& message) {
  std::string t = html_escape(title);
  std::string page = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + t +
                     "</title></head>\n<body style=\"margin:0;min-height:100vh;display:flex;align-items:center;"
                     "justify-content:center;font-family:system-ui,sans-serif;background:#16181d;color:#e8e9ec\">\n"
                     "<div style=\"text-align:center\"><h1>" +
                     t + "</h1><p>" + html_escape(message) + "</p></div>\n</body></html>\n";
  Response res;
  res.status = status;
  res.body = std::move(page);
  res.content_type = "text/html; charset=utf-8";
  return res;
}

}  // namespace brelvo
