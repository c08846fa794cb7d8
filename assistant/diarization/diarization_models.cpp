#include "diarization/diarization_models.h"

#include "config/app_config.h"
#include "diarization/sherpa_library.h"
#include "transcription/hub_client.h"

#include <cstdlib>

namespace brelvo {

namespace {

// The model hub account that publishes both repositories.
constexpr const char* MODEL_PUBLISHER = "csukuangfj";
constexpr const char* EMBEDDING_REPO = "speaker-embedding-models";
constexpr const char* SEGMENTATION_REPO = "sherpa-onnx-pyannote-segmentation-3-0";

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string hub_file_url(const std::string& repo, const std::string& file) {
  return transcription::hub_endpoint() + "/" + MODEL_PUBLISHER + "/" + repo + "/resolve/main/" + file;
}

const EmbeddingModel& embedding_model(const std::optional<std::string>& id) {
  const std::string resolved = resolve_embedding(id);
  for (const auto& m : EMBEDDING_MODELS())
    if (resolved == m.id) return m;
  return EMBEDDING_MODELS().front();
}

}  // namespace

const std::vector<EmbeddingModel>& EMBEDDING_MODELS() {
  static const std::vector<EmbeddingModel> models = {
      {"titanet_en", "NeMo TitaNet — English (recommended)", "nemo_en_titanet_small.onnx"},
      {"wespeaker_en", "WeSpeaker VoxCeleb — English", "wespeaker_en_voxceleb_resnet34.onnx"},
      {"campplus_en", "3D-Speaker CAM++ — English", "3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx"},
      {"campplus_multi", "3D-Speaker CAM++ — multilingual", "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx"},
  };
  return models;
}

bool is_embedding_model(std::string_view id) {
  for (const auto& m : EMBEDDING_MODELS())
    if (id == m.id) return true;
  return false;
}

std::string resolve_embedding(const std::optional<std::string>& id) {
  return id && is_embedding_model(*id) ? *id : std::string(DEFAULT_EMBEDDING);
}

json embedding_options() {
  json out = json::object();
  for (const auto& m : EMBEDDING_MODELS()) out[m.id] = m.label;
  return out;
}

std::string embedding_file_name(const std::optional<std::string>& embedding) {
  return "embedding-" + resolve_embedding(embedding) + ".onnx";
}

fs::path diarization_models_dir(const std::optional<fs::path>& folder) {
  if (folder) return *folder;
  if (auto env = env_value("BRELVO_DIARIZATION_MODELS")) return fs::path(*env);
  return default_config_path().parent_path() / "diarization-models";
}

std::string segmentation_url() {
  if (auto env = env_value("BRELVO_DIARIZATION_SEG_URL")) return *env;
  return hub_file_url(SEGMENTATION_REPO, "model.onnx");
}

std::string embedding_url(const std::optional<std::string>& embedding) {
  if (auto env = env_value("BRELVO_DIARIZATION_EMB_URL")) return *env;
  return hub_file_url(EMBEDDING_REPO, embedding_model(embedding).file);
}

bool models_present(const std::optional<fs::path>& folder, const std::optional<std::string>& embedding) {
  const fs::path dir = diarization_models_dir(folder);
  std::error_code ec;
  return fs::is_regular_file(dir / SEGMENTATION_FILE, ec) &&
         fs::is_regular_file(dir / embedding_file_name(embedding), ec);
}

void download_models(const std::optional<fs::path>& folder, const std::optional<std::string>& embedding) {
  const fs::path dir = diarization_models_dir(folder);
  fs::create_directories(dir);
  transcription::fetch_url_to_file(segmentation_url(), dir / SEGMENTATION_FILE);
  transcription::fetch_url_to_file(embedding_url(embedding), dir / embedding_file_name(embedding));
}

void ensure_models(const std::optional<fs::path>& folder, const std::optional<std::string>& embedding) {
  if (!models_present(folder, embedding)) download_models(folder, embedding);
}

std::pair<bool, std::string> diarization_supported() {
  const diarization::SherpaLoad load = diarization::load_sherpa();
  return {load.api != nullptr, load.reason};
}

json DiarizationReadiness::to_json() const {
  return json{{"ok", ok}, {"reason", reason ? json(*reason) : json(nullptr)}, {"models_ready", models_ready}};
}

DiarizationReadiness diarization_status(const std::optional<std::string>& embedding_id) {
  try {
    auto [ok, reason] = diarization_supported();
    if (!ok) return DiarizationReadiness{false, reason, false};
    return DiarizationReadiness{true, std::nullopt, models_present(std::nullopt, embedding_id)};
  } catch (const std::exception& e) {
    return DiarizationReadiness{false, std::string(e.what()), false};
  }
}

}  // namespace brelvo
