#include "transcription/whisper_transcriber.h"

#include "transcription/hub_cache.h"
#include "transcription/hub_client.h"
#include "transcription/quantized_weights.h"

#include "whisper.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace brelvo::transcription {

namespace {

// ggml's threads meet at a barrier after every operation, through OpenMP (cmake/ThirdParty.cmake).
// A thread that waits there spins GOMP_SPINCOUNT times, then sleeps. libgomp's default (about
// 3 ms of spinning) holds a core for nothing whenever a thread of the pass is descheduled, and a
// pass on more threads than free cores collapses; never spinning costs every barrier a wake-up
// (small, 8 cores, quiet: 1.20 s against 0.82 s a pass at 6 threads). 300 spins, a few
// microseconds, cover the usual wait at a barrier. libgomp reads its environment once, in a
// constructor of its own, which this one precedes (libgomp is linked into the program, and this
// priority runs before the default). A policy the environment gives is kept.
__attribute__((constructor(101))) void set_barrier_wait() {
  if (!std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT")) ::setenv("GOMP_SPINCOUNT", "300", 0);
}

double read_threshold() {
  const char* env = std::getenv("BRELVO_NO_SPEECH_THRESHOLD");
  if (!env || !*env) return 0.6;
  char* end = nullptr;
  const double value = std::strtod(env, &end);
  while (end && (*end == ' ' || *end == '\t' || *end == '\n')) ++end;
  if (end == env || (end && *end) || !std::isfinite(value)) return 0.6;
  return value;
}

// Decodes under way in this process, over every engine: they share the free cores.
std::atomic<int> decodes_in_flight{0};

}  // namespace

int usable_cores(int cores, double free_cores) {
  // A core three quarters idle counts: the reading is an average over the last second.
  const int usable = static_cast<int>(std::floor(std::max(0.0, free_cores) + 0.25));
  return std::clamp(usable, 0, std::max(1, cores));
}

int decode_threads(int cores, double free_cores, int in_flight, bool fast) {
  // More threads than free cores leave the pass waiting for a descheduled thread at every
  // barrier; the short spin before a wait (above) keeps that from a collapse when the load
  // changes during a pass.
  const int share = std::max(1, usable_cores(cores, free_cores) / std::max(1, in_flight));
  return std::min(share, fast ? 2 : FINAL_THREADS_MAX);
}

Sampling sampling_for(bool fast) {
  if (fast) return {1, false};
  return {2, true};
}

namespace {

std::size_t encoder_frames(std::size_t samples) {
  // 50 encoder frames per second: one per 320 samples
  return (samples + 319) / 320;
}

int clamp_ctx(std::size_t wanted, int model_ctx) {
  return static_cast<int>(std::min<std::size_t>(wanted, static_cast<std::size_t>(std::max(1, model_ctx))));
}

}  // namespace

int audio_ctx_for(std::size_t samples, bool fast, int model_ctx) {
  const std::size_t frames = encoder_frames(samples);
  const std::size_t wanted =
      fast ? frames + AUDIO_CTX_MARGIN
           : std::max<std::size_t>(FINAL_AUDIO_CTX_FLOOR, frames + 2 * static_cast<std::size_t>(AUDIO_CTX_MARGIN));
  return clamp_ctx(wanted, model_ctx);
}

int guard_audio_ctx_for(std::size_t samples, int model_ctx) {
  const std::size_t frames = encoder_frames(samples);
  return clamp_ctx(
      std::max<std::size_t>(GUARD_AUDIO_CTX_FLOOR, frames + 2 * static_cast<std::size_t>(AUDIO_CTX_MARGIN)), model_ctx);
}

std::optional<std::string> short_context_failure(const std::vector<PassSegment>& segments, std::size_t samples) {
  if (segments.empty()) return std::nullopt;
  std::vector<int> tokens;
  for (const PassSegment& segment : segments) tokens.insert(tokens.end(), segment.tokens.begin(), segment.tokens.end());
  // A phrase of up to 8 tokens said 3 times or more back to back, 12 tokens in all at least.
  for (std::size_t n = 1; n <= 8; ++n) {
    for (std::size_t i = 0; i + 2 * n <= tokens.size(); ++i) {
      std::size_t repeats = 1;
      while (i + (repeats + 1) * n <= tokens.size() &&
             std::equal(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                        tokens.begin() + static_cast<std::ptrdiff_t>(i + n),
                        tokens.begin() + static_cast<std::ptrdiff_t>(i + repeats * n))) {
        ++repeats;
      }
      if (repeats >= 3 && repeats * n >= 12) return "repetition";
    }
  }
  const double seconds = static_cast<double>(samples) / SAMPLE_RATE;
  // Speech holds about 4 tokens a second; whisper.cpp stops a window that never ends at its
  // token budget.
  if (!segments.back().closed || static_cast<double>(tokens.size()) > 8.0 * seconds + 16.0) return "no end";
  // The segmenter keeps about 0.6 s of silence after the speech.
  const double last = static_cast<double>(segments.back().t1) / 100.0;
  if (last < seconds - 0.6 - 2.0) return "stops early";
  return std::nullopt;
}

double no_speech_threshold() {
  static const double value = read_threshold();
  return value;
}

void ensure_whisper_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(
        [](ggml_log_level level, const char* text, void*) {
          if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
        },
        nullptr);
  });
}

