// Re-transcription of saved sessions: reading a session's block files as 16 kHz audio, cutting
// one track into utterances with the recorder's segmenter and decoding them, formatting lines as
// a transcript stamped with the recorder's wall-clock times, and replacing a session's
// transcript. Stateless; each call builds its own engine and closes it. Runs in a worker process.
#pragma once

#include "audio/segmenter.h"
#include "common/files.h"
#include "common/json_text.h"
#include "transcription/transcriber.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo::retranscribe {

using ProgressFn = std::function<void(double)>;
using EngineFactory =
    std::function<std::unique_ptr<transcription::Transcriber>(const std::string& engine, const std::string& model)>;

// "you" -> "You", "others" -> "Others", "audio" -> "Speaker"; another base: first letter upper-cased.
std::string track_label(std::string_view base);

// A saved block file read as 16-bit little-endian mono PCM at 16 kHz, and the wall-clock time
// (epoch seconds) of its first sample when the recorder noted it in the file.
struct TrackFile {
  std::string pcm;
  std::optional<double> first_sample_epoch;
};

// Decodes a FLAC (or other libsndfile) file: first channel, 16-bit, other rates brought to 16 kHz
// by picking sample floor(j * rate / 16000). Throws FileError when it cannot be read.
TrackFile read_track_file(const fs::path& path);

// One base track of a session: its block files in block order.
struct SessionTrack {
  std::string base;
  std::vector<fs::path> blocks;
  std::vector<std::uint64_t> block_numbers;
};

// The session's audio grouped by base track, in order of first appearance in its audio list.
// Throws std::invalid_argument "invalid session id: '{id}'", "no files found for session '{id}'"
// and "session '{id}' has no saved audio to {purpose}".
std::vector<SessionTrack> session_tracks(const fs::path& folder, const std::string& id, const std::string& purpose);

// A track's blocks read one after another, and where each one lies in the joined audio.
struct TrackAudio {
  struct Block {
    std::size_t offset = 0;  // bytes into `pcm`
    std::size_t bytes = 0;
    std::optional<double> first_sample_epoch;
  };
  std::string pcm;
  std::vector<Block> blocks;
};

// Reads every block of `track` (read_track_file). Throws FileError.
TrackAudio read_track(const SessionTrack& track);

// The seconds after `origin_epoch` at which each block of `audio` begins: at its own noted
// first-sample time; a block without one follows the block before it (the first at 0).
std::vector<double> block_starts(const TrackAudio& audio, double origin_epoch);

struct PlacedText {
  double start = 0;   // seconds after the origin of `block_starts`
  double joined = 0;  // seconds into the track's joined audio
  std::string text;
};

// Each block's utterances decoded on their own (transcribe_track_pcm) and placed by `starts`, in
// block order.
std::vector<PlacedText> transcribe_track(const TrackAudio& audio, const std::vector<double>& starts,
                                         transcription::Transcriber& engine, const audio::SegmenterFactory& segmenters,
                                         const ProgressFn& progress = {});

struct TimedText {
  double start = 0;  // seconds from the start of the track's audio
  std::string text;
};

// The utterances of `pcm` decoded with `engine`'s final decode, in order; empty texts dropped.
std::vector<TimedText> transcribe_track_pcm(std::string_view pcm, transcription::Transcriber& engine,
                                            const audio::SegmenterFactory& segmenters, const ProgressFn& progress = {});

struct Line {
  double start = 0;
  std::string label;
  std::string text;
};

// Lines sorted by start (stable), each "[HH:MM:SS] label: text" with the clock = whole seconds of
// the start (rounded down) plus `start_of_day`, modulo a day; joined by newlines (none after the
// last).
std::string format_transcript(std::vector<Line> lines, int start_of_day = 0);

// The default engine factory (transcription::build_transcriber) and segmenter factory (the
// recorder's choice).
EngineFactory default_engine_factory();
audio::SegmenterFactory default_segmenter_factory();

// Writes the text (plus a final newline when not empty) over transcript-{id}.txt through a
// temporary file and a rename.
void write_transcript(const fs::path& folder, const std::string& id, const std::string& text);

// {total, by_speaker} and the word count of the parsed lines of `text`.
struct TranscriptCounts {
  json turns;
  std::int64_t words = 0;
};
TranscriptCounts count_transcript(std::string_view text);

// Writes `text` as the session's transcript, then updates the manifest (a missing one starts
// with id and started_at): `summary` removed (it no longer matches), `transcript`, `words_total`
// and `turns` set, and `more` applied. Returns the counts.
TranscriptCounts replace_transcript(const fs::path& folder, const std::string& id, const std::string& text,
                                    const std::function<void(json& manifest)>& more);

// Replaces the session's transcript with a fresh transcription of its audio and updates the
// manifest; answers {id, engine, model, turns, words, nospeech_dropped, phrase_dropped,
// segments_kept, max_no_speech_prob}.
json retranscribe_session(const fs::path& folder, const std::string& id, const std::string& engine,
                          const std::string& model, const EngineFactory& engines = {},
                          const audio::SegmenterFactory& segmenters = {}, const ProgressFn& progress = {});

}  // namespace brelvo::retranscribe
