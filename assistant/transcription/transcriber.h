// The one speech-to-text interface that the live recorder, re-transcription and diarization
// share. Each engine's header says how far it may be called from several threads at once;
// `close` never overlaps a decode (callers join their decode threads first).
#pragma once

#include "transcription/hallucination_filter.h"

#include <atomic>
#include <span>
#include <stdexcept>
#include <string>

namespace brelvo::transcription {

// Audio given to an engine: mono 32-bit floats in -1 .. 1 (16-bit sample / 32768) at this rate.
inline constexpr int SAMPLE_RATE = 16000;

// The prompt given to the Whisper decoder.
inline constexpr const char* INITIAL_PROMPT =
    "Transcript of a work meeting. Clear, professional conversation between colleagues about projects, planning, "
    "follow-ups, and action items.";

// A decode that failed inside the engine (the model stays usable).
struct TranscriptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A decode stopped early because its cancel flag was set; it gives no text.
struct DecodeCancelled : TranscriptionError {
  DecodeCancelled() : TranscriptionError("decode cancelled") {}
};

class Transcriber {
 public:
  virtual ~Transcriber() = default;

  // The final, accurate decode of one utterance; the text, possibly empty. Throws
  // TranscriptionError.
  virtual std::string transcribe(std::span<const float> audio) = 0;

  // A cheaper decode for provisional live text that a final decode replaces later; an engine
  // without a faster mode uses `transcribe`.
  virtual std::string transcribe_fast(std::span<const float> audio) { return transcribe(audio); }

  // `transcribe` (fast false) or `transcribe_fast` (fast true) that stops early, throwing
  // DecodeCancelled, once `cancel` is set; the flag may be set from any thread. Engines that
  // cannot stop early run the whole decode.
  virtual std::string transcribe_cancellable(std::span<const float> audio, bool fast, const std::atomic<bool>& cancel) {
    (void)cancel;
    return fast ? transcribe_fast(audio) : transcribe(audio);
  }

  // Whether a provisional decode should start now: an engine that competes with other programs
  // for the cores says no while none is free. The base version always says yes.
  virtual bool room_for_provisional() { return true; }

  // Frees the model and whatever it holds for the whole process. Later decodes throw
  // TranscriptionError. The base version does nothing.
  virtual void close() {}

  // The filter counters so far; engines without a filter report zeros.
  virtual FilterCounters counters() const { return {}; }
};

}  // namespace brelvo::transcription