struct WhisperTranscriber::Engine {
  // Decodes hold it shared; close holds it alone, so it waits for decodes in flight.
  std::shared_mutex lifetime;
  whisper_context* ctx = nullptr;

  // Decoder states not in use; a decode takes one (or makes one) and gives it back, so no two
  // decodes ever share a state.
  std::mutex pool_mutex;
  std::vector<whisper_state*> idle;

  mutable std::mutex counters_mutex;
  FilterCounters counters;
  DecodeSplit split;

  std::shared_ptr<CoreSampler> cores;  // none when the options give the load

  // The decoder's start of the first window: [prev, prompt..., sot, task tokens], as whisper.cpp
  // builds it from INITIAL_PROMPT; later windows start from the task tokens alone.
  std::vector<whisper_token> first_window_prompt;
  std::vector<whisper_token> later_window_prompt;

  whisper_state* take_state() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        whisper_state* state = idle.back();
        idle.pop_back();
        return state;
      }
    }
    whisper_state* state = whisper_init_state(ctx);
    if (!state) throw TranscriptionError("cannot allocate a Whisper decoder state");
    return state;
  }

  void give_back(whisper_state* state) {
    std::lock_guard lock(pool_mutex);
    idle.push_back(state);
  }

  ~Engine() { free_all(); }

  void free_all() {
    for (auto* state : idle) whisper_free_state(state);
    idle.clear();
    if (ctx) whisper_free(ctx);
    ctx = nullptr;
  }
};

// whisper.cpp 1.9.1 reads the no-speech probability from the first row of the prompt's logits,
// which is never computed when a prompt precedes the start token, so its per-segment value is
// stale. The tracker takes it again for each window that produced segments. For the first
// window the start token's row is there to read while the first token is chosen (the prompt is
// the initial prompt, known here); later windows, whose prompt whisper.cpp builds from earlier
// text, are measured after the start token alone (no conditioning on earlier text), while the
// state still holds that window's audio: before the next window is encoded, and after the last.
struct WhisperTranscriber::WindowTracker {
  whisper_context* ctx;
  Engine* engine;
  int threads;
  int window = 0;                        // windows begun
  int first_segment = 0;                 // first segment of the current window
  std::optional<double> first_window_p;  // read while the first window chose its first token
  std::chrono::steady_clock::time_point encoder_begun{}, first_logits{};
  std::vector<double> no_speech;  // per segment
  std::string error;

  static double no_speech_of(whisper_context* ctx, const float* logits) {
    const int n_vocab = whisper_n_vocab(ctx);
    const float top = *std::max_element(logits, logits + n_vocab);
    double sum = 0.0;
    for (int i = 0; i < n_vocab; ++i) sum += std::exp(static_cast<double>(logits[i] - top));
    return std::exp(static_cast<double>(logits[whisper_token_nosp(ctx)] - top)) / sum;
  }

  static bool on_encoder_begin(whisper_context*, whisper_state* state, void* user) {
    auto& self = *static_cast<WindowTracker*>(user);
    if (self.window > 0) self.finish_window(state);
    if (self.window == 0) self.encoder_begun = std::chrono::steady_clock::now();
    ++self.window;
    return self.error.empty();
  }

