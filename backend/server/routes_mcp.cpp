/*
 * Serves the MCP server settings, tool discovery, the sign-in flow and the registry search by
 * handing checked input to McpService. A server arrives either alone, through server_body, or in
 * the list of a save, through servers_body; both use read_server, so the fields and defaults are
 * the same. Problems are collected while reading and thrown together before the service is called.
 * The sign-in callback answers with a page instead of JSON, because a browser opens it.
 */
#include "server/http.h"
#include "services/mcp_service.h"

namespace brelvo {
namespace {

// Reads an object of strings; an absent field gives an empty map. For {"A": "x", "B": 1} the
// result holds only A and the reader gains one problem, so the map may be used only after the
// caller has checked the reader's problems.
std::map<std::string, std::string> text_map(FieldsReader& r, const std::string& name) {
  std::map<std::string, std::string> out;
  auto obj = r.optional_object(name);
  if (!obj) return out;
  for (const auto& [k, v] : obj->items()) {
    if (!v.is_string()) {
      r.add_problem(name, "Input should be a dictionary of strings", "string_type");
      // Carries on so that further bad values are reported in the same answer.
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
  // A missing id becomes an empty string and is not a problem here.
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

// A server body; the id is checked by the service.
mcp::ServerEntry server_body(const Request& req) {
  auto body = FieldsReader::body(req);
  mcp::ServerEntry s = read_server(body);
  body.finish();
  return s;
}

json tools_json(const std::vector<mcp::ToolMeta>& tools) {
  // Starts as an array so that a server without tools yields [] and not null.
  json out = json::array();
  for (const auto& t : tools) out.push_back(t.to_json());
  return out;
}

Response mcp_settings(McpService& svc, const Request&) {
  McpSettings settings = svc.settings();
  // Both maps start as objects, so with no servers the client still receives {} for each and can
  // look up ids without a null check.
  json tools = json::object();
  for (const auto& [id, list] : settings.tools) tools[id] = tools_json(list);
  json authenticated = json::object();
  for (const auto& [id, has] : settings.authenticated) authenticated[id] = has;
  return Response::json_body(json{{"servers", settings.servers},
                                  {"tools", tools},
                                  {"authenticated", authenticated},
                                  {"token_backend", settings.token_backend}});
}

// The `servers` list of a save, each entry read as one server; problems of all of them together.
std::vector<mcp::ServerEntry> servers_body(const Request& req) {
  auto body = FieldsReader::body(req);
  auto list = body.optional_array("servers");
  // Added only when the reader has noted nothing yet; a `servers` field of the wrong type would
  // otherwise be reported as missing too.
  if (!list && body.problems().empty()) body.add_problem("servers", "Field required", "missing");
  // Copies the body's problems first; those of the entries are appended to this list, which
  // replaces a call to body.finish().
  json problems = body.problems();
  std::vector<mcp::ServerEntry> servers;
  for (size_t i = 0; list && i < list->size(); ++i) {
    const json& item = (*list)[i];
    // The index becomes part of the location, so a fault in the second entry is reported under
    // body, servers, 1. An item that is not an object is read as an empty one, which keeps the
    // loop going but also yields the problem of the missing name.
    FieldsReader r(item.is_object() ? item : json::object(), json::array({"body", "servers", i}));
    if (!item.is_object()) r.add_problem("", "Input should be a valid dictionary or object", "model_type");
    servers.push_back(read_server(r));
    for (const auto& p : r.problems()) problems.push_back(p);
  }
  // Thrown after the loop, so one answer covers all entries and a partly valid list never reaches
  // save_servers. An empty list has no problems and is returned as it is.
  if (!problems.empty()) throw ValidationError(problems);
  return servers;
}

Response save_mcp_settings(McpService& svc, const Request& req) {
  svc.save_servers(servers_body(req));
  return Response::json_body(json{{"ok", true}});
}

Response discover(McpService& svc, const Request& req) {
  return Response::json_body(svc.discover(server_body(req)).to_json());
}

Response start_sign_in(McpService& svc, const Request& req) {
  return Response::json_body(svc.start_sign_in(server_body(req)));
}

Response sign_in_status(McpService& svc, const Request& req) {
  return Response::json_body(svc.sign_in_status(req.query_value("id").value_or("")));
}

Response sign_out(McpService& svc, const Request& req) {
  svc.sign_out(server_body(req));
  return Response::json_body(json{{"ok", true}});
}

Response sign_in_callback(McpService& svc, const Request& req) {
  // Missing state, code and error become empty strings, while iss stays an optional, so the
  // service can tell an absent issuer from an empty one.
  SignInPage page = svc.finish_sign_in(req.query_value("state").value_or(""), req.query_value("code").value_or(""),
                                       req.query_value("error").value_or(""), req.query_value("iss"));
  return sign_in_result_page(page.status, page.title, page.message);
}

Response search_registry(McpService& svc, const Request& req) {
  auto query = FieldsReader::query(req);
  std::string search = query.string_or("search", "");
  // Only the type is checked here; the number goes to the service without a range check.
  std::int64_t limit = query.int_or("limit", mcp::REGISTRY_DEFAULT_LIMIT);
  query.finish();
  return Response::json_body(svc.search_registry(search, limit));
}

Response tool_names(McpService& svc, const Request&) {
  return Response::json_body(json{{"tools", svc.tool_names()}});
}

}  // namespace

void register_mcp_routes(Router& router, McpService& svc) {
  add_routes(router, svc,
             {
                 {"GET", "/config/mcp", mcp_settings},
                 {"PUT", "/config/mcp", save_mcp_settings},
                 {"POST", "/config/mcp/discover", discover},
                 {"POST", "/config/mcp/auth/start", start_sign_in},
                 {"GET", "/config/mcp/auth/status", sign_in_status},
                 {"POST", "/config/mcp/auth/logout", sign_out},
                 // Open: the user's browser, not the interface, lands here after the sign-in page.
                 {"GET", "/mcp/oauth/callback", sign_in_callback, /*guarded=*/false},
                 {"GET", "/mcp/registry", search_registry},
                 {"GET", "/tools", tool_names},
             });
}

}  // namespace brelvo
