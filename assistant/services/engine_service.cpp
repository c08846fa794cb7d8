#include "services/engine_service.h"

#include "common/clock.h"
#include "common/json_text.h"
#include "common/text.h"
#include "engine/engine_api.h"
#include "transcription/engines.h"
#include "transcription/hub_client.h"
#include "transcription/model_catalogue.h"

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

// The native base of a runtime file whose engine answers; else EngineNotRunning.
std::string live_base() {
  auto runtime = read_engine_runtime();
  std::optional<std::string> base = runtime ? engine::native_base(*runtime) : std::nullopt;
  if (!base || !engine::engine_alive(*base)) throw EngineNotRunning();
  return *base;
}

std::string nonblank_model(const std::string& model) {
  std::string trimmed = trim(model);
  if (trimmed.empty()) throw EngineRequestRefused("model is required");
  return trimmed;
}

}  // namespace

EngineService::EngineService(Facilities& facilities, EngineParts parts)
    : f_(facilities), installer_(std::move(parts.installer)), downloader_(std::move(parts.downloader)) {
  for (SingleWorkerPool* pool : {&install_pool_, &pull_pool_}) log_pool_failures(*pool, f_.diag);
}

void EngineService::stop_nowait() {
  install_abandon_ = true;
  pull_cancel_ = true;
  install_pool_.shutdown_nowait();
  pull_pool_.shutdown_nowait();
}

json EngineService::status() const {
  const bool installed = engine_installed();
  auto runtime = read_engine_runtime();
  auto base = runtime ? engine::native_base(*runtime) : std::nullopt;
  if (!base)
    return json{{"running", false}, {"models", json::array()}, {"model_present", false}, {"installed", installed}};
  std::vector<std::string> models;
  bool running = true;
  try {
    models = engine::list_models(*base);
  } catch (const engine::EngineApiError& e) {
    running = false;
    f_.diag.warn("engine_status", json{{"ok", false}, {"error", e.what()}});
  }
  const LLMConfig llm = f_.config.read([](const AppConfig& c) { return c.llm; });
  std::optional<std::string> active;
  if (llm.managed_local && llm.provider == "ollama") active = llm.model;
  return json{{"running", running},
              {"port", runtime->value("port", json(nullptr))},
              {"models_dir", runtime->value("models_dir", json(nullptr))},
              {"models", models},
              {"active_model", value_or_null(active)},
              {"model_present", active ? engine::model_present(models, *active) : false},
              {"installed", installed}};
}

json EngineService::start_install() {
  if (engine_installed()) return json{{"ok", true}, {"already", true}};
  {
    std::lock_guard lock(install_lock_);
    if (install_.active) return json{{"ok", true}, {"started", true}};
    install_ = EngineInstallState{.active = true};
  }
  if (!install_pool_.submit([this] { run_install(); })) {
    std::lock_guard lock(install_lock_);
    install_ = EngineInstallState{.error = "the backend is stopping", .done = true};
  }
  return json{{"ok", true}, {"started", true}};
}

json EngineService::install_status() const {
  EngineInstallState s;
  {
    std::lock_guard lock(install_lock_);
    s = install_;
  }
  return json{{"active", s.active},
              {"percent", value_or_null(s.percent)},
              {"received_bytes", value_or_null(s.received_bytes)},
              {"total_bytes", value_or_null(s.total_bytes)},
              {"error", value_or_null(s.error)},
              {"done", s.done},
              {"installed", engine_installed()}};
}

