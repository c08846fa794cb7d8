// FLAC block files read and written through libsndfile in bounded chunks, for joining a track's
// blocks and cutting one in two. Output is 16-bit PCM mono. Stateless; safe from any thread.
#pragma once

#include "audio/block_recorder.h"
#include "common/files.h"
#include "sessions/session_steps.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace brelvo {

// libsndfile could not open, read or write a block (not a missing FLAC codec: that is
// audio::AudioFileLibraryMissing).
struct AudioCodecError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct FlacInfo {
  std::int64_t frames = 0;
  int sample_rate = 0;
  // The wall-clock time (epoch seconds) of the first sample, when the recorder noted it.
  std::optional<double> first_sample_epoch;
};

// The recorder's note of a block's first sample ("first_sample_epoch=..." in the FLAC comment), as
// epoch seconds; nullopt without one or for a value that is not a finite number.
std::optional<double> first_sample_note(const char* comment);

// Throws audio::AudioFileLibraryMissing with `what_needs_it` when this libsndfile cannot write
// 16-bit FLAC.
void require_flac(const std::string& what_needs_it);

// Frame count, sample rate and first-sample time from the header. Throws AudioCodecError.
FlacInfo flac_info(const fs::path& path);

// Writes the samples of `inputs`, one after another, to `output` at `sample_rate`, then syncs it.
// Throws AudioCodecError; calls `hook` ("write") before creating the file.
void flac_join(const std::vector<fs::path>& inputs, const fs::path& output, int sample_rate, const FileStepHook& hook);

// Writes frames from `cut_frame` on to `tail`, then the frames before it to `head`, each at the
// block's own rate, then syncs both. A noted first-sample time goes with each part (the tail's
// moved on by the head's length). Throws AudioCodecError; calls `hook` before each file.
void flac_cut(const fs::path& input, std::int64_t cut_frame, const fs::path& head, const fs::path& tail,
              const FileStepHook& hook);

}  // namespace brelvo
