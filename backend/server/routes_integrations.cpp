#include "common/ids.h"
#include "common/text.h"
#include "secrets/token_store.h"
#include "server/app.h"
#include "server/integrations.h"

#include <algorithm>

namespace brelvo {
namespace {

const char* const NOT_CONFIGURED = "Microsoft app not configured — set a client id in Integrations settings";

std::string unknown_provider(const std::string& provider) {
  return "unknown provider '" + provider + "'";
}

ConnectorInstance stored_instance(AppState& st, const std::string& id) {
  auto instance = st.connector_store->get_instance(id);
  if (!instance) throw HttpError(404, "no such connector instance");
  return *instance;
}

std::unique_ptr<Connector> build_connector(AppState& st, const ConnectorInstance& instance) {
  if (!st.connectors->get(instance.provider)) throw HttpError(400, unknown_provider(instance.provider));
  return st.connectors->create(instance);
}

// An id that no path segment could carry back, or that would be unreadable in a log line.
void check_instance_id(const std::string& id) {
  if (id.find('/') != std::string::npos) throw HttpError(400, "instance_id must not contain '/'");
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7f) throw HttpError(400, "instance_id must not contain control characters");
}

// Runs the instances in order on the "manual-sync" thread; a failure of one is logged and the
// next one runs. Nothing new starts once the backend is stopping.
void start_manual_sync(AppState& st, std::vector<std::string> ids) {
  st.integration_threads->start("manual-sync", [&st, ids = std::move(ids)](const std::atomic<bool>& stopping) {
    for (const auto& id : ids) {
      if (stopping) return;
      try {
        st.sync_engine->run_instance(id);
      } catch (const std::exception& e) {
        st.diag->warn("manual_sync_failed", json{{"id", id}, {"error", e.what()}});
      }
    }
  });
}

json graph_grant(AppState& st, const std::string& id) {
  const GraphSignInHooks& g = st.graph_sign_in;
  auto refuse = [](const std::string& detail) {
    return json{{"ok", false}, {"needs_user_action", true}, {"detail", detail}};
  };
  if (!g.configured || !g.configured()) return refuse(NOT_CONFIGURED);
  if (g.has_tokens && g.has_tokens(id))
    return json{{"ok", true}, {"detail", "signed in"}, {"needs_user_action", false}};
  if (st.public_port == 0) return refuse("backend port unknown — start the app normally to sign in");
  json started;
  try {
    started = g.begin ? g.begin(id) : json::object();
  } catch (const std::exception& e) {
    started = json{{"ok", false}, {"error", e.what()}};
  }
  if (!started.is_object() || started.value("ok", false) != true || !started.contains("authorize_url")) {
    std::string error = started.is_object() ? started.value("error", "") : "";
    return refuse(error.empty() ? "could not start sign-in" : error);
  }
  st.audit->log("graph_auth_start", json{{"id", id}});
  json out = refuse("sign-in required");
  out["authorize_url"] = started["authorize_url"];
  return out;
}

// Asks for access on a thread of its own (the operating system may show its prompts and wait),
// then syncs the instance once when access was granted.
json local_grant(AppState& st, const ConnectorInstance& instance) {
  build_connector(st, instance);
  std::string id = instance.instance_id;
  st.integration_threads->start("grant-" + id, [&st, id](const std::atomic<bool>& stopping) {
    try {
      auto current = st.connector_store->get_instance(id);
      if (!current) return;
      auto connector = st.connectors->create(*current);
      AuthResult result = connector->auth();
      if (result.ok && !stopping) st.sync_engine->run_instance(id);
    } catch (const std::exception& e) {
      st.diag->warn("integration_grant_failed", json{{"id", id}, {"error", e.what()}});
    }
  });
  st.audit->log("integration_grant_start", json{{"id", id}});
  return json{{"ok", false},
              {"needs_user_action", true},
              {"detail", "Approve the macOS Calendar and Mail prompts to connect."}};
}

// The instance's stored Microsoft tokens go with it: a new instance of the same id must not
// sign in as the old account.
void forget_graph_tokens(AppState& st, const std::string& id) {
  if (!st.secrets->remove(std::string(GRAPH_TOKEN_PREFIX) + id))
    st.diag->warn("graph_token_delete_failed", json{{"id", id}, {"backend", st.secrets->backend()}});
}

}  // namespace

