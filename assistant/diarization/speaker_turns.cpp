/*
 * Turns 16 kHz audio into speaker turns and voice prints, and matches prints with named people.
 * diarize_pcm makes sure the models are there, fills the library's configuration and runs a
 * Diarizer, a second time if the automatic clustering found too many voices. compute_centroids
 * cuts samples out of those turns and passes them to an EmbeddingFn, normally the one from
 * embedding_function, to get one mean vector per speaker. match_profiles then compares such
 * vectors by cosine similarity and hands out names greedily. The library calls go through the
 * table that api_or_throw fetches.
 */
#include "diarization/speaker_turns.h"

#include "diarization/diarization_models.h"
#include "diarization/sherpa_library.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

namespace brelvo::diarization {

namespace {

constexpr int SAMPLE_RATE = 16000;

// Takes the leading number and ignores what follows it: "0.7x" gives 0.7, while "abc" gives
// nothing, so the caller's default applies.
std::optional<double> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(v, &end);
  if (end == v) return std::nullopt;
  return value;
}

// The reference outlives the local `load`, because load_sherpa never frees a table it has handed
// out.
const SherpaApi& api_or_throw() {
  const SherpaLoad load = load_sherpa();
  if (!load.api) throw DiarizationError(load.reason);
  return *load.api;
}

int thread_count() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

// Joins each low and high byte into a signed 16-bit sample and scales it to -1 up to just below 1:
// bytes 00 40 make 16384 and so 0.5, bytes 00 80 make -32768 and so -1.0. An odd last byte is
// dropped.
std::vector<float> to_floats(std::string_view pcm) {
  const std::size_t n = pcm.size() / 2;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto lo = static_cast<unsigned char>(pcm[2 * i]);
    const auto hi = static_cast<unsigned char>(pcm[2 * i + 1]);
    out[i] = static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8))) / 32768.0f;
  }
  return out;
}

struct ProgressBridge {
  const ProgressFn* progress;
};

std::int32_t on_chunk(std::int32_t done, std::int32_t total, void* arg) {
  const auto* bridge = static_cast<ProgressBridge*>(arg);
  // A total of zero counts as finished, which avoids the division; 3 of 4 chunks report 0.75.
  const double f = total <= 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / total);
  (*bridge->progress)(f);
  return 0;
}

class Diarizer {
 public:
  Diarizer(const SherpaApi& api, const so::DiarizationConfig& config) : api_(api) {
    handle_ = api_.create_diarization(&config);
    if (!handle_) throw DiarizationError("speaker separation could not load its models");
    if (api_.diarization_sample_rate(handle_) != SAMPLE_RATE)
      throw DiarizationError("the speaker segmentation model does not take 16 kHz audio");
  }
  ~Diarizer() { api_.destroy_diarization(handle_); }
  Diarizer(const Diarizer&) = delete;
  Diarizer& operator=(const Diarizer&) = delete;

  void set_config(const so::DiarizationConfig& config) { api_.diarization_set_config(handle_, &config); }

  // Copies the library's segments into Turns, then frees the segment array and the result, which
  // are separate objects with their own destroy functions. `bridge` may live on the stack because
  // it is only needed during the processing call.
  std::vector<Turn> run(const std::vector<float>& samples, const ProgressFn& progress) {
    ProgressBridge bridge{&progress};
    const void* result = api_.process_with_callback(handle_, samples.data(), static_cast<std::int32_t>(samples.size()),
                                                    progress ? &on_chunk : nullptr, progress ? &bridge : nullptr);
    if (!result) throw DiarizationError("speaker separation failed on this audio");
    const std::int32_t n = api_.result_num_segments(result);
    std::vector<Turn> turns;
    if (n > 0) {
      const so::Segment* segments = api_.result_sorted_segments(result);
      if (segments) {
        for (std::int32_t i = 0; i < n; ++i) turns.push_back({segments[i].start, segments[i].end, segments[i].speaker});
        api_.destroy_segments(segments);
      }
    }
    api_.destroy_result(result);
    std::stable_sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) { return a.start < b.start; });
    return turns;
  }

 private:
  const SherpaApi& api_;
  const void* handle_ = nullptr;
};

}  // namespace

