// The session ledger of one recording: the current session's identity (id, transcript file,
// start), the blocks that belong to it, the rollover that closes it and opens the next, and the
// values of its manifest. A session closed at a split stays open for the lines whose speech
// began before its boundary until nothing of it is still being decoded, and is settled then.
// Thread-safe under locks of its own: the file lock, held while a final line is published and
// appended or while a settle or a stop rewrites transcripts, so each line lands once, in its own
// session's file; the lock of its fields, held briefly and never while calling out; and, inside
// it, the leaf lock of the holds. The file lock is taken before any other lock of the recorder,
// and no one takes it while holding another.
#pragma once

#include "audio/block_recorder.h"
#include "recording/live_transcript.h"
#include "recording/session_identity.h"

#include <deque>
#include <functional>
#include <map>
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

  // Keeps the session of an utterance whose speech began at `speech_start` from being settled
  // until the returned hold is let go (its final published or the utterance dropped).
  std::shared_ptr<const void> hold(double speech_start);

  struct Published {
    LiveLine line;
    std::string session_id;
  };
  // Publishes a final line through `publish` (which returns it when it is kept) and appends it to
  // its session's transcript: a session closed at a split whose boundary comes after the line's
  // speech began, else the current one, whose clock it starts when none runs.
  std::optional<Published> publish(const std::function<std::optional<LiveLine>()>& publish, double now);

  struct Split {
    std::string old_id;
    std::string new_id;
  };
  // Closes the current session at the boundary `at` (for `reason`) and goes on under a new id,
  // the blocks with it. The closed session is settled by `settle`. None when no blocks are kept.
  std::optional<Split> rollover(double at, const std::string& reason, double now);

  struct Closed {
    ManifestInput manifest;  // latency and aec left to the caller
    std::string reason;
    std::string new_id;
    std::int64_t dropped_samples = 0;
  };
  // Settles the oldest session closed at a split once nothing of it is still being decoded, or
  // at once with `force`: its final lines (spoken before its boundary) are taken out of
  // `transcript` and rewritten into its file, and the lines after it into the next session's.
  // None when no closed session is left to settle, or the oldest is still waiting.
  std::optional<Closed> settle(LiveTranscript& transcript, bool force);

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
  // A session closed at a split, not yet settled.
  struct Closing {
    ManifestInput manifest;  // without its lines and suppressed count, taken when it is settled
    double at = 0;           // its boundary
    std::string reason;
    std::string new_id;
    std::int64_t dropped_samples = 0;
  };
  // Utterances still being decoded, by session id.
  struct Holds {
    std::mutex mutex;
    std::map<std::string, int> count;
  };

  std::vector<fs::path> blocks_since_mark_locked() const;
  void mark_live(const std::string& id) const;
  ManifestInput current_locked_values(std::vector<LiveLine> lines, std::int64_t suppressed) const;
  // The closed session that speech beginning at `ts` belongs to; none for the current one.
  Closing* closing_for_locked(double ts);

  const LedgerSetup setup_;
  SessionIdMint& mint_;
  std::mutex files_;
  mutable std::mutex mutex_;
  std::string id_;
  std::optional<fs::path> transcript_;
  std::optional<double> started_;
  std::shared_ptr<audio::BlockRecorder> blocks_;
  std::size_t block_mark_ = 0;   // blocks before it belong to earlier sessions
  std::deque<Closing> closing_;  // oldest first
  const std::shared_ptr<Holds> holds_ = std::make_shared<Holds>();
};

// Rewrites the transcript file whole; false when it could not be written.
bool rewrite_transcript(const fs::path& path, const std::vector<LiveLine>& sorted_lines);

}  // namespace brelvo::recording
