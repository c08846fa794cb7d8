#include "common/clock.h"
#include "common/text.h"
#include "engine/engine_api.h"
#include "engine/installer.h"
#include "server/app.h"
#include "transcription/hub_client.h"

#include <chrono>
#include <cstdlib>

namespace brelvo {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

fs::path engine_folder() {
  if (auto dir = env_value("BRELVO_ENGINE_DIR")) return fs::path(*dir);
  return native_config_dir() / "engine";
}

bool engine_installed() {
  std::optional<fs::path> shipped;
  if (auto bin = env_value("BRELVO_ENGINE_BIN")) shipped = fs::path(*bin);
  return engine::is_installed(engine_folder(), shipped);
}

json or_null(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}
json or_null(const std::optional<int>& v) {
  return v ? json(*v) : json(nullptr);
}
json or_null(const std::optional<std::uint64_t>& v) {
  return v ? json(*v) : json(nullptr);
}

// The native base of a runtime file whose engine answers; nullopt otherwise.
std::optional<std::string> live_base() {
  auto runtime = read_engine_runtime();
  if (!runtime) return std::nullopt;
  auto base = engine::native_base(*runtime);
  if (!base || !engine::engine_alive(*base)) return std::nullopt;
  return base;
}

// The body's `model`, trimmed; a body of the wrong shape answers 422 before anything else runs.
std::string model_field(const Request& req) {
  auto fields = FieldsReader::body(req);
  std::string model = fields.required_string("model");
  fields.finish();
  return trim(model);
}

std::string nonblank_model(std::string model) {
  if (model.empty()) throw HttpError(400, "model is required");
  return model;
}

std::string required_model(const Request& req) {
  return nonblank_model(model_field(req));
}

json install_json(AppState& st) {
  EngineInstallState s;
  {
    std::lock_guard lock(st.engine_install_lock);
    s = st.engine_install;
  }
  return json{{"active", s.active},
              {"percent", or_null(s.percent)},
              {"received_bytes", or_null(s.received_bytes)},
              {"total_bytes", or_null(s.total_bytes)},
              {"error", or_null(s.error)},
              {"done", s.done},
              {"installed", engine_installed()}};
}

json pull_json(AppState& st) {
  std::lock_guard lock(st.engine_pull_lock);
  const EnginePullState& s = st.engine_pull;
  return json{{"active", s.active},        {"model", or_null(s.model)},
              {"status", s.status},        {"percent", or_null(s.percent)},
              {"error", or_null(s.error)}, {"done", s.done},
              {"cancelled", s.cancelled}};
}

void run_install(AppState& st) {
  const auto start = Clock::now();
  std::optional<std::string> error;
  try {
    engine::InstallOptions options;
    options.abandon = &st.engine_install_abandon;
    options.progress = [&st](std::uint64_t received, std::optional<std::uint64_t> total) {
      std::lock_guard lock(st.engine_install_lock);
      st.engine_install.percent = engine::percent_of(received, total);
      st.engine_install.received_bytes = received;
      st.engine_install.total_bytes = total;
    };
    engine::install_engine(engine_folder(), st.engine_installer, options);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Logged before the state says done, so that whoever sees "done" also finds the record.
  st.diag->log("engine_install", error ? "error" : "info",
               json{{"ok", !error}, {"error", or_null(error)}, {"ms", elapsed_ms(start)}});
  std::lock_guard lock(st.engine_install_lock);
  st.engine_install.active = false;
  st.engine_install.done = true;
  st.engine_install.error = error;
}

void run_pull(AppState& st, const std::string& base, const std::string& model) {
  const auto start = Clock::now();
  engine::PullOutcome outcome;
  try {
    outcome = engine::pull_model(base, model, st.engine_pull_cancel,
                                 [&st](const std::string& status, std::optional<int> percent) {
                                   std::lock_guard lock(st.engine_pull_lock);
                                   st.engine_pull.status = status;
                                   st.engine_pull.percent = percent;
                                 });
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  const bool ok = outcome.succeeded && !outcome.error && !outcome.cancelled;
  // Logged and counted before the state says done, so that whoever sees "done" finds both.
  st.diag->log("engine_pull", ok ? "info" : "warn", json{{"model", model}, {"ok", ok}, {"ms", elapsed_ms(start)}});
  if (ok) st.usage->increment("model_pulls");
  std::lock_guard lock(st.engine_pull_lock);
  st.engine_pull.active = false;
  st.engine_pull.done = true;
  st.engine_pull.cancelled = outcome.cancelled;
  st.engine_pull.error = outcome.error;
}

}  // namespace

void register_engine_routes(App& app) {
  AppState& st = app.state;

  app.router.get("/engine/status", [&st](const Request&) {
    const bool installed = engine_installed();
    auto runtime = read_engine_runtime();
    auto base = runtime ? engine::native_base(*runtime) : std::nullopt;
    if (!base)
      return Response::json_body(
          json{{"running", false}, {"models", json::array()}, {"model_present", false}, {"installed", installed}});
    std::vector<std::string> models;
    bool running = true;
    try {
      models = engine::list_models(*base);
    } catch (const engine::EngineApiError& e) {
      running = false;
      st.diag->warn("engine_status", json{{"ok", false}, {"error", e.what()}});
    }
    const LLMConfig llm = st.config->read([](const AppConfig& c) { return c.llm; });
    std::optional<std::string> active;
    if (llm.managed_local && llm.provider == "ollama") active = llm.model;
    return Response::json_body(json{{"running", running},
                                    {"port", runtime->value("port", json(nullptr))},
                                    {"models_dir", runtime->value("models_dir", json(nullptr))},
                                    {"models", models},
                                    {"active_model", or_null(active)},
                                    {"model_present", active ? engine::model_present(models, *active) : false},
                                    {"installed", installed}});
  });

  app.router.post("/engine/install", [&st](const Request&) {
    if (engine_installed()) return Response::json_body(json{{"ok", true}, {"already", true}});
    {
      std::lock_guard lock(st.engine_install_lock);
      if (st.engine_install.active) return Response::json_body(json{{"ok", true}, {"started", true}});
      st.engine_install = EngineInstallState{.active = true};
    }
    if (!st.engine_install_pool->submit([&st] { run_install(st); })) {
      std::lock_guard lock(st.engine_install_lock);
      st.engine_install = EngineInstallState{.error = "the backend is stopping", .done = true};
    }
    return Response::json_body(json{{"ok", true}, {"started", true}});
  });

  app.router.get("/engine/install/status", [&st](const Request&) { return Response::json_body(install_json(st)); });

  app.router.post("/engine/pull", [&st](const Request& req) {
    std::string field = model_field(req);
    auto base = live_base();
    if (!base) throw HttpError(503, "the local engine is not running");
    const std::string model = nonblank_model(std::move(field));
    {
      std::lock_guard lock(st.engine_pull_lock);
      if (st.engine_pull.active) throw HttpError(409, "a model pull is already in progress");
      st.engine_pull_cancel = false;
      st.engine_pull = EnginePullState{.active = true, .model = model, .status = "starting"};
    }
    if (!st.engine_pull_pool->submit([&st, b = *base, model] { run_pull(st, b, model); })) {
      std::lock_guard lock(st.engine_pull_lock);
      st.engine_pull.active = false;
      st.engine_pull.done = true;
      st.engine_pull.error = "the backend is stopping";
    }
    return Response::json_body(json{{"ok", true}, {"started", true}, {"model", model}});
  });

  app.router.get("/engine/pull/status", [&st](const Request&) { return Response::json_body(pull_json(st)); });

  app.router.post("/engine/pull/cancel", [&st](const Request&) {
    st.engine_pull_cancel = true;
    st.diag->info("engine_pull_cancel");
    return Response::json_body(json{{"ok", true}});
  });

  app.router.get("/engine/recommend", [](const Request&) {
    const engine::Recommendation r = engine::recommend_model(engine::physical_memory_bytes());
    return Response::json_body(json{{"recommended", r.recommended},
                                    {"options", r.options},
                                    {"ram_bytes", r.ram_bytes ? json(*r.ram_bytes) : json(nullptr)}});
  });

  app.router.get("/engine/search", [](const Request& req) {
    auto fields = FieldsReader::query(req);
    const std::string q = fields.string_or("q", "");
    const auto limit = fields.optional_int("limit");
    fields.finish();
    try {
      json results = engine::search_hub(transcription::hub_endpoint(), q, engine::search_limit(limit));
      return Response::json_body(json{{"ok", true}, {"results", results}});
    } catch (const engine::EngineApiError& e) {
      return Response::json_body(json{{"ok", false}, {"results", json::array()}, {"error", e.what()}});
    }
  });

  app.router.post("/engine/select-model", [&st](const Request& req) {
    const std::string model = required_model(req);
    st.config->update([&model](AppConfig& c) {
      c.llm.provider = "ollama";
      c.llm.managed_local = true;
      c.llm.model = model;
    });
    st.diag->info("engine_model_selected", json{{"model", model}});
    return Response::json_body(json{{"ok", true}, {"model", model}});
  });

  app.router.post("/engine/delete-model", [&st](const Request& req) {
    std::string field = model_field(req);
    auto base = live_base();
    if (!base) throw HttpError(503, "the local engine is not running");
    const std::string model = nonblank_model(std::move(field));
    try {
      engine::delete_model(*base, model);
    } catch (const engine::EngineApiError& e) {
      return Response::json_body(json{{"ok", false}, {"error", e.what()}});
    }
    st.diag->info("engine_model_deleted", json{{"model", model}});
    return Response::json_body(json{{"ok", true}, {"model", model}});
  });
}

}  // namespace brelvo