  // Called for every token choice (from several threads for later tokens); only the first
  // choice of the first window, on the calling thread, reads anything.
  static void on_logits(whisper_context* ctx, whisper_state* state, const whisper_token_data*, int n_tokens,
                        float* filtered, void* user) {
    auto& self = *static_cast<WindowTracker*>(user);
    if (n_tokens != 0 || self.window != 1 || self.first_window_p) return;
    if (self.first_logits == std::chrono::steady_clock::time_point{}) {
      self.first_logits = std::chrono::steady_clock::now();
    }
    const auto& prompt = self.engine->first_window_prompt;
    const int n_vocab = whisper_n_vocab(ctx);
    const float* row = whisper_get_logits_from_state(state) + (prompt.size() - 1) * static_cast<size_t>(n_vocab);
    // the filtered copy is the row itself with special tokens masked: the first text tokens must
    // agree, or this is not the row of the start token
    const whisper_token checked = std::min<whisper_token>(64, whisper_token_eot(ctx));
    for (whisper_token t = 0; t < checked; ++t) {
      if (std::isfinite(filtered[t]) && filtered[t] != row[t]) return;
    }
    self.first_window_p = no_speech_of(ctx, row);
  }

  void finish_window(whisper_state* state) {
    const int n = whisper_full_n_segments_from_state(state);
    if (n <= first_segment) return;
    double p = 0.0;
    if (window == 1 && first_window_p) {
      p = *first_window_p;
    } else {
      const auto& prompt = window == 1 ? engine->first_window_prompt : engine->later_window_prompt;
      if (whisper_decode_with_state(ctx, state, prompt.data(), static_cast<int>(prompt.size()), 0, threads) != 0) {
        error = "Whisper decode failed (no-speech probability)";
        return;
      }
      p = no_speech_of(ctx, whisper_get_logits_from_state(state) + (prompt.size() - 1) * whisper_n_vocab(ctx));
    }
    no_speech.resize(static_cast<size_t>(n), p);
    first_segment = n;
  }
};

WhisperTranscriber::WhisperTranscriber(const std::string& model, WhisperOptions options)
    : label_(model), options_(options), engine_(std::make_unique<Engine>()) {
  const auto spec = resolve_whisper_model(model);
  if (!spec) throw std::invalid_argument("unknown Whisper model: " + model);
  std::optional<fs::path> path = cached_file(spec->repo, spec->file);
  if (!path) path = hub_download(spec->repo, spec->file);
  load(weights_to_load(*path));
}

WhisperTranscriber::WhisperTranscriber(const fs::path& ggml_file, std::string label, WhisperOptions options)
    : label_(std::move(label)), options_(options), engine_(std::make_unique<Engine>()) {
  load(ggml_file);
}

WhisperTranscriber::~WhisperTranscriber() {
  close();
}

void WhisperTranscriber::load(const fs::path& ggml_file) {
  ensure_whisper_library();
  if (!options_.core_load) engine_->cores = shared_core_sampler();
  if (!options_.no_speech_threshold) options_.no_speech_threshold = no_speech_threshold();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  engine_->ctx = whisper_init_from_file_with_params_no_state(ggml_file.c_str(), params);
  if (!engine_->ctx) throw std::runtime_error("cannot load Whisper model " + label_ + " from " + ggml_file.string());
  whisper_context* ctx = engine_->ctx;
  std::vector<whisper_token> task = {whisper_token_sot(ctx)};
  if (whisper_is_multilingual(ctx)) {
    task.push_back(whisper_token_lang(ctx, whisper_lang_id("en")));
    task.push_back(whisper_token_transcribe(ctx));
  }
  // first-release distilled models decode without timestamps (whisper.cpp forces it)
  if (whisper_model_n_text_layer(ctx) == 2 && whisper_n_vocab(ctx) != 51866) task.push_back(whisper_token_not(ctx));
  std::vector<whisper_token> prompt(1024);
  const int n = whisper_tokenize(ctx, INITIAL_PROMPT, prompt.data(), static_cast<int>(prompt.size()));
  prompt.resize(static_cast<size_t>(std::max(0, n)));
  const size_t keep = static_cast<size_t>(std::max(0, whisper_n_text_ctx(ctx) / 2 - 1));
  if (prompt.size() > keep) prompt.erase(prompt.begin(), prompt.end() - static_cast<std::ptrdiff_t>(keep));
  if (!prompt.empty()) {
    engine_->first_window_prompt.push_back(whisper_token_prev(ctx));
    engine_->first_window_prompt.insert(engine_->first_window_prompt.end(), prompt.begin(), prompt.end());
  }
  engine_->first_window_prompt.insert(engine_->first_window_prompt.end(), task.begin(), task.end());
  engine_->later_window_prompt = task;
  std::printf("[backend] whisper model ready: %s\n", label_.c_str());
  std::fflush(stdout);
}

