// Who spoke when, and voice prints: the adapter that turns 16 kHz audio into speaker turns with
// the separation library, the embedding of utterances, one print per speaker, and the matching
// of prints against the people the user has named. The library-backed functions load models and
// run them: call them only in a worker process (a model of the wrong kind can crash the
// process). The pure functions are safe from any thread.
#pragma once

#include "common/files.h"

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvo::diarization {

struct Turn {
  double start = 0;  // seconds from the start of the diarized audio
  double end = 0;
  int speaker = 0;  // small non-negative index chosen by the clustering
  bool operator==(const Turn&) const = default;
};

// The separation library is missing, refused its models or failed to run.
struct DiarizationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using ProgressFn = std::function<void(double)>;

// Clustering settings read at each diarization: BRELVO_DIARIZATION_THRESHOLD (default 0.8) and
// BRELVO_DIARIZATION_MAX_AUTO (default 10); empty values count as unset.
double clustering_threshold();
int max_auto_speakers();

// Turns of `pcm` (16-bit little-endian mono, 16 kHz) sorted by start. `speakers` > 0 fixes the
// count; otherwise the threshold decides, never giving more than max_auto_speakers(). Fetches
// missing models first. Throws DiarizationError, or the download's error.
std::vector<Turn> diarize_pcm(std::string_view pcm, int speakers = 0, const std::optional<fs::path>& folder = {},
                              const std::optional<std::string>& embedding = {}, const ProgressFn& progress = {});

// The replaceable diarize function of a session's separation.
using DiarizeFn = std::function<std::vector<Turn>(std::string_view pcm, int speakers, const ProgressFn& progress)>;

// 16 kHz float samples to an embedding vector (empty when the audio gives none).
using EmbeddingFn = std::function<std::vector<double>(std::span<const float> samples)>;

// The embedding function of the cached model of `embedding` in `folder` (never downloading).
// Throws DiarizationError when the model is not cached or cannot be loaded.
EmbeddingFn embedding_function(const std::optional<std::string>& embedding, const std::optional<fs::path>& folder = {});

// Voice-print limits.
inline constexpr double MIN_PRINT_UTTERANCE_S = 0.6;
inline constexpr double MAX_PRINT_UTTERANCE_S = 12.0;
inline constexpr int MAX_PRINT_UTTERANCES = 24;

// Speaker index -> the mean of the unit-length embeddings of its bounded utterances. Speakers
// without a usable utterance or embedding get no print.
std::map<int, std::vector<double>> compute_centroids(std::string_view pcm, const std::vector<Turn>& turns,
                                                     const EmbeddingFn& embed);

// 0 for empty vectors, different lengths or a zero norm; else dot / (|a| |b|).
double cosine_similarity(const std::vector<double>& a, const std::vector<double>& b);

struct Suggestion {
  std::string name;
  double confidence = 0;  // rounded to 3 decimals
  bool operator==(const Suggestion&) const = default;
};

// BRELVO_VOICE_MATCH_THRESHOLD, read once per process, default 0.5.
double voice_match_threshold();

// Label -> suggested person; a person goes to one speaker at most, best scores first.
std::map<std::string, Suggestion> match_profiles(
    const std::map<std::string, std::vector<double>>& prints,
    const std::vector<std::pair<std::string, std::vector<double>>>& profiles,
    std::optional<double> threshold = std::nullopt);

}  // namespace brelvo::diarization