void EngineService::run_install() {
  const auto start = Clock::now();
  std::optional<std::string> error;
  try {
    engine::InstallOptions options;
    options.abandon = &install_abandon_;
    options.progress = [this](std::uint64_t received, std::optional<std::uint64_t> total) {
      std::lock_guard lock(install_lock_);
      install_.percent = engine::percent_of(received, total);
      install_.received_bytes = received;
      install_.total_bytes = total;
    };
    engine::install_engine(engine_folder(), installer_, options);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Logged before the state says done, so that whoever sees "done" also finds the record.
  f_.diag.log("engine_install", error ? "error" : "info",
              json{{"ok", !error}, {"error", value_or_null(error)}, {"ms", elapsed_ms(start)}});
  std::lock_guard lock(install_lock_);
  install_.active = false;
  install_.done = true;
  install_.error = error;
}

json EngineService::start_pull(const std::string& field) {
  const std::string base = live_base();
  const std::string model = nonblank_model(field);
  {
    std::lock_guard lock(pull_lock_);
    if (pull_.active) throw EnginePullBusy();
    pull_cancel_ = false;
    pull_ = EnginePullState{.active = true, .model = model, .status = "starting"};
  }
  if (!pull_pool_.submit([this, base, model] { run_pull(base, model); })) {
    std::lock_guard lock(pull_lock_);
    pull_.active = false;
    pull_.done = true;
    pull_.error = "the backend is stopping";
  }
  return json{{"ok", true}, {"started", true}, {"model", model}};
}

void EngineService::run_pull(const std::string& base, const std::string& model) {
  const auto start = Clock::now();
  engine::PullOutcome outcome;
  try {
    outcome =
        engine::pull_model(base, model, pull_cancel_, [this](const std::string& status, std::optional<int> percent) {
          std::lock_guard lock(pull_lock_);
          pull_.status = status;
          pull_.percent = percent;
        });
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  const bool ok = outcome.succeeded && !outcome.error && !outcome.cancelled;
  // Logged and counted before the state says done, so that whoever sees "done" finds both.
  f_.diag.log("engine_pull", ok ? "info" : "warn", json{{"model", model}, {"ok", ok}, {"ms", elapsed_ms(start)}});
  if (ok) f_.usage.increment("model_pulls");
  std::lock_guard lock(pull_lock_);
  pull_.active = false;
  pull_.done = true;
  pull_.cancelled = outcome.cancelled;
  pull_.error = outcome.error;
}

json EngineService::pull_status() const {
  std::lock_guard lock(pull_lock_);
  const EnginePullState& s = pull_;
  return json{{"active", s.active},
              {"model", value_or_null(s.model)},
              {"status", s.status},
              {"percent", value_or_null(s.percent)},
              {"error", value_or_null(s.error)},
              {"done", s.done},
              {"cancelled", s.cancelled}};
}

void EngineService::cancel_pull() {
  pull_cancel_ = true;
  f_.diag.info("engine_pull_cancel");
}

json EngineService::recommend() const {
  const engine::Recommendation r = engine::recommend_model(engine::physical_memory_bytes());
  return json{{"recommended", r.recommended}, {"options", r.options}, {"ram_bytes", value_or_null(r.ram_bytes)}};
}

json EngineService::search(const std::string& query, std::optional<std::int64_t> limit) const {
  try {
    json results = engine::search_hub(transcription::hub_endpoint(), query, engine::search_limit(limit));
    return json{{"ok", true}, {"results", results}};
  } catch (const engine::EngineApiError& e) {
    return json{{"ok", false}, {"results", json::array()}, {"error", e.what()}};
  }
}

json EngineService::select_model(const std::string& field) {
  const std::string model = nonblank_model(field);
  f_.config.update([&model](AppConfig& c) {
    c.llm.provider = "ollama";
    c.llm.managed_local = true;
    c.llm.model = model;
  });
  f_.diag.info("engine_model_selected", json{{"model", model}});
  return json{{"ok", true}, {"model", model}};
}

json EngineService::delete_model(const std::string& field) {
  const std::string base = live_base();
  const std::string model = nonblank_model(field);
  try {
    engine::delete_model(base, model);
  } catch (const engine::EngineApiError& e) {
    return json{{"ok", false}, {"error", e.what()}};
  }
  f_.diag.info("engine_model_deleted", json{{"model", model}});
  return json{{"ok", true}, {"model", model}};
}

json EngineService::start_download(const std::string& field, const std::string& engine) {
  const std::string model = trim(field);
  if (model.empty()) throw EngineRequestRefused("model must not be empty");
  if (!transcription::is_engine_id(engine)) throw EngineRequestRefused("unknown engine: '" + engine + "'");
  transcription::DownloadStatus status = downloader_->start(model, engine);
  f_.diag.info("model_download_started", json{{"model", model}, {"engine", engine}});
  return transcription::to_json(status);
}

json EngineService::download_status(const std::string& model, const std::string& engine) const {
  transcription::DownloadStatus current = downloader_->status();
  const bool ours = current.model && *current.model == model;
  std::optional<double> megabytes = transcription::hf_cache_megabytes(model);
  return json{{"model", model},
              {"engine", engine},
              {"status", ours ? current.status : std::string("idle")},
              {"error", ours && current.error ? json(*current.error) : json(nullptr)},
              {"downloaded_mb", value_or_null(megabytes)},
              {"cached", transcription::is_model_cached(model, engine)}};
}

json EngineService::speech_engines() const {
  json engines = json::array();
  for (const auto& entry : transcription::list_engines()) engines.push_back(transcription::to_json(entry));
  AppConfig config = f_.config.snapshot();
  return json{{"engines", engines},
              {"stt_engine", config.stt_engine},
              {"whisper_model", config.whisper_model},
              {"parakeet_model", config.parakeet_model}};
}

}  // namespace brelvo