double clustering_threshold() {
  return env_number("BRELVO_DIARIZATION_THRESHOLD").value_or(0.8);
}

int max_auto_speakers() {
  const auto v = env_number("BRELVO_DIARIZATION_MAX_AUTO");
  // Anything below 1 falls back to 10, since a call needs at least one voice; 3.9 is cut to 3.
  return v && *v >= 1 ? static_cast<int>(*v) : 10;
}

std::vector<Turn> diarize_pcm(std::string_view pcm, int speakers, const std::optional<fs::path>& folder,
                              const std::optional<std::string>& embedding, const ProgressFn& progress) {
  ensure_models(folder, embedding);
  const SherpaApi& api = api_or_throw();
  const fs::path dir = diarization_models_dir(folder);
  // The configuration holds bare pointers into these two strings, so they must live until the last
  // use of `config`, including the set_config call further down.
  const std::string segmentation = (dir / SEGMENTATION_FILE).string();
  const std::string embedder = (dir / embedding_file_name(embedding)).string();

  so::DiarizationConfig config{};
  config.segmentation.pyannote.model = segmentation.c_str();
  config.segmentation.pyannote.window_shift_ratio = 0.1f;
  config.segmentation.num_threads = thread_count();
  config.segmentation.provider = "cpu";
  config.embedding.model = embedder.c_str();
  config.embedding.num_threads = thread_count();
  config.embedding.provider = "cpu";
  config.clustering.num_clusters = speakers > 0 ? speakers : -1;
  config.clustering.threshold = static_cast<float>(clustering_threshold());
  config.clustering.compute_confidence = 0;
  config.min_duration_on = 0.3f;
  config.min_duration_off = 0.5f;

  Diarizer diarizer(api, config);
  const std::vector<float> samples = to_floats(pcm);
  std::vector<Turn> turns = diarizer.run(samples, progress);
  if (speakers <= 0) {
    // The threshold alone may split a call into too many voices: cluster again with the most.
    const int most = max_auto_speakers();
    std::set<int> found;
    for (const auto& t : turns) found.insert(t.speaker);
    if (static_cast<int>(found.size()) > most) {
      // With 14 voices found and a maximum of 10, the same audio is clustered again with the count
      // fixed at 10. The second run gets no progress function, so the fraction shown to the user
      // does not start over.
      config.clustering.num_clusters = most;
      diarizer.set_config(config);
      turns = diarizer.run(samples, {});
    }
  }
  return turns;
}

EmbeddingFn embedding_function(const std::optional<std::string>& embedding, const std::optional<fs::path>& folder) {
  const fs::path file = diarization_models_dir(folder) / embedding_file_name(embedding);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    throw DiarizationError("embedding model '" + resolve_embedding(embedding) + "' not cached");
  const SherpaApi& api = api_or_throw();
  const std::string model = file.string();
  so::EmbeddingConfig config{model.c_str(), thread_count(), 0, "cpu"};
  const void* raw = api.create_extractor(&config);
  if (!raw) throw DiarizationError("the speaker embedding model could not be loaded");
  // The returned function holds this pointer, and its copies share it, so the extractor is
  // destroyed with the last copy.
  std::shared_ptr<const void> extractor(raw, [&api](const void* p) { api.destroy_extractor(p); });
  const int dim = api.extractor_dim(raw);
  return [&api, extractor, dim](std::span<const float> samples) {
    std::vector<double> out;
    const void* stream = api.extractor_create_stream(extractor.get());
    if (!stream) return out;
    api.stream_accept_waveform(stream, SAMPLE_RATE, samples.data(), static_cast<std::int32_t>(samples.size()));
    api.stream_input_finished(stream);
    if (api.extractor_is_ready(extractor.get(), stream)) {
      if (const float* v = api.extractor_compute(extractor.get(), stream)) {
        out.assign(v, v + std::max(0, dim));
        api.extractor_destroy_embedding(v);
      }
    }
    api.destroy_stream(stream);
    return out;
  };
}

