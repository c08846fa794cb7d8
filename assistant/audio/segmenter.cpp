#include "audio/segmenter.h"

#include "audio/audio_frame.h"
#include "common/program_files.h"
#include "transcription/whisper_transcriber.h"

#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <vector>

#include "webrtc/common_audio/vad/include/webrtc_vad.h"
#include "whisper.h"

namespace brelvo::audio {

Segmenter::Segmenter(std::size_t unit_bytes, std::size_t ring_capacity, std::size_t force_cut_units)
    : unit_bytes_(unit_bytes),
      ring_capacity_(ring_capacity),
      force_cut_units_(force_cut_units),
      end_heard_units_(std::max<std::size_t>(1, static_cast<std::size_t>(END_HEARD_RATIO * ring_capacity))) {}

Segmenter::~Segmenter() = default;

std::optional<std::string> Segmenter::add_frame(std::string_view pcm) {
  std::size_t pos = 0;
  if (!remainder_.empty()) {
    const std::size_t need = std::min(unit_bytes_ - remainder_.size(), pcm.size());
    remainder_.append(pcm.substr(0, need));
    pos = need;
    if (remainder_.size() == unit_bytes_) {
      const std::string unit = std::move(remainder_);
      remainder_.clear();
      process_unit(unit);
    }
  }
  while (pcm.size() - pos >= unit_bytes_) {
    process_unit(pcm.substr(pos, unit_bytes_));
    pos += unit_bytes_;
  }
  if (pos < pcm.size()) remainder_.append(pcm.substr(pos));

  if (completed_.empty()) return std::nullopt;
  std::string out = std::move(completed_.front());
  completed_.pop_front();
  return out;
}

std::optional<std::string> Segmenter::flush() {
  std::string out;
  for (std::string& done : completed_) out += done;
  const bool had_completed = !completed_.empty();
  completed_.clear();
  if (triggered_) {
    out += voiced_;
    voiced_.clear();
    voiced_units_ = 0;
    trailing_silent_ = 0;
    clear_ring();
    triggered_ = false;
  } else if (!had_completed) {
    return std::nullopt;
  }
  return out;
}

std::string Segmenter::peek() const {
  return triggered_ ? voiced_ : std::string();
}

void Segmenter::push_ring(std::string_view unit, bool speech) {
  if (ring_.size() == ring_capacity_) {
    if (ring_.front().second) --ring_speech_;
    ring_.pop_front();
  }
  ring_.emplace_back(std::string(unit), speech);
  if (speech) ++ring_speech_;
}

void Segmenter::clear_ring() {
  ring_.clear();
  ring_speech_ = 0;
}

void Segmenter::process_unit(std::string_view unit) {
  const bool speech = unit_is_speech(unit);
  const double capacity = static_cast<double>(ring_capacity_);
  if (!triggered_) {
    push_ring(unit, speech);
    if (static_cast<double>(ring_speech_) > VAD_TRIGGER_RATIO * capacity) {
      triggered_ = true;
      for (const auto& entry : ring_) voiced_ += entry.first;
      voiced_units_ = ring_.size();
      clear_ring();
    }
    return;
  }
  voiced_.append(unit);
  ++voiced_units_;
  trailing_silent_ = speech ? 0 : trailing_silent_ + 1;
  push_ring(unit, speech);
  const std::size_t silent = ring_.size() - ring_speech_;
  if (voiced_units_ >= force_cut_units_ || static_cast<double>(silent) > VAD_RELEASE_RATIO * capacity) emit();
}

void Segmenter::emit() {
  completed_.push_back(std::move(voiced_));
  voiced_.clear();
  voiced_units_ = 0;
  trailing_silent_ = 0;
  clear_ring();
  triggered_ = false;
}

struct VADSegmenter::Detector {
  VadInst* inst = nullptr;
  ~Detector() {
    if (inst) WebRtcVad_Free(inst);
  }
};

VADSegmenter::VADSegmenter()
    : Segmenter(FRAME_BYTES, PADDING_MS / FRAME_MS, MAX_SEGMENT_SECONDS * 1000 / FRAME_MS),
      detector_(std::make_unique<Detector>()) {
  detector_->inst = WebRtcVad_Create();
  if (!detector_->inst) throw VadUnavailable("webrtcvad: could not create the detector");
  if (WebRtcVad_Init(detector_->inst) != 0 || WebRtcVad_set_mode(detector_->inst, VAD_AGGRESSIVENESS) != 0) {
    throw VadUnavailable("webrtcvad: could not initialise the detector");
  }
}

VADSegmenter::~VADSegmenter() = default;

bool VADSegmenter::unit_is_speech(std::string_view unit) {
  std::int16_t samples[FRAME_SAMPLES];
  std::memcpy(samples, unit.data(), FRAME_BYTES);
  const int verdict = WebRtcVad_Process(detector_->inst, SAMPLE_RATE, samples, FRAME_SAMPLES);
  if (verdict < 0) throw std::runtime_error("webrtcvad: the detector rejected a frame");
  return verdict == 1;
}

namespace {

// The model file's bytes, read once per path for the whole process; each stream builds its own
// context (weights plus recurrent state) from them.
std::shared_ptr<const std::string> shared_model_bytes(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<const std::string>> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(path); it != cache.end()) return it->second;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw VadUnavailable("Silero model not found: " + path.string());
  auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (bytes->size() < 64) throw VadUnavailable("Silero model is truncated: " + path.string());
  cache[path] = bytes;
  return bytes;
}

struct MemoryReader {
  const std::string* bytes;
  std::size_t pos = 0;
  bool eof = false;
};

}  // namespace

