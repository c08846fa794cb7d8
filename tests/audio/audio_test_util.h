// Helpers of the audio tests: speech generated with espeak-ng and sox, FLAC read-back with
// libsndfile, and a scripted audio library standing in for the sound server where a test needs
// exact control of blocks and failures.
#pragma once

#include "audio/audio_library.h"
#include "support/test_support.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brelvo::testing {

bool speech_tools_available();
// espeak-ng and sox where they are missing, comma-separated (empty when both are installed).
std::string missing_speech_tools();

// `text` spoken by espeak-ng, as 16-bit mono samples at `rate` (no dither, so silence is zero).
std::vector<std::int16_t> espeak_clip(const std::string& text, int rate);

// Samples of a FLAC (or any libsndfile) file; `frames` gets the header's frame count.
std::vector<std::int16_t> read_audio_file(const fs::path& path, std::int64_t* frames = nullptr,
                                          int* sample_rate = nullptr);

// Writes `samples` as a 16-bit mono FLAC file at `sample_rate`; throws when libsndfile cannot.
void write_flac_file(const fs::path& path, const std::vector<std::int16_t>& samples, int sample_rate = 16000);

// First and last index whose magnitude exceeds `threshold`; nullopt when none does.
std::optional<std::pair<std::size_t, std::size_t>> active_span(const std::vector<std::int16_t>& x, int threshold,
                                                               std::size_t from = 0, std::size_t to = SIZE_MAX);

void append(std::vector<std::int16_t>& to, const std::vector<std::int16_t>& what);
void append_silence(std::vector<std::int16_t>& to, std::size_t samples);

// A scripted audio library: a fixed device list; each opened stream either fails (per the
// failure script) or delivers the given blocks from its own thread, then waits.
class ScriptedAudioLibrary : public audio::AudioLibrary {
 public:
  audio::AudioSnapshot snapshot;
  std::vector<std::string> blocks;  // delivered in order by every started stream
  int failing_opens = 0;            // this many open attempts fail (construction)
  int failing_starts = 0;           // then this many starts fail
  bool fail_query = false;
  std::optional<std::string> error_after_blocks;  // reported once all blocks are delivered

  std::atomic<int> open_calls{0};
  std::atomic<int> start_calls{0};
  std::atomic<int> aborts{0};
  std::atomic<int> closes{0};
  std::atomic<int> reinitialize_calls{0};
  std::mutex requests_mutex;
  std::vector<audio::InputStreamRequest> requests;

  audio::AudioSnapshot query() override;
  std::unique_ptr<audio::AudioInputStream> open_input(const audio::InputStreamRequest& request,
                                                      audio::BlockCallback on_block,
                                                      audio::StreamErrorCallback on_error) override;
  void reinitialize() override { ++reinitialize_calls; }
};

}  // namespace brelvo::testing