void register_integration_routes(App& app) {
  AppState& st = app.state;
  if (!st.integration_threads) st.integration_threads = std::make_unique<ThreadSet>();
  ThreadSet* threads = st.integration_threads.get();
  app.shutdown_steps.push_back([threads] { threads->request_stop(); });

  app.router.post("/sync", [&st](const Request&) {
    std::vector<std::string> ids;
    for (const auto& instance : st.connector_store->list_instances()) ids.push_back(instance.instance_id);
    std::size_t count = ids.size();
    if (!ids.empty()) start_manual_sync(st, std::move(ids));
    return Response::json_body(json{{"started", true}, {"count", count}});
  });

  app.router.post("/sync/{instance_id}", [&st](const Request& req) {
    std::string id = stored_instance(st, req.param("instance_id")).instance_id;
    start_manual_sync(st, {id});
    return Response::json_body(json{{"started", true}});
  });

  app.router.get("/config/provider-auth", [&st](const Request&) {
    json map = st.config->read([](const AppConfig& c) { return c.provider_auth; });
    return Response::json_body(json{{"provider_auth", map.is_object() ? map : json::object()}});
  });

  app.router.put("/config/provider-auth", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    std::string provider = body.string_or("provider", "msgraph");
    std::string client_id = trim(body.string_or("client_id", ""));
    std::string tenant = body.string_or("tenant", "common");
    auto scopes = body.optional_string_list("scopes");
    body.finish();
    json entry{{"client_id", client_id}, {"tenant", trim(tenant.empty() ? std::string("common") : tenant)}};
    if (scopes && !scopes->empty()) entry["scopes"] = *scopes;
    json saved;
    st.config->update([&](AppConfig& c) {
      json map = c.provider_auth.is_object() ? c.provider_auth : json::object();
      map[provider] = entry;  // whole: scopes not sent again are dropped
      c.provider_auth = map;
      saved = map;
    });
    if (st.graph_sign_in.rebuild) st.graph_sign_in.rebuild();
    st.audit->log("provider_auth_set", json{{"provider", provider}, {"configured", !client_id.empty()}});
    return Response::json_body(json{{"ok", true}, {"provider_auth", saved}});
  });

  app.router.get("/integrations/providers", [&st](const Request&) {
    json out = json::array();
    for (const auto& provider : st.connectors->providers()) {
      auto type = st.connectors->get(provider);
      if (!type || !type->info.user_selectable) continue;
      json caps = json::array();
      for (auto c : type->info.capabilities) caps.push_back(std::string(capability_value(c)));
      out.push_back(json{{"provider", provider},
                         {"label", type->info.label.empty() ? provider : type->info.label},
                         {"capabilities", caps}});
    }
    return Response::json_body(json{{"providers", out}});
  });

  app.router.get("/integrations", [&st](const Request&) {
    json out = json::array();
    for (const auto& instance : st.connector_store->list_instances()) out.push_back(integration_object(st, instance));
    return Response::json_body(json{{"integrations", out}});
  });
}

