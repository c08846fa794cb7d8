// The Microsoft sign-in of the process: the one flow built from `provider_auth.msgraph`, its
// loopback redirect URI and the open route the browser lands on after signing in.
#include "server/app.h"

namespace brelvo {

// Puts a flow built from the current settings into the shared slot. A setting that is missing or
// not a string reads as empty. Without a client id the slot is set to null, which the hooks below
// report as not configured.
void rebuild_graph_auth(AppState& state) {
  json settings = state.config->read([](const AppConfig& c) { return c.provider_auth; });
  json ms = settings.is_object() && settings.contains("msgraph") && settings["msgraph"].is_object()
                ? settings["msgraph"]
                : json::object();
  auto text = [&](const char* key) {
    auto it = ms.find(key);
    return it != ms.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::shared_ptr<GraphAuthFlow> flow;
  if (!text("client_id").empty()) {
    GraphOAuthConfig config;
    config.client_id = text("client_id");
    if (!text("tenant").empty()) config.tenant = text("tenant");
    // Entries that are not strings are dropped. If none is left, as with [5], the scopes that
    // GraphOAuthConfig starts with stay in force.
    if (auto it = ms.find("scopes"); it != ms.end() && it->is_array() && !it->empty()) {
      std::vector<std::string> scopes;
      for (const auto& s : *it)
        if (s.is_string()) scopes.push_back(s.get<std::string>());
      if (!scopes.empty()) config.scopes = std::move(scopes);
    }
    // The MCP sign-in's secret store: one store for every token of the process.
    flow = std::make_shared<GraphAuthFlow>(std::move(config), state.secrets, TokenPoster{}, state.clock);
  }
  state.graph_auth->set(std::move(flow));
}

// The path must stay equal to the route registered in register_graph_routes, because the browser
// is sent back to it. Until main has set the port (0 or less here) there is no URI, and a sign-in
// cannot begin.
std::optional<std::string> graph_redirect_uri(const AppState& state) {
  int port = state.public_port.load();
  if (port <= 0) return std::nullopt;
  return "http://localhost:" + std::to_string(port) + "/graph/oauth/callback";
}

// The hooks keep a pointer to the state, so it must outlive them. They look into the slot at call
// time, so a rebuild takes effect without making new hooks.
GraphSignInHooks graph_sign_in_hooks(AppState& state) {
  AppState* st = &state;
  GraphSignInHooks hooks;
  hooks.configured = [st] { return st->graph_auth->get() != nullptr; };
  hooks.has_tokens = [st](const std::string& instance_id) {
    // Fetched once, so the null test and the call concern the same flow even if a rebuild swaps
    // the slot in between.
    auto flow = st->graph_auth->get();
    return flow && flow->has_tokens(instance_id);
  };
  hooks.begin = [st](const std::string& instance_id) {
    auto redirect = graph_redirect_uri(*st);
    if (!redirect) return json{{"ok", false}, {"error", "the backend is not serving yet"}};
    return st->graph_auth->start(instance_id, *redirect);
  };
  hooks.rebuild = [st] { rebuild_graph_auth(*st); };
  return hooks;
}

void register_graph_routes(App& app) {
  AppState& st = app.state;
  app.router.get(
      "/graph/oauth/callback",
      [&st](const Request& req) {
        std::string error = req.query_value("error").value_or("");
        std::string code = req.query_value("code").value_or("");
        // Starts as a failure, so a return that finds no flow in the slot ends on the 400 page
        // with the general advice.
        json outcome = json{{"ok", false}};
        if (auto flow = st.graph_auth->get())
          outcome = flow->handle_callback(req.query_value("state").value_or(""), code,
                                          error.empty() ? std::nullopt : std::optional<std::string>(error));
        bool ok = outcome.value("ok", false);
        // The audit trail gets the result alone; the code, the state value and the error text stay
        // out of it.
        st.audit->log("graph_oauth_callback", json{{"ok", ok}});
        if (ok) return oauth_result_page(200, "Signed in", "You can close this tab and return to the app.");
        std::string message = outcome.contains("error") && outcome["error"].is_string()
                                  ? outcome["error"].get<std::string>()
                                  : std::string();
        return oauth_result_page(400, "Sign-in didn't complete",
                                 message.empty() ? "Start the sign-in again from the app." : message);
      },
      /*guarded=*/false);
}

}  // namespace brelvo
