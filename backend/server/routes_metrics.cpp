#include "metrics/metrics.h"
#include "server/app.h"
#include "transcription/hub_cache.h"
#include "transcription/model_catalogue.h"

namespace brelvo {
namespace {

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

void register_metrics_routes(App& app) {
  AppState& st = app.state;
  app.router.get("/metrics", [&st](const Request&) {
    metrics::MetricsSources sources;
    sources.models = speech_model_folders();
    sources.app_bundle_bytes = metrics::this_app_bytes();
    json snapshot = metrics::collect_metrics(st.data_dir(), sources);
    if (auto runtime = read_engine_runtime()) {
      std::optional<pid_t> pid;
      if (auto it = runtime->find("pid"); it != runtime->end() && it->is_number_integer())
        pid = static_cast<pid_t>(it->get<std::int64_t>());
      std::optional<fs::path> models_dir;
      if (auto it = runtime->find("models_dir");
          it != runtime->end() && it->is_string() && !it->get<std::string>().empty())
        models_dir = fs::path(it->get<std::string>());
      snapshot["engine"] = metrics::engine_metrics(pid, models_dir);
    }
    return Response::json_body(snapshot);
  });
}

}  // namespace brelvo