struct SileroStream::Impl {
  std::shared_ptr<const std::string> model;
  whisper_vad_context* ctx = nullptr;
  std::vector<float> window = std::vector<float>(SILERO_WINDOW_SAMPLES, 0.0f);
  ~Impl() {
    if (ctx) whisper_vad_free(ctx);
  }
};

SileroStream::SileroStream(const std::filesystem::path& model_path) : impl_(std::make_unique<Impl>()) {
  transcription::ensure_whisper_library();
  impl_->model = shared_model_bytes(model_path);
  MemoryReader reader{impl_->model.get()};
  whisper_model_loader loader{};
  loader.context = &reader;
  loader.read = [](void* ctx, void* output, size_t size) -> size_t {
    auto* r = static_cast<MemoryReader*>(ctx);
    const std::size_t left = r->bytes->size() - r->pos;
    const std::size_t n = std::min(size, left);
    std::memcpy(output, r->bytes->data() + r->pos, n);
    r->pos += n;
    if (n < size) {
      std::memset(static_cast<char*>(output) + n, 0, size - n);
      r->eof = true;
    }
    return n;
  };
  loader.eof = [](void* ctx) { return static_cast<MemoryReader*>(ctx)->eof; };
  loader.close = [](void*) {};
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = 1;
  params.use_gpu = false;
  try {
    impl_->ctx = whisper_vad_init_with_params(&loader, params);
  } catch (const std::exception& e) {
    throw VadUnavailable(std::string("Silero model could not be loaded: ") + e.what());
  }
  if (!impl_->ctx) throw VadUnavailable("Silero model could not be loaded: " + model_path.string());
  // The recurrent state is not cleared by the model's constructor: start from zeros.
  whisper_vad_reset_state(impl_->ctx);
}

SileroStream::~SileroStream() = default;

double SileroStream::prob(std::string_view window) {
  const std::size_t n = std::min<std::size_t>(window.size() / 2, SILERO_WINDOW_SAMPLES);
  std::int16_t samples[SILERO_WINDOW_SAMPLES] = {};
  std::memcpy(samples, window.data(), n * 2);
  for (int i = 0; i < SILERO_WINDOW_SAMPLES; ++i) impl_->window[i] = samples[i] / 32768.0f;
  // The recurrent state is kept across calls; whisper.cpp pads each window by reflection instead
  // of prepending the previous window's tail.
  if (!whisper_vad_detect_speech_no_reset(impl_->ctx, impl_->window.data(), SILERO_WINDOW_SAMPLES) ||
      whisper_vad_n_probs(impl_->ctx) < 1) {
    throw VadUnavailable("Silero model failed to run");
  }
  return whisper_vad_probs(impl_->ctx)[0];
}

std::filesystem::path default_silero_model_path() {
  const std::filesystem::path relative = std::filesystem::path("models") / "ggml-silero-vad.bin";
  if (auto found = find_program_file(relative)) return *found;
  // Named where an installation keeps it, so that the failure to open it says where it belongs.
  const auto dir = program_dir();
  return dir ? *dir / relative : relative;
}

SileroVADSegmenter::SileroVADSegmenter(SpeechProbability probability, std::filesystem::path model_path)
    : Segmenter(SILERO_WINDOW_BYTES, std::max(2, PADDING_MS / 32), MAX_SEGMENT_SECONDS * 1000 / 32),
      probability_(std::move(probability)) {
  if (!probability_) {
    stream_ = std::make_unique<SileroStream>(model_path.empty() ? default_silero_model_path() : model_path);
    probability_ = [stream = stream_.get()](std::string_view window) { return stream->prob(window); };
  }
}

SileroVADSegmenter::~SileroVADSegmenter() = default;

bool SileroVADSegmenter::unit_is_speech(std::string_view unit) {
  return probability_(unit) > SILERO_SPEECH_THRESHOLD;
}

std::unique_ptr<Segmenter> build_segmenter(const SegmenterOptions& options) {
  static std::once_flag logged;
  std::unique_ptr<Segmenter> segmenter;
  std::string choice;
  try {
    segmenter = std::make_unique<SileroVADSegmenter>(SpeechProbability{}, options.silero_model_path);
    choice = "silero";
  } catch (const std::exception& silero_error) {
    segmenter = std::make_unique<VADSegmenter>();
    choice = "webrtcvad (silero unavailable: " + std::string(silero_error.what()) + ")";
  }
  std::call_once(logged, [&] { std::cerr << "[recorder] VAD backend: " << choice << std::endl; });
  return segmenter;
}

}  // namespace brelvo::audio
