#include "services/diagnostics_service.h"

#include "common/app_identity.h"
#include "common/clock.h"
#include "common/json_text.h"
#include "common/secret_values.h"
#include "common/text.h"
#include "diagnostics/bundle.h"
#include "mcp_client/mcp_client.h"
#include "metrics/metrics.h"
#include "transcription/hub_cache.h"
#include "transcription/model_catalogue.h"

#include <algorithm>

namespace brelvo {
namespace {

constexpr std::size_t kMaxFrontendEntries = 100;
constexpr std::size_t kMaxEventChars = 120;

// The `limit` of the log views: 1..1000.
std::size_t view_limit(std::int64_t limit) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 1000));
}

// The cache folders that this build's model table downloads into.
metrics::ModelCacheSelection speech_model_folders() {
  metrics::ModelCacheSelection selection;
  selection.hub_dir = transcription::hub_cache_dir();
  for (const auto& entry : transcription::WHISPER_MODEL_FILES) {
    std::string name = transcription::repo_folder_name(entry.repo);
    if (std::find(selection.names.begin(), selection.names.end(), name) == selection.names.end())
      selection.names.push_back(std::move(name));
  }
  selection.prefixes = {transcription::PARAKEET_CACHE_PREFIX};
  return selection;
}

}  // namespace

DiagnosticsService::DiagnosticsService(Facilities& facilities, const std::string& api_token)
    : f_(facilities), api_token_(api_token) {}

json DiagnosticsService::health() const {
  return json{{"ok", true}, {"version", BACKEND_VERSION}};
}

json DiagnosticsService::log_entries(std::int64_t limit, DiagTailOptions filters) const {
  filters.limit = view_limit(limit);
  return f_.diag.tail(filters);
}

void DiagnosticsService::log_frontend(std::vector<FrontendEntry> entries) {
  if (entries.size() > kMaxFrontendEntries) entries.resize(kMaxFrontendEntries);
  for (const auto& e : entries) f_.diag.log(utf8_head(e.event, kMaxEventChars), e.level, e.fields, "frontend");
}

void DiagnosticsService::set_verbose_session(bool enabled) {
  f_.diag.set_session_verbose(enabled);
  f_.diag.info("verbose_session", json{{"enabled", enabled}});
}

std::filesystem::path DiagnosticsService::export_bundle() {
  BundleRequest bundle;
  bundle.config_dir = f_.config_dir;
  bundle.data_dir = f_.data_dir();
  bundle.config = f_.config.snapshot().to_dict();
  bundle.version = BACKEND_VERSION;
  bundle.log_dir = f_.log_dir;
  bundle.crash_dir = f_.crash_dir;
  // With every secret the process holds: lines an earlier version logged may still quote one.
  bundle.secrets = remembered_secrets();
  bundle.secrets.push_back(api_token_);
  // And what the configuration holds that a server may have quoted: the tool servers' headers.
  for (const mcp::ServerEntry& server : mcp::server_entries(bundle.config.value("mcp_servers", json::array())))
    for (std::string& secret : mcp::header_secrets(server)) bundle.secrets.push_back(std::move(secret));
  bundle.on_link_refused = [this](const std::filesystem::path& link) {
    f_.diag.warn("file_link_refused", json{{"path", link.string()}, {"during", "diagnostics_export"}});
  };
  std::filesystem::path path = build_bundle(bundle);
  f_.diag.info("bundle_exported");
  f_.audit.log("diagnostics_exported");
  return path;
}

json DiagnosticsService::settings() const {
  DiagnosticsConfig d = f_.config.read([](const AppConfig& c) { return c.diagnostics; });
  return json{{"usage_stats_enabled", d.usage_stats_enabled},
              {"crash_prompt_enabled", d.crash_prompt_enabled},
              {"verbose", d.verbose},
              {"retention_days", d.retention_days},
              {"consented_at", value_or_null(d.consented_at)},
              {"logs_dir", f_.log_dir.string()}};
}

void DiagnosticsService::set_settings(const DiagnosticsChange& change) {
  const std::int64_t retention = std::clamp<std::int64_t>(change.retention_days, 1, 90);
  const bool usage = change.usage_stats_enabled;
  bool switched_off = false;
  f_.config.update([&](AppConfig& c) {
    DiagnosticsConfig& d = c.diagnostics;
    if (usage && !d.usage_stats_enabled) d.consented_at = utc_now_iso();
    if (!usage && d.usage_stats_enabled) {
      d.consented_at = std::nullopt;
      switched_off = true;
    }
    d.usage_stats_enabled = usage;
    d.crash_prompt_enabled = change.crash_prompt_enabled;
    d.verbose = change.verbose;
    d.retention_days = retention;
  });
  if (switched_off) f_.usage.reset();
  f_.diag.apply_settings(retention, change.verbose);
  f_.audit.log(
      "diagnostics_config_saved",
      json{{"usage_stats", usage}, {"crash_prompt", change.crash_prompt_enabled}, {"verbose", change.verbose}});
}

json DiagnosticsService::metrics() const {
  metrics::MetricsSources sources;
  sources.data_folder_size = &data_folder_size_;
  sources.models = speech_model_folders();
  sources.app_bundle_bytes = metrics::this_app_bytes();
  const std::optional<json> runtime = read_engine_runtime();
  std::optional<pid_t> pid;
  if (runtime)
    if (auto it = runtime->find("pid"); it != runtime->end() && it->is_number_integer())
      pid = static_cast<pid_t>(it->get<std::int64_t>());
  // The desktop program runs the engine: its figure is the engine's, not the window's.
  if (pid && *pid > 0) sources.measured_elsewhere.push_back(*pid);
  json snapshot = metrics::collect_metrics(f_.data_dir(), sources);
  if (runtime) {
    std::optional<std::filesystem::path> models_dir;
    if (auto it = runtime->find("models_dir");
        it != runtime->end() && it->is_string() && !it->get<std::string>().empty())
      models_dir = std::filesystem::path(it->get<std::string>());
    snapshot["engine"] = metrics::engine_metrics(pid, models_dir);
  }
  return snapshot;
}

json DiagnosticsService::audit_events(std::int64_t limit) const {
  json out{{"events", f_.audit.tail(view_limit(limit))}};
  if (std::optional<std::string> problem = f_.audit.problem()) out["problem"] = *problem;
  return out;
}

}  // namespace brelvo
