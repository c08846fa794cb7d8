#include "common/text.h"
#include "mcp_client/registry.h"
#include "server/app.h"
#include "store/column_cipher.h"

#include <chrono>
#include <cmath>
#include <set>

namespace brelvo {
namespace {

// Server ids name secret-store entries: an id that names another secret would read, overwrite or
// delete it.
void check_server_id(const std::string& id) {
  if (TokenStore::is_reserved_name(id) || id == KEY_SECRET_NAME)
    throw HttpError(400, "server id '" + id + "' is reserved; choose another id");
}

std::map<std::string, std::string> text_map(FieldsReader& r, const std::string& name) {
  std::map<std::string, std::string> out;
  auto obj = r.optional_object(name);
  if (!obj) return out;
  for (const auto& [k, v] : obj->items()) {
    if (!v.is_string()) {
      r.add_problem(name, "Input should be a dictionary of strings", "string_type");
      continue;
    }
    out[k] = v.get<std::string>();
  }
  return out;
}

// One `McpServerIn`; problems are collected in `r`.
mcp::ServerEntry read_server(FieldsReader& r) {
  mcp::ServerEntry s;
  s.name = r.required_string("name");
  s.id = r.string_or("id", "");
  s.transport = r.string_or("transport", "stdio");
  s.command = r.optional_string("command");
  s.args = r.optional_string_list("args").value_or(std::vector<std::string>{});
  s.env = text_map(r, "env");
  s.url = r.optional_string("url");
  s.headers = text_map(r, "headers");
  s.enabled = r.bool_or("enabled", true);
  return s;
}

mcp::ServerEntry server_body(const Request& req) {
  auto body = FieldsReader::body(req);
  mcp::ServerEntry s = read_server(body);
  body.finish();
  check_server_id(s.id);
  return s;
}

std::string derived_id(const std::string& name) {
  std::string id = trim(unicode_lower(name.empty() ? "server" : name));
  for (char& c : id)
    if (c == ' ' || c == '\t') c = '-';
  return id.empty() ? "server" : id;
}

json tools_json(const std::vector<mcp::ToolMeta>& tools) {
  json out = json::array();
  for (const auto& t : tools) out.push_back(t.to_json());
  return out;
}

std::vector<mcp::ServerEntry> configured_servers(const AppState& st) {
  return mcp::server_entries(st.config->read([](const AppConfig& c) { return c.mcp_servers; }));
}

}  // namespace

void register_mcp_routes(App& app) {
  AppState& st = app.state;

  app.router.get("/config/mcp", [&st](const Request&) {
    auto servers = st.config->read([](const AppConfig& c) { return c.mcp_servers; });
    json tools = json::object();
    for (const auto& [id, list] : st.mcp_tools->snapshot()) tools[id] = tools_json(list);
    json authenticated = json::object();
    for (const auto& s : mcp::server_entries(servers))
      if (!s.id.empty()) authenticated[s.id] = st.secrets->has_tokens(s.id);
    // Where the tokens of a new sign-in would go now.
    return Response::json_body(json{{"servers", servers.is_array() ? servers : json::array()},
                                    {"tools", tools},
                                    {"authenticated", authenticated},
                                    {"token_backend", st.secrets->place_of("").where}});
  });

  app.router.put("/config/mcp", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    auto list = body.optional_array("servers");
    if (!list && body.problems().empty()) body.add_problem("servers", "Field required", "missing");
    json problems = body.problems();
    std::vector<mcp::ServerEntry> servers;
    if (list) {
      for (size_t i = 0; i < list->size(); ++i) {
        const json& item = (*list)[i];
        FieldsReader r(item.is_object() ? item : json::object(), json::array({"body", "servers", i}));
        if (!item.is_object()) r.add_problem("", "Input should be a valid dictionary or object", "model_type");
        servers.push_back(read_server(r));
        for (const auto& p : r.problems()) problems.push_back(p);
      }
    }
    if (!problems.empty()) throw ValidationError(problems);
    std::set<std::string> seen;
    for (auto& s : servers) {
      if (s.id.empty()) s.id = derived_id(s.name);
      check_server_id(s.id);
      // The id keys the tool cache and the sign-in: a second server under it would get the
      // first one's tools and calls.
      if (!seen.insert(s.id).second) throw HttpError(400, duplicate_server_id_text(s.id));
    }
    json stored = json::array();
    std::set<std::string> ids;
    for (const auto& s : servers) {
      stored.push_back(s.to_json());
      ids.insert(s.id);
    }
    st.config->update([&](AppConfig& c) { c.mcp_servers = stored; });
    st.mcp_tools->retain_only(ids);
    save_mcp_tools(st);
    st.audit->log("mcp_config_saved", json{{"count", servers.size()}});
    return Response::json_body(json{{"ok", true}});
  });