std::map<int, std::vector<double>> compute_centroids(std::string_view pcm, const std::vector<Turn>& turns,
                                                     const EmbeddingFn& embed) {
  const std::size_t total = pcm.size() / 2;
  const auto max_samples = static_cast<std::size_t>(MAX_PRINT_UTTERANCE_S * SAMPLE_RATE);
  std::map<int, std::vector<std::vector<float>>> cuts;
  for (const auto& t : turns) {
    auto& mine = cuts[t.speaker];
    // The first 24 usable turns count, in the order of `turns`; shorter or empty ones use up no
    // place.
    if (static_cast<int>(mine.size()) >= MAX_PRINT_UTTERANCES) continue;
    if (t.end - t.start < MIN_PRINT_UTTERANCE_S) continue;
    const auto from = static_cast<std::size_t>(std::max(0.0, std::floor(t.start * SAMPLE_RATE)));
    auto to = static_cast<std::size_t>(std::max(0.0, std::floor(t.end * SAMPLE_RATE)));
    // Limits the cut to the audio and to 12 seconds: a turn from 1 to 15 s starts at sample 16000
    // and stops at 208000, not 240000. A turn that begins after the end of the audio leaves
    // nothing and is skipped below.
    to = std::min({to, total, from + max_samples});
    if (to <= from) continue;
    mine.push_back(to_floats(pcm.substr(from * 2, (to - from) * 2)));
  }
  std::map<int, std::vector<double>> prints;
  for (const auto& [speaker, pieces] : cuts) {
    std::vector<double> sum;
    int used = 0;
    for (const auto& piece : pieces) {
      std::vector<double> e = embed(piece);
      double norm = 0;
      for (double x : e) norm += x * x;
      norm = std::sqrt(norm);
      // A zero or non-finite norm would put NaN into the sum and spoil the whole print, so such a
      // piece is left out.
      if (e.empty() || norm == 0 || !std::isfinite(norm)) continue;
      if (sum.empty()) sum.assign(e.size(), 0.0);
      if (e.size() != sum.size()) continue;
      // Scaled to unit length first, so that each utterance weighs the same whatever the size of
      // its vector. The mean itself is usually shorter than 1, which cosine_similarity evens out.
      for (std::size_t i = 0; i < e.size(); ++i) sum[i] += e[i] / norm;
      ++used;
    }
    if (used == 0) continue;
    for (double& x : sum) x /= used;
    prints[speaker] = std::move(sum);
  }
  return prints;
}

double cosine_similarity(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

double voice_match_threshold() {
  static const double threshold = env_number("BRELVO_VOICE_MATCH_THRESHOLD").value_or(0.5);
  return threshold;
}

std::map<std::string, Suggestion> match_profiles(
    const std::map<std::string, std::vector<double>>& prints,
    const std::vector<std::pair<std::string, std::vector<double>>>& profiles, std::optional<double> threshold) {
  const double limit = threshold.value_or(voice_match_threshold());
  std::vector<std::tuple<double, std::string, std::string>> pairs;  // score, label, name
  for (const auto& [label, print] : prints) {
    for (const auto& [name, vector] : profiles) {
      const double score = cosine_similarity(print, vector);
      if (score >= limit) pairs.emplace_back(score, label, name);
    }
  }
  // Sorted from the highest score down, with ties broken by label and name, so the result does not
  // depend on the order of the profiles. With A-X 0.9, B-X 0.8 and B-Y 0.6, A gets X, the second
  // pair is passed over because X is taken, and B gets Y.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a > b; });
  std::map<std::string, Suggestion> out;
  std::set<std::string> used;
  for (const auto& [score, label, name] : pairs) {
    if (out.count(label) || used.count(name)) continue;
    // Rounded only here, after the comparison with the limit: 0.4996 fails a limit of 0.5 although
    // it would round to it.
    out[label] = Suggestion{name, std::round(score * 1000.0) / 1000.0};
    used.insert(name);
  }
  return out;
}

}  // namespace brelvo::diarization
