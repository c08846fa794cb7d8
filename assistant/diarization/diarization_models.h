// Speaker separation as the settings see it: the selectable speaker-embedding models and the
// readiness of the separation engine. This build carries no separation engine, so readiness
// always answers "not available". Constants and pure functions: safe from any thread.
#pragma once

#include "common/json_text.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

struct EmbeddingModel {
  const char* id;
  const char* label;
};

// The selectable speaker-embedding models, in display order.
const std::vector<EmbeddingModel>& EMBEDDING_MODELS();

// The model used where none, or an unknown one, is configured.
inline constexpr const char* DEFAULT_EMBEDDING = "titanet_en";

// Whether `id` names one of EMBEDDING_MODELS.
bool is_embedding_model(std::string_view id);

// {id: label} of every selectable model, in display order.
json embedding_options();

struct DiarizationReadiness {
  bool ok = false;                    // the separation engine can run
  std::optional<std::string> reason;  // why not, when it cannot
  bool models_ready = false;          // ok, and both models of the embedding are on disk

  // {ok, reason (null when none), models_ready}.
  json to_json() const;
};

// Readiness for the embedding model `embedding_id` (absent or unknown: DEFAULT_EMBEDDING).
// Never fails.
DiarizationReadiness diarization_status(const std::optional<std::string>& embedding_id);

}  // namespace brelvo
