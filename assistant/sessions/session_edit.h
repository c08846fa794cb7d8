// Rearranging saved sessions: combining the pieces of one meeting, joining a session's audio
// blocks into one file per track, and splitting a recording of two meetings in two. Each
// operation computes and stages every new file first, then carries out a written plan of moves
// (session_steps.h): one that stops part-way loses nothing, and the same request again ends as
// one clean run would. No lock: the callers keep two operations on one session apart.
#pragma once

#include "common/files.h"
#include "common/json_text.h"
#include "sessions/session_files.h"
#include "sessions/session_steps.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

// A refusal of combine, split or audio merge; the text is the user's message.
struct SessionEditError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CombineResult {
  std::string id;                          // the target: the earliest id
  std::vector<std::string> combined_from;  // the other ids, ascending
  std::vector<std::string> audio_moved;    // new names of the moved blocks, in move order
  bool audio_merged = false;

  json to_json() const;
  static CombineResult from_json(const json& j);
};

struct MergeAudioResult {
  std::string id;
  bool audio_merged = false;
  std::vector<std::string> merged_tracks;  // bases that had several blocks, sorted
  std::vector<std::string> recordings;     // the session's audio file names afterwards

  json to_json() const;
  static MergeAudioResult from_json(const json& j);
};

struct SplitResult {
  std::string id;
  std::string new_id;
  bool audio_split = false;
  std::int64_t first_turns = 0;  // counted lines of each half
  std::int64_t second_turns = 0;

  // {id, new_id, audio_split, turns: {first, second}}.
  json to_json() const;
  static SplitResult from_json(const json& j);
};

// Joins transcript chunks (each without trailing line feeds): where the last line so far and a
// chunk's first line are one utterance cut in two (same label, clocks at most 2 s apart, texts
// equal or one a prefix of the other, ignoring case), only the longer of them is kept.
// `labels`: as for `line_parts`.
std::string join_transcript_chunks(const std::vector<std::string>& chunks, const LineLabels& labels = std::nullopt);

// Combines the sessions into the earliest one: transcripts joined, blocks renamed onto it (with
// `merge_audio`, then joined per track), manifest figures summed; the other sessions' files are
// removed. A source already in the target's `combined_from` that has no files left counts as
// combined. Throws SessionEditError, BadSessionId, SessionFileClash (a block name taken; nothing
// moved), FileError.
CombineResult combine_sessions(const fs::path& folder, const std::vector<std::string>& ids, bool merge_audio,
                               const SessionOpOptions& options = {});

// Joins each track's blocks into one file. Throws SessionEditError, BadSessionId,
// audio::AudioFileLibraryMissing, FileError.
MergeAudioResult merge_session_audio(const fs::path& folder, std::string_view id, const SessionOpOptions& options = {});

// Splits the session at `at_seconds` (local seconds since midnight): the lines from then on and
// their audio become a new session named after the split time (the next free second when taken).
// Throws SessionEditError, BadSessionId, FileError.
SplitResult split_session(const fs::path& folder, std::string_view id, std::int64_t at_seconds,
                          const SessionOpOptions& options = {});

}  // namespace brelvo
