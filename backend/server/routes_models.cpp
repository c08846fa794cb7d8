#include "common/text.h"
#include "server/app.h"
#include "transcription/engines.h"
#include "transcription/model_catalogue.h"

namespace brelvo {

void register_models_routes(App& app) {
  AppState& st = app.state;

  app.router.post("/models/download", [&st](const Request& req) {
    auto fields = FieldsReader::body(req);
    std::string model = fields.required_string("model");
    std::string engine = fields.string_or("engine", "whisper");
    fields.finish();
    model = trim(model);
    if (model.empty()) throw HttpError(400, "model must not be empty");
    if (!transcription::is_engine_id(engine)) throw HttpError(400, "unknown engine: '" + engine + "'");
    transcription::DownloadStatus status = st.model_downloader->start(model, engine);
    st.diag->info("model_download_started", json{{"model", model}, {"engine", engine}});
    return Response::json_body(transcription::to_json(status));
  });

  app.router.get("/models/download/status", [&st](const Request& req) {
    auto fields = FieldsReader::query(req);
    std::string model = fields.required_string("model");
    std::string engine = fields.string_or("engine", "whisper");
    fields.finish();
    transcription::DownloadStatus current = st.model_downloader->status();
    const bool ours = current.model && *current.model == model;
    std::optional<double> megabytes = transcription::hf_cache_megabytes(model);
    return Response::json_body(json{{"model", model},
                                    {"engine", engine},
                                    {"status", ours ? current.status : std::string("idle")},
                                    {"error", ours && current.error ? json(*current.error) : json(nullptr)},
                                    {"downloaded_mb", megabytes ? json(*megabytes) : json(nullptr)},
                                    {"cached", transcription::is_model_cached(model, engine)}});
  });

  app.router.get("/models/engines", [&st](const Request&) {
    json engines = json::array();
    for (const auto& entry : transcription::list_engines()) engines.push_back(transcription::to_json(entry));
    AppConfig config = st.config->snapshot();
    return Response::json_body(json{{"engines", engines},
                                    {"stt_engine", config.stt_engine},
                                    {"whisper_model", config.whisper_model},
                                    {"parakeet_model", config.parakeet_model}});
  });
}

}  // namespace brelvo
