// Speaker separation's models and readiness: the selectable speaker-embedding models, the model
// folder, the one-time downloads of the two models, and the support check. Everything here
// reads the folder afresh; downloads of one file take turns across threads and processes.
#pragma once

#include "common/files.h"
#include "common/json_text.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvo {

struct EmbeddingModel {
  const char* id;
  const char* label;
  const char* file;  // in the embedding-model repository
};

// The selectable speaker-embedding models, in display order.
const std::vector<EmbeddingModel>& EMBEDDING_MODELS();

// The model used where none, or an unknown one, is configured.
inline constexpr const char* DEFAULT_EMBEDDING = "titanet_en";

// Whether `id` names one of EMBEDDING_MODELS.
bool is_embedding_model(std::string_view id);

// The catalogue id for `id`: itself when known, else DEFAULT_EMBEDDING.
std::string resolve_embedding(const std::optional<std::string>& id);

// {id: label} of every selectable model, in display order.
json embedding_options();

inline constexpr const char* SEGMENTATION_FILE = "segmentation.onnx";

// "embedding-{id}.onnx" of the resolved id.
std::string embedding_file_name(const std::optional<std::string>& embedding);

// `folder` when given, else BRELVO_DIARIZATION_MODELS, else "diarization-models" beside the
// default configuration file.
fs::path diarization_models_dir(const std::optional<fs::path>& folder = std::nullopt);

// Download addresses: the override variable when set and not empty, else the model hub.
std::string segmentation_url();
std::string embedding_url(const std::optional<std::string>& embedding);

// Both the segmentation model and the embedding model's file are in the folder.
bool models_present(const std::optional<fs::path>& folder = std::nullopt,
                    const std::optional<std::string>& embedding = std::nullopt);

// Fetches whichever of the two files is missing (present ones are never fetched again).
// Throws the download's error (transcription::HubError, FileError); a failed download leaves
// no model file behind.
void download_models(const std::optional<fs::path>& folder = std::nullopt,
                     const std::optional<std::string>& embedding = std::nullopt);

// download_models unless models_present.
void ensure_models(const std::optional<fs::path>& folder = std::nullopt,
                   const std::optional<std::string>& embedding = std::nullopt);

// (true, "") when the separation library loads; else (false, why not). Looks at the library only.
std::pair<bool, std::string> diarization_supported();

struct DiarizationReadiness {
  bool ok = false;                    // the separation library loads
  std::optional<std::string> reason;  // why not, when it does not
  bool models_ready = false;          // ok, and both models of the embedding are in the folder

  // {ok, reason (null when none), models_ready}.
  json to_json() const;
};

// Readiness for the embedding model `embedding_id` (absent or unknown: DEFAULT_EMBEDDING). Loads
// the library and looks for files only (no model is run here). Never fails.
DiarizationReadiness diarization_status(const std::optional<std::string>& embedding_id);

}  // namespace brelvo
