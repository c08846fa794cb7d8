// The speech models the engines offer and where they live: the one table that maps each Whisper
// catalogue name to the model-hub repository and ggml file holding it, and the cache questions
// the settings screen asks on every poll (is it here, how much of it is on disk). Local only;
// safe from any thread.
#pragma once

#include "common/files.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace brelvo::transcription {

inline constexpr const char* DEFAULT_WHISPER_MODEL = "small.en";
inline constexpr const char* DEFAULT_PARAKEET_MODEL = "mlx-community/parakeet-tdt-0.6b-v3";

// The file that a Whisper model is loaded from.
struct WhisperModelFile {
  std::string repo;  // "owner/repo"
  std::string file;  // path inside the repository
};

struct WhisperCatalogueEntry {
  const char* name;
  const char* repo;
  const char* file;
};

// Whisper catalogue names, in the order the settings show them, with their ggml files.
inline constexpr std::array<WhisperCatalogueEntry, 5> WHISPER_MODEL_FILES{{
    {"base.en", "ggerganov/whisper.cpp", "ggml-base.en.bin"},
    {"small.en", "ggerganov/whisper.cpp", "ggml-small.en.bin"},
    {"distil-small.en", "distil-whisper/distil-small.en", "ggml-distil-small.en.bin"},
    {"medium.en", "ggerganov/whisper.cpp", "ggml-medium.en.bin"},
    {"large-v3", "ggerganov/whisper.cpp", "ggml-large-v3.bin"},
}};

// The cache folders of the Parakeet models begin so (every repository of that family).
inline constexpr const char* PARAKEET_CACHE_PREFIX = "models--mlx-community--parakeet";

// The file name a repository id alone refers to: the name whisper.cpp's converters write.
inline constexpr const char* WHISPER_REPO_DEFAULT_FILE = "ggml-model.bin";

// A catalogue name gives its table row; a well-formed "owner/repo" id gives that repository's
// WHISPER_REPO_DEFAULT_FILE; anything else (other names, paths, "..") gives nullopt.
std::optional<WhisperModelFile> resolve_whisper_model(std::string_view model);

// The cache folder name of a model id: catalogue names map to their repository's folder
// ("small.en" -> "models--ggerganov--whisper.cpp"), a repository id to its own
// ("models--mlx-community--parakeet-tdt-0.6b-v3"); nullopt for any other text.
std::optional<std::string> hf_repo_cache_dirname(std::string_view model);

// Megabytes (10^6 bytes, one decimal) of the model on disk, partial download included: for a
// catalogue name the model's own file in its (possibly shared) repository, for a repository id
// every file below its folder, links counted by their own size. 0.0 when nothing is there;
// nullopt when the id is refused or the cache cannot be read. Never loads an engine.
std::optional<double> hf_cache_megabytes(std::string_view model);

// Whether the model is fully present in the cache, without any network access: for "whisper"
// its ggml file in the snapshot that refs/main names; for "parakeet" that snapshot of the
// repository. False on any failure, an unknown engine or a refused id.
bool is_model_cached(std::string_view model, std::string_view engine = "whisper");

}  // namespace brelvo::transcription