void register_integration_instance_routes(App& app) {
  AppState& st = app.state;
  // Two creates of one id must not both pass the existence check.
  auto create_lock = std::make_shared<std::mutex>();

  app.router.get("/integrations/items", [&st](const Request& req) {
    auto query = FieldsReader::query(req);
    FeedQuery q;
    q.instance_id = query.optional_string("instance_id");
    q.capability = query.optional_string("capability");
    q.limit = query.int_or("limit", 50);
    query.finish();
    return Response::json_body(json{{"items", feed_items(st, q)}});
  });

  app.router.post("/integrations", [&st, create_lock](const Request& req) {
    auto body = FieldsReader::body(req);
    ConnectorInstance instance;
    instance.provider = body.required_string("provider");
    instance.display_name = body.string_or("display_name", "");
    instance.capabilities = body.optional_string_list("capabilities").value_or(std::vector<std::string>{});
    instance.sync_interval_min = body.int_or("sync_interval_min", 10);
    instance.config = body.optional_object("config").value_or(json::object());
    auto given_id = body.optional_string("instance_id");
    body.finish();
    if (!st.connectors->get(instance.provider)) throw HttpError(400, unknown_provider(instance.provider));
    instance.instance_id = given_id && !given_id->empty() ? *given_id : instance.provider + "-" + random_hex(4);
    check_instance_id(instance.instance_id);
    ConnectorInstance stored;
    {
      std::lock_guard lock(*create_lock);
      if (st.connector_store->get_instance(instance.instance_id)) throw HttpError(409, "instance_id already exists");
      stored = st.connector_store->upsert_instance(instance);
    }
    st.audit->log("integration_added", json{{"id", stored.instance_id}, {"provider", stored.provider}});
    return Response::json_body(integration_object(st, stored));
  });

  app.router.get("/integrations/{instance_id}", [&st](const Request& req) {
    return Response::json_body(integration_object(st, stored_instance(st, req.param("instance_id"))));
  });

  app.router.patch("/integrations/{instance_id}", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    auto display_name = body.optional_string("display_name");
    auto capabilities = body.optional_string_list("capabilities");
    auto interval = body.optional_int("sync_interval_min");
    auto config = body.optional_object("config");
    body.finish();
    ConnectorInstance instance = stored_instance(st, req.param("instance_id"));
    if (display_name) instance.display_name = *display_name;
    if (capabilities) instance.capabilities = *capabilities;
    if (interval) instance.sync_interval_min = *interval;
    if (config) instance.config = *config;
    return Response::json_body(integration_object(st, st.connector_store->upsert_instance(instance)));
  });

  app.router.del("/integrations/{instance_id}", [&st](const Request& req) {
    const std::string& id = req.param("instance_id");
    if (int runs = st.sync_engine->running_runs(id))
      st.diag->info("integration_remove_waits", json{{"id", id}, {"runs", runs}});
    // A sync run of the instance ends first, so that nothing it stores or signs in with is left.
    bool existed = false;
    st.sync_engine->remove_instance(id, [&] {
      existed = st.connector_store->delete_instance(id);
      if (existed) forget_graph_tokens(st, id);
    });
    if (!existed) throw HttpError(404, "no such connector instance");
    // The pause went with the stored states; a new instance of this id starts unpaused.
    st.sync_engine->resume(id);
    st.audit->log("integration_removed", json{{"id", id}});
    return Response::json_body(json{{"ok", true}});
  });

  app.router.post("/integrations/{instance_id}/auth", [&st](const Request& req) {
    ConnectorInstance instance = stored_instance(st, req.param("instance_id"));
    if (instance.provider == "msgraph") return Response::json_body(graph_grant(st, instance.instance_id));
    return Response::json_body(local_grant(st, instance));
  });

  app.router.get("/integrations/{instance_id}/health", [&st](const Request& req) {
    return Response::json_body(instance_health(st, stored_instance(st, req.param("instance_id"))));
  });

  // Runs the operating system's queries on this request's thread.
  app.router.get("/integrations/{instance_id}/sources", [&st](const Request& req) {
    ConnectorInstance instance = stored_instance(st, req.param("instance_id"));
    auto connector = build_connector(st, instance);
    json empty{{"accounts", json::array()}, {"calendars", json::array()}};
    try {
      auto sources = connector->list_sources();
      return Response::json_body(sources ? *sources : empty);
    } catch (const std::exception& e) {
      empty["error"] = e.what();
      return Response::json_body(empty);
    }
  });

  for (const char* action : {"pause", "resume"}) {
    bool pause = std::string(action) == "pause";
    app.router.post(std::string("/integrations/{instance_id}/") + action, [&st, pause](const Request& req) {
      std::string id = stored_instance(st, req.param("instance_id")).instance_id;
      if (pause) {
        st.sync_engine->pause(id);
      } else {
        st.sync_engine->resume(id);
      }
      return Response::json_body(integration_object(st, stored_instance(st, id)));
    });
  }
}

}  // namespace brelvo