namespace {

const char* weight_type_name(int ftype) {
  switch (ftype) {
    case 0:
      return "f32";
    case 1:
      return "f16";
    case 2:
      return "q4_0";
    case 3:
      return "q4_1";
    case 7:
      return "q8_0";
    case 8:
      return "q5_0";
    case 9:
      return "q5_1";
    default:
      return "other";
  }
}

}  // namespace

std::vector<PassSegment> WhisperTranscriber::run_pass(const DecodeInputs& in, const std::atomic<bool>* cancel,
                                                      PassTiming& timing) {
  if (options_.stand_in) {
    std::vector<PassSegment> out = options_.stand_in(in);
    if (cancel && cancel->load()) throw DecodeCancelled();
    return out;
  }
  whisper_context* ctx = engine_->ctx;
  whisper_state* state = engine_->take_state();
  whisper_full_params params =
      whisper_full_default_params(in.sampling.beam_size > 1 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
  params.n_threads = in.threads;
  params.language = "en";
  params.detect_language = false;
  params.translate = false;
  params.no_context = true;
  params.initial_prompt = in.prompt.c_str();
  params.no_speech_thold = static_cast<float>(*options_.no_speech_threshold);
  params.vad = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  if (in.sampling.beam_size > 1) params.beam_search.beam_size = in.sampling.beam_size;
  if (!in.sampling.temperature_fallback) params.temperature_inc = 0.0f;
  params.audio_ctx = in.audio_ctx;
  if (cancel) {
    params.abort_callback = [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); };
    params.abort_callback_user_data = const_cast<std::atomic<bool>*>(cancel);
  }
  WindowTracker windows{ctx, engine_.get(), in.threads};
  params.encoder_begin_callback = &WindowTracker::on_encoder_begin;
  params.encoder_begin_callback_user_data = &windows;
  params.logits_filter_callback = &WindowTracker::on_logits;
  params.logits_filter_callback_user_data = &windows;

  const int rc = whisper_full_with_state(ctx, state, params, in.audio.data(), static_cast<int>(in.audio.size()));
  if (cancel && cancel->load()) {
    // a stopped decode leaves the state half-way; it is not reused
    if (rc != -7) whisper_free_state(state);
    throw DecodeCancelled();
  }
  if (rc == 0 && windows.error.empty()) windows.finish_window(state);
  if (rc != 0 || !windows.error.empty()) {
    // whisper.cpp frees the state itself when it fails to grow its cache (-7)
    if (rc != -7) whisper_free_state(state);
    if (rc != 0) throw TranscriptionError("Whisper decode failed (code " + std::to_string(rc) + ")");
    throw TranscriptionError(windows.error);
  }
  std::vector<PassSegment> segments;
  const int n = whisper_full_n_segments_from_state(state);
  const whisper_token eot = whisper_token_eot(ctx);
  const whisper_token beg = whisper_token_beg(ctx);
  segments.reserve(static_cast<size_t>(std::max(0, n)));
  for (int i = 0; i < n; ++i) {
    PassSegment segment;
    const char* text = whisper_full_get_segment_text_from_state(state, i);
    segment.text = text ? text : "";
    segment.t0 = whisper_full_get_segment_t0_from_state(state, i);
    segment.t1 = whisper_full_get_segment_t1_from_state(state, i);
    const int tokens = whisper_full_n_tokens_from_state(state, i);
    for (int k = 0; k < tokens; ++k) {
      const whisper_token id = whisper_full_get_token_id_from_state(state, i, k);
      if (id < eot) segment.tokens.push_back(id);
    }
    segment.closed = tokens > 0 && whisper_full_get_token_id_from_state(state, i, tokens - 1) >= beg;
    const size_t index = static_cast<size_t>(i);
    segment.no_speech_prob = index < windows.no_speech.size() ? windows.no_speech[index] : 0.0;
    segments.push_back(std::move(segment));
  }
  engine_->give_back(state);
  timing.encoder_begun = windows.encoder_begun;
  timing.first_logits = windows.first_logits;
  return segments;
}

