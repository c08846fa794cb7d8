// The Whisper engine on whisper.cpp: one model context per engine instance and one decoder
// state per concurrent decode, so the recorder's decode threads may call one instance at once;
// its filter counters lose no increment. `close` waits for decodes in flight.
#pragma once

#include "common/files.h"
#include "transcription/core_load.h"
#include "transcription/model_catalogue.h"
#include "transcription/transcriber.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brelvo::transcription {

// The no-speech threshold: BRELVO_NO_SPEECH_THRESHOLD read once per process (a fraction; 0.6
// when unset or not a number).
double no_speech_threshold();

// Sets up the Whisper library once per process (its log routed to standard error, warnings and
// errors only). Safe from any thread; the voice-activity model of whisper.cpp relies on it too.
void ensure_whisper_library();

// The encoder's context is sized to the utterance: its frames (50 per second) plus this margin,
// for provisional decodes, plus twice it for finals.
inline constexpr int AUDIO_CTX_MARGIN = 64;
// Final decodes never run the encoder on less context than this (about 5 s of audio).
inline constexpr int FINAL_AUDIO_CTX_FLOOR = 256;
// A final decoded on less context than this (about 15 s) whose result shows the failures reported
// for short contexts (it repeats itself, never ends, or its timestamps stop early) is decoded
// again on this much, or on the utterance plus twice the margin when that is more.
inline constexpr int GUARD_AUDIO_CTX_FLOOR = 768;

// The encoder context (frames) a decode of `samples` at 16 kHz uses out of the model's
// `model_ctx` (1500 for every Whisper model); never more than the model's.
int audio_ctx_for(std::size_t samples, bool fast, int model_ctx = 1500);
// The context a final is decoded again on when its first result fails.
int guard_audio_ctx_for(std::size_t samples, int model_ctx = 1500);

// Threads for one decode when none are configured, given the cores this process may use, how
// many of them are free (core_load.h) and the decodes in flight in this process, this one
// included: never more than the free cores (a core three quarters idle counts), shared among the
// decodes in flight, at least 1; a final at most FINAL_THREADS_MAX, a provisional decode at most 2.
inline constexpr int FINAL_THREADS_MAX = 6;
int decode_threads(int cores, double free_cores, int decodes_in_flight, bool fast);
// The free cores a decode may count on: `free_cores` with the slack above, 0 .. cores.
int usable_cores(int cores, double free_cores);

// How a decode searches: finals keep two beams and whisper.cpp's temperature fallback;
// provisional decodes are greedy and never fall back (each fallback step runs its own decoders).
struct Sampling {
  int beam_size = 1;  // 1: greedy
  bool temperature_fallback = true;
};
Sampling sampling_for(bool fast);

// What one run of whisper.cpp over an utterance is given.
struct DecodeInputs {
  std::span<const float> audio;
  int threads = 1;    // CPU threads
  int audio_ctx = 0;  // encoder frames; 0: the model's whole window
  Sampling sampling;
  std::string prompt;   // the initial prompt
  std::string weights;  // the model's weight type: "f16", "q8_0", ...
};

// One segment of a run's result.
struct PassSegment {
  std::string text;
  std::int64_t t0 = 0, t1 = 0;  // centiseconds from the start of the audio
  std::vector<int> tokens;      // text tokens, special tokens left out
  bool closed = true;           // ended on a timestamp token
  double no_speech_prob = 0;
};

// Why a final's result on a short encoder context is not to be trusted: "repetition" (a run of
// tokens repeated back to back), "no end" (a last segment that never closed, or far more tokens
// than the audio can hold) or "stops early" (the last timestamp well before the end of the speech);
// none when it looks sound. An empty result is judged by the no-speech filter, not here.
std::optional<std::string> short_context_failure(const std::vector<PassSegment>& segments, std::size_t samples);

// Runs a decode in place of whisper.cpp (a test's stand-in); the model is loaded all the same.
using PassRunner = std::function<std::vector<PassSegment>(const DecodeInputs&)>;

struct WhisperOptions {
  int threads = 0;                            // CPU threads per decode; 0: chosen per decode by decode_threads
  std::function<CoreLoad()> core_load;        // the cores and how many are free; none: measured (core_load.h)
  bool full_context = false;                  // true: the encoder always sees the whole 30 s window
  std::optional<double> no_speech_threshold;  // default: no_speech_threshold()
  PassRunner stand_in;                        // none: whisper.cpp decodes
};

// Where the final decodes' time went, summed: the encoder (from its start to the first token's
// logits) and the whole decode.
struct DecodeSplit {
  int finals = 0;
  double encoder_s = 0;
  double total_s = 0;
  int decoded_again = 0;  // finals decoded again on the guard's context
  int passes = 0;         // whisper.cpp runs of finals (a final decoded again runs twice)
  int threads_total = 0;  // their threads, summed
  int most_threads = 0;   // the most threads one of them ran on
};

class WhisperTranscriber : public Transcriber {
 public:
  // Loads `model` (a catalogue name or an "owner/repo" id, model_catalogue.h) from the model-hub
  // cache, downloading it first when missing, then writes a ready line to standard output.
  // Slow; call it off the HTTP event loop. Throws std::invalid_argument for a refused id,
  // HubError when the download fails, std::runtime_error when the file does not load.
  explicit WhisperTranscriber(const std::string& model = DEFAULT_WHISPER_MODEL, WhisperOptions options = {});

  // Loads a ggml file directly; `label` names it in the ready line and in errors.
  WhisperTranscriber(const fs::path& ggml_file, std::string label, WhisperOptions options = {});

  ~WhisperTranscriber() override;

  // Beam size 2, segment filter and counters.
  std::string transcribe(std::span<const float> audio) override;
  // Greedy (beam 1) without temperature fallback, segment filter, no counters.
  std::string transcribe_fast(std::span<const float> audio) override;
  std::string transcribe_cancellable(std::span<const float> audio, bool fast, const std::atomic<bool>& cancel) override;
  // False while no core is free: a provisional decode would only take time from other programs.
  bool room_for_provisional() override;
  void close() override;
  FilterCounters counters() const override;

  const std::string& model() const { return label_; }
  DecodeSplit final_split() const;

 private:
  struct Engine;
  struct WindowTracker;
  struct PassTiming {
    std::chrono::steady_clock::time_point encoder_begun{}, first_logits{};
  };
  FilterResult decode(std::span<const float> audio, bool fast, const std::atomic<bool>* cancel);
  CoreLoad core_load() const;
  std::vector<PassSegment> run_pass(const DecodeInputs& in, const std::atomic<bool>* cancel, PassTiming& timing);
  void load(const fs::path& ggml_file);

  std::string label_;
  WhisperOptions options_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace brelvo::transcription
