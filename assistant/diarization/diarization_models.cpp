#include "diarization/diarization_models.h"

namespace brelvo {

const std::vector<EmbeddingModel>& EMBEDDING_MODELS() {
  static const std::vector<EmbeddingModel> models = {
      {"titanet_en", "NeMo TitaNet — English (recommended)"},
      {"wespeaker_en", "WeSpeaker VoxCeleb — English"},
      {"campplus_en", "3D-Speaker CAM++ — English"},
      {"campplus_multi", "3D-Speaker CAM++ — multilingual"},
  };
  return models;
}

bool is_embedding_model(std::string_view id) {
  for (const auto& m : EMBEDDING_MODELS())
    if (id == m.id) return true;
  return false;
}

json embedding_options() {
  json out = json::object();
  for (const auto& m : EMBEDDING_MODELS()) out[m.id] = m.label;
  return out;
}

json DiarizationReadiness::to_json() const {
  return json{{"ok", ok}, {"reason", reason ? json(*reason) : json(nullptr)}, {"models_ready", models_ready}};
}

DiarizationReadiness diarization_status(const std::optional<std::string>&) {
  return DiarizationReadiness{false, "speaker separation is not part of this build", false};
}

}  // namespace brelvo