FilterResult WhisperTranscriber::decode(std::span<const float> audio, bool fast, const std::atomic<bool>* cancel) {
  // whisper.cpp would decode the state's previous spectrogram again when given no samples
  if (audio.empty()) return {};
  if (audio.size() > static_cast<size_t>(INT_MAX)) throw TranscriptionError("utterance too long to decode");

  std::shared_lock lifetime(engine_->lifetime);
  if (!engine_->ctx) throw TranscriptionError("the Whisper engine is closed");
  if (cancel && cancel->load()) throw DecodeCancelled();
  struct InFlight {
    std::atomic<int>& count;
    int now;
    explicit InFlight(std::atomic<int>& c) : count(c), now(++c) {}
    ~InFlight() { --count; }
  } in_flight(decodes_in_flight);
  int threads = options_.threads;
  if (threads <= 0) {
    const CoreLoad load = core_load();
    threads = decode_threads(load.cores, load.free, in_flight.now, fast);
  }

  DecodeInputs in;
  in.audio = audio;
  in.threads = threads;
  in.sampling = sampling_for(fast);
  in.prompt = INITIAL_PROMPT;
  in.weights = weight_type_name(whisper_model_ftype(engine_->ctx));
  if (!options_.full_context) {
    in.audio_ctx = audio_ctx_for(audio.size(), fast, whisper_model_n_audio_ctx(engine_->ctx));
  }

  const auto t0 = std::chrono::steady_clock::now();
  PassTiming timing;
  std::vector<PassSegment> segments = run_pass(in, cancel, timing);
  bool decoded_again = false;
  if (!fast && !options_.full_context) {
    const int guard_ctx = guard_audio_ctx_for(audio.size(), whisper_model_n_audio_ctx(engine_->ctx));
    if (in.audio_ctx < guard_ctx) {
      if (const std::optional<std::string> failure = short_context_failure(segments, audio.size())) {
        int count = 0, finals = 0;
        {
          std::lock_guard lock(engine_->counters_mutex);
          count = ++engine_->split.decoded_again;
          finals = engine_->split.finals + 1;
        }
        std::fprintf(
            stderr,
            "[backend] whisper: %s on %d encoder frames (%.2f s of audio); decoding again on %d (%d of %d finals)\n",
            failure->c_str(), in.audio_ctx, static_cast<double>(audio.size()) / SAMPLE_RATE, guard_ctx, count, finals);
        in.audio_ctx = guard_ctx;
        decoded_again = true;
        PassTiming ignored;
        segments = run_pass(in, cancel, ignored);
      }
    }
  }
  if (!fast) {
    const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    std::lock_guard lock(engine_->counters_mutex);
    DecodeSplit& split = engine_->split;
    const int passes = decoded_again ? 2 : 1;
    ++split.finals;
    split.passes += passes;
    split.threads_total += passes * threads;
    split.most_threads = std::max(split.most_threads, threads);
    split.total_s += seconds(std::chrono::steady_clock::now() - t0);
    if (timing.first_logits > timing.encoder_begun && timing.encoder_begun.time_since_epoch().count() != 0) {
      split.encoder_s += seconds(timing.first_logits - timing.encoder_begun);
    }
  }
  std::vector<DecodedSegment> kept;
  kept.reserve(segments.size());
  for (const PassSegment& segment : segments) kept.push_back({segment.text, segment.no_speech_prob});
  return filter_segments(kept, *options_.no_speech_threshold);
}

std::string WhisperTranscriber::transcribe(std::span<const float> audio) {
  FilterResult result = decode(audio, false, nullptr);
  {
    std::lock_guard lock(engine_->counters_mutex);
    engine_->counters.add(result.counters);
  }
  return result.text;
}

std::string WhisperTranscriber::transcribe_fast(std::span<const float> audio) {
  return decode(audio, true, nullptr).text;
}

std::string WhisperTranscriber::transcribe_cancellable(std::span<const float> audio, bool fast,
                                                       const std::atomic<bool>& cancel) {
  FilterResult result = decode(audio, fast, &cancel);
  if (!fast) {
    std::lock_guard lock(engine_->counters_mutex);
    engine_->counters.add(result.counters);
  }
  return result.text;
}

CoreLoad WhisperTranscriber::core_load() const {
  if (options_.core_load) return options_.core_load();
  return engine_->cores->load();
}

bool WhisperTranscriber::room_for_provisional() {
  const CoreLoad load = core_load();
  return usable_cores(load.cores, load.free) >= 1;
}

void WhisperTranscriber::close() {
  if (!engine_) return;
  std::unique_lock lifetime(engine_->lifetime);
  engine_->free_all();
}

DecodeSplit WhisperTranscriber::final_split() const {
  std::lock_guard lock(engine_->counters_mutex);
  return engine_->split;
}

FilterCounters WhisperTranscriber::counters() const {
  std::lock_guard lock(engine_->counters_mutex);
  return engine_->counters;
}

}  // namespace brelvo::transcription