  app.router.post("/config/mcp/discover", [&st](const Request& req) {
    mcp::ServerEntry server = server_body(req);
    auto started = std::chrono::steady_clock::now();
    auto auth = server_auth(st, server);
    mcp::DiscoveryResult result = mcp::discover_tools(server, mcp::DEFAULT_TIMEOUT, auth.get(), st.server_keeper.get());
    auto ms =
        std::llround(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    drop_dead_auth(st, server, result.needs_auth && !result.insufficient_scope);
    json fields{{"id", server.id},
                {"transport", server.transport},
                {"ok", result.ok},
                {"needs_auth", result.needs_auth},
                {"tools", result.tools.size()},
                {"error", result.ok ? json() : json(result.error)},
                {"ms", ms}};
    st.diag->log("mcp_discover", result.ok ? "info" : "warn", fields);
    if (!server.id.empty()) {
      st.mcp_tools->set_tools(server.id, result.ok ? result.tools : std::vector<mcp::ToolMeta>{});
      save_mcp_tools(st);
    }
    st.audit->log(
        "mcp_discover",
        json{{"id", server.id}, {"ok", result.ok}, {"needs_auth", result.needs_auth}, {"tools", result.tools.size()}});
    return Response::json_body(result.to_json());
  });

  app.router.post("/config/mcp/auth/start", [&st](const Request& req) {
    mcp::ServerEntry server = server_body(req);
    auto redirect = oauth_redirect_uri(st);
    if (!redirect)
      return Response::json_body(json{
          {"ok", false},
          {"error", "backend port unknown — OAuth sign-in needs the app to be started normally (not under tests)"}});
    json result = st.mcp_auth->start(server, *redirect);
    bool ok = result.value("ok", false);
    st.audit->log("mcp_auth_start", json{{"id", server.id}, {"ok", ok}});
    st.diag->log("mcp_auth_start", ok ? "info" : "warn",
                 json{{"id", server.id}, {"ok", ok}, {"error", result.value("error", json())}});
    return Response::json_body(result);
  });

  app.router.get("/config/mcp/auth/status", [&st](const Request& req) {
    std::string id = req.query_value("id").value_or("");
    check_server_id(id);
    json status = st.mcp_auth->status(id);
    if (status["status"] == "ok" && !id.empty()) {
      std::vector<mcp::ToolMeta> tools;
      for (const auto& t : status["tools"])
        if (auto meta = mcp::ToolMeta::from_json(t)) tools.push_back(std::move(*meta));
      st.mcp_tools->set_tools(id, std::move(tools));
      save_mcp_tools(st);
    }
    status["authenticated"] = st.secrets->has_tokens(id);
    return Response::json_body(status);
  });

  app.router.post("/config/mcp/auth/logout", [&st](const Request& req) {
    mcp::ServerEntry server = server_body(req);
    st.mcp_auth->logout(server.id);
    if (!server.id.empty()) {
      st.mcp_tools->set_tools(server.id, {});
      save_mcp_tools(st);
    }
    st.audit->log("mcp_auth_logout", json{{"id", server.id}});
    return Response::json_body(json{{"ok", true}});
  });

  // Open: the user's browser, not the interface, lands here after the sign-in page.
  app.router.get(
      "/mcp/oauth/callback",
      [&st](const Request& req) {
        std::string error = req.query_value("error").value_or("");
        auto outcome = st.mcp_auth->deliver_callback(
            req.query_value("state").value_or(""), req.query_value("code").value_or(""),
            error.empty() ? std::nullopt : std::optional<std::string>(error), req.query_value("iss"));
        using Kind = mcp_auth::CallbackOutcome::Kind;
        st.audit->log("mcp_oauth_callback", json{{"ok", outcome.kind == Kind::complete}});
        switch (outcome.kind) {
          case Kind::complete:
            return oauth_result_page(200, "Authorization complete", "You can close this tab and return to the app.");
          case Kind::expired:
            return oauth_result_page(400, "Authorization link expired", "Start the sign-in again from the app.");
          default:
            return oauth_result_page(400, "Authorization failed", outcome.error);
        }
      },
      /*guarded=*/false);

  app.router.get("/mcp/registry", [&st](const Request& req) {
    auto query = FieldsReader::query(req);
    std::string search = query.string_or("search", "");
    std::int64_t limit = query.int_or("limit", mcp::REGISTRY_DEFAULT_LIMIT);
    query.finish();
    json result = mcp::search_registry({.query = search, .limit = limit, .base_url = mcp::registry_base_url()});
    if (!result["ok"].get<bool>()) st.diag->warn("mcp_registry_failed", json{{"error", result["error"]}});
    st.audit->log("mcp_registry_search",
                  json{{"query", search}, {"ok", result["ok"]}, {"results", result["servers"].size()}});
    return Response::json_body(result);
  });

  app.router.get("/tools", [&st](const Request&) {
    return Response::json_body(json{{"tools", st.mcp_tools->available_tool_names(configured_servers(st))}});
  });
}

}  // namespace brelvo
