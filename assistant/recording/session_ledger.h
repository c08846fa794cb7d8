// The session ledger of one recording: the current session's identity (id, transcript file,
// start), the blocks that belong to it, the rollover that closes it and opens the next, and the
// values of its manifest. Thread-safe under two locks of its own: the file lock, held while a
// final line is published and appended or while a rollover or a stop rewrites transcripts, so
// each line lands once, in its own session's file; and the lock of its fields, held briefly and
// never while calling out. The file lock is taken before any other lock of the recorder, and no
// one takes it while holding another.
#pragma once

#include "audio/block_recorder.h"
#include "recording/live_transcript.h"
#include "recording/session_identity.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brelvo::recording {

// The session ids one service has minted: never the previous one, nor one minted before, nor one
// whose files are already in the folder. Thread-safe.
class SessionIdMint {
 public:
  // `look_in_folder`: the folder's files count as taken (created when missing).
  std::string mint(double now, const fs::path& folder, bool look_in_folder);

 private:
  std::mutex mutex_;
  std::string previous_;
  std::set<std::string> minted_;
};

struct LedgerSetup {
  fs::path output_dir;
  bool save_transcripts = true;
  bool save_recordings = false;
  std::string model;
  std::string engine;
};

class SessionLedger {
 public:
  // Mints the first session's id.
  SessionLedger(LedgerSetup setup, SessionIdMint& mint, double now);
  SessionLedger(const SessionLedger&) = delete;
  SessionLedger& operator=(const SessionLedger&) = delete;

  const LedgerSetup& setup() const { return setup_; }
  std::string id() const;
  std::optional<fs::path> transcript_path() const;
  // When the current session began: the recording's start, or the first line after a rollover.
  std::optional<double> started() const;
  void start(double at);

  // The block recorder of a recording that keeps its audio.
  void set_blocks(std::shared_ptr<audio::BlockRecorder> blocks);
  std::shared_ptr<audio::BlockRecorder> blocks() const;
  // Every block of the recording, across rollovers.
  std::vector<std::string> recording_paths() const;

  struct Published {
    LiveLine line;
    std::string session_id;
  };
  // Publishes a final line through `publish` (which returns it when it is kept), appends it to
  // the current session's transcript and starts the session's clock with it when none runs.
  std::optional<Published> publish(const std::function<std::optional<LiveLine>()>& publish, double now);

  struct Closed {
    ManifestInput manifest;  // latency and aec left to the caller
    std::string new_id;
    std::int64_t dropped_samples = 0;
  };
  // Closes the current session at `at`: its final lines (spoken before `at`) are taken out of
  // `transcript` and rewritten into its file, the lines carried over into the new session's, and
  // the blocks go on under the new id. None when no blocks are kept.
  std::optional<Closed> rollover(double at, LiveTranscript& transcript, double now);

  // The final rewrite of a stop: under the file lock, `lines` (the current session's, in speech
  // order) are taken by `take_lines` and written whole into its transcript.
  void finish(const std::function<std::vector<LiveLine>()>& take_lines);

  // The current session's manifest input.
  ManifestInput current(std::vector<LiveLine> lines, std::int64_t suppressed) const;
  // Writes the manifest values of `input` when the recording keeps anything, then removes the
  // session's live mark (set when its id was minted). Returns what failed, or nullopt; a failed
  // write leaves the mark for the repair at the next start.
  std::optional<std::string> write_manifest(const ManifestInput& input, double now) const;

 private:
  std::vector<fs::path> blocks_since_mark_locked() const;
  void mark_live(const std::string& id) const;
  ManifestInput current_locked_values(std::vector<LiveLine> lines, std::int64_t suppressed) const;

  const LedgerSetup setup_;
  SessionIdMint& mint_;
  std::mutex files_;
  mutable std::mutex mutex_;
  std::string id_;
  std::optional<fs::path> transcript_;
  std::optional<double> started_;
  std::shared_ptr<audio::BlockRecorder> blocks_;
  std::size_t block_mark_ = 0;  // blocks before it belong to earlier sessions
};

// Rewrites the transcript file whole; false when it could not be written.
bool rewrite_transcript(const fs::path& path, const std::vector<LiveLine>& sorted_lines);

}  // namespace brelvo::recording
