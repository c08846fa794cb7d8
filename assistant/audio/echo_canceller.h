// Acoustic echo cancellation of the microphone against the system audio: the system-audio
// thread feeds the reference, the microphone thread asks for cancelled audio. Built on speexdsp,
// which is loaded at run time; construction fails when it is not installed and the recorder then
// goes on without. Safe for one feeding thread and one processing thread at once (one mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brelvo::audio {

class EchoCancellerUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EchoStats {
  std::optional<double> erle_db;       // echo return loss enhancement while the reference is loud; null until measured
  double lag_ms = 0;                   // how far the buffered reference leads the microphone
  bool aligned = false;                // the reference is flowing and paired with the microphone
  std::int64_t processed = 0;          // 10 ms blocks processed
  std::int64_t zero_fills = 0;         // blocks processed without reference (silence used instead)
  std::int64_t divergence_guards = 0;  // filter resets after its output grew louder than its input
};

class EchoCanceller {
 public:
  // Throws EchoCancellerUnavailable when speexdsp cannot be loaded or its state not built.
  EchoCanceller();
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // System-audio PCM (16 kHz mono 16-bit), any length.
  void feed_reference(std::string_view pcm);
  // Microphone PCM of any length; returns the cancelled audio of every whole 10 ms block
  // completed so far (possibly empty, not necessarily a whole frame).
  std::string process(std::string_view pcm);

  EchoStats stats() const;
  std::int64_t divergence_guards() const;
  std::int64_t processed_blocks() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mutex_;
};

}  // namespace brelvo::audio
