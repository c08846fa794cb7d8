#include "transcription/engines.h"

#include "transcription/hub_cache.h"
#include "transcription/model_catalogue.h"
#include "transcription/parakeet_transcriber.h"
#include "transcription/whisper_transcriber.h"

#include "whisper.h"

namespace brelvo::transcription {

std::pair<bool, std::optional<std::string>> whisper_supported() {
  ensure_whisper_library();
  const char* version = whisper_version();
  if (!version || !*version) return {false, std::string("the Whisper engine library (whisper.cpp) is not installed")};
  return {true, std::nullopt};
}

const std::vector<EngineSpec>& engines() {
  static const std::vector<EngineSpec> catalogue = {
      {"whisper", "Whisper (whisper.cpp)", "Cross-platform CPU engine. Higher decode latency on short utterances.",
       &whisper_supported, DEFAULT_WHISPER_MODEL,
       [] {
         std::vector<const char*> names;
         for (const auto& entry : WHISPER_MODEL_FILES) names.push_back(entry.name);
         return names;
       }()},
      {"parakeet",
       "Parakeet (MLX, Apple Silicon)",
       "NVIDIA Parakeet TDT on the Mac GPU. Much faster decode; English-focused (v3 adds European languages).",
       &parakeet_supported,
       DEFAULT_PARAKEET_MODEL,
       {"mlx-community/parakeet-tdt-0.6b-v3", "mlx-community/parakeet-tdt-0.6b-v2"}},
  };
  return catalogue;
}

bool is_engine_id(const std::string& id) {
  for (const auto& spec : engines()) {
    if (id == spec.id) return true;
  }
  return false;
}

json to_json(const EngineEntry& entry) {
  return json{{"id", entry.id},
              {"label", entry.label},
              {"description", entry.description},
              {"available", entry.available},
              {"reason", entry.reason ? json(*entry.reason) : json(nullptr)},
              {"default_model", entry.default_model},
              {"models", entry.models}};
}

std::vector<EngineEntry> list_engines() {
  std::vector<EngineEntry> entries;
  for (const auto& spec : engines()) {
    const auto [ok, reason] = spec.supported();
    EngineEntry entry{spec.id, spec.label, spec.description, ok, reason, spec.default_model, {}};
    for (const char* model : spec.models) entry.models.emplace_back(model);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::unique_ptr<Transcriber> build_transcriber(const std::string& engine, const std::string& model) {
  if (engine == "whisper") return std::make_unique<WhisperTranscriber>(model);
  if (engine == "parakeet") return std::make_unique<ParakeetMLXTranscriber>(model);
  throw std::invalid_argument("unknown backend: " + engine);
}

std::unique_ptr<Transcriber> build_transcriber(const std::string& engine, const std::string& model,
                                               const DownloadCancel& cancel) {
  if (engine == "whisper") {
    // The download comes first, where the cancel reaches it; the engine then finds the file cached.
    if (const auto spec = resolve_whisper_model(model); spec && !cached_file(spec->repo, spec->file)) {
      hub_download(spec->repo, spec->file, &cancel);
      // A cancel that came as the last bytes did needs no load any more.
      if (cancel.cancelled()) throw DownloadCancelled();
    }
  }
  return build_transcriber(engine, model);
}

}  // namespace brelvo::transcription
