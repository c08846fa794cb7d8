// Saved sessions made by the tests: FLAC blocks written by the recorder's own writer (with or
// without the first-sample note), synthetic voices, and a stand-in speech engine that answers
// scripted texts in order.
#pragma once

#include "common/files.h"
#include "transcription/transcriber.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brelvo::testing {

// 16-bit little-endian PCM at 16 kHz.
std::string tone_pcm(double hz, double amplitude, double seconds);
std::string silence_pcm(double seconds);
std::string pcm_of(const std::vector<std::int16_t>& samples);

// Writes interleaved 16-bit `samples` as a FLAC file of `rate` and `channels`.
void write_flac(const fs::path& path, const std::vector<short>& samples, int rate, int channels = 1);

// Writes `pcm` (16 kHz) as the block file of `track` ("others", "you-2") of session `id`,
// noting `first_sample_epoch` when given.
fs::path write_block(const fs::path& folder, const std::string& id, const std::string& track, const std::string& pcm,
                     std::optional<double> first_sample_epoch = std::nullopt);

// Epoch seconds of the local time `hh:mm:ss` on the day of session `id`.
double local_epoch(const std::string& id, int hh, int mm, double ss);

// Answers the texts in order, one per final decode; "" once they are used up.
class ScriptedEngine : public transcription::Transcriber {
 public:
  explicit ScriptedEngine(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  std::string transcribe(std::span<const float> audio) override;
  void close() override {
    if (closes) ++*closes;
  }
  transcription::FilterCounters counters() const override { return counters_; }

  int calls = 0;
  int* closes = nullptr;             // counts close() where the test can read it after the engine is gone
  std::vector<std::size_t> lengths;  // samples of each decode
  transcription::FilterCounters counters_{3, 1, 2, 0.25};
  std::optional<std::string> fail_on_call;

 private:
  std::vector<std::string> texts_;
};

}  // namespace brelvo::testing
