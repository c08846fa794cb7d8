// The speaker-separation library (sherpa-onnx's C interface), loaded at run time with dlopen so
// that the program runs without it. The declarations are our own, for the one pinned version:
// the library is taken only when it reports that version and every function below resolves.
// Loaded once per folder and process; the table is immutable afterwards and safe from any
// thread (the objects the functions create are not shared between threads).
#pragma once

#include "common/files.h"

#include <cstdint>
#include <optional>
#include <string>

namespace brelvo::diarization {

inline constexpr const char* SHERPA_ONNX_VERSION = "1.13.8";
inline constexpr const char* SHERPA_ONNX_LIBRARY = "libsherpa-onnx-c-api.so";

// Layouts of the pinned version's configuration and result records.
namespace so {
struct EmbeddingConfig {
  const char* model;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
};
struct PyannoteConfig {
  const char* model;
  float window_shift_ratio;
};
struct SegmentationConfig {
  PyannoteConfig pyannote;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
};
struct ClusteringConfig {
  std::int32_t num_clusters;  // > 0 fixes the count; otherwise the threshold decides
  float threshold;
  std::int32_t compute_confidence;
};
struct DiarizationConfig {
  SegmentationConfig segmentation;
  EmbeddingConfig embedding;
  ClusteringConfig clustering;
  float min_duration_on;
  float min_duration_off;
};
struct Segment {
  float start;
  float end;
  std::int32_t speaker;
  float confidence;
};
static_assert(sizeof(Segment) == 16);
using ProgressCallback = std::int32_t (*)(std::int32_t done, std::int32_t total, void* arg);
}  // namespace so

struct SherpaApi {
  const char* (*version)();
  const void* (*create_diarization)(const so::DiarizationConfig*);
  void (*destroy_diarization)(const void*);
  std::int32_t (*diarization_sample_rate)(const void*);
  void (*diarization_set_config)(const void*, const so::DiarizationConfig*);
  const void* (*process_with_callback)(const void*, const float*, std::int32_t, so::ProgressCallback, void*);
  std::int32_t (*result_num_segments)(const void*);
  const so::Segment* (*result_sorted_segments)(const void*);
  void (*destroy_segments)(const so::Segment*);
  void (*destroy_result)(const void*);
  const void* (*create_extractor)(const so::EmbeddingConfig*);
  void (*destroy_extractor)(const void*);
  std::int32_t (*extractor_dim)(const void*);
  const void* (*extractor_create_stream)(const void*);
  void (*stream_accept_waveform)(const void*, std::int32_t, const float*, std::int32_t);
  void (*stream_input_finished)(const void*);
  std::int32_t (*extractor_is_ready)(const void*, const void*);
  const float* (*extractor_compute)(const void*, const void*);
  void (*extractor_destroy_embedding)(const float*);
  void (*destroy_stream)(const void*);
};

// The folder the library is loaded from: BRELVO_SHERPA_ONNX_DIR when set, else the running
// program's own folder when it holds the library (an installation), else the nearest folder above
// it that does (a build folder's root, where the build links the pinned library), else the
// program's own folder.
fs::path sherpa_library_dir();

struct SherpaLoad {
  const SherpaApi* api = nullptr;  // null when unavailable
  std::string reason;              // why not, when unavailable
};

// Loads the library of `dir` (default sherpa_library_dir()) once; never throws.
SherpaLoad load_sherpa(const std::optional<fs::path>& dir = std::nullopt);

}  // namespace brelvo::diarization
