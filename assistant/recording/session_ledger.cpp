/*
 * Keeps each final line in the transcript file and manifest of the session in which it was spoken,
 * even when it is decoded after a rollover. A rollover moves the current session to the back of
 * closing_ and opens a new one; publish and hold pick the session by the time speech began, and
 * settle takes closed sessions from the front once their holds are gone. files_ spans whole
 * operations that write or split transcripts, while mutex_ covers just the fields and is taken
 * inside it.
 */
#include "recording/session_ledger.h"

#include "recording/recorder_util.h"
#include "sessions/manifest.h"
#include "sessions/session_repair.h"

#include <algorithm>

namespace brelvo::recording {

std::string SessionIdMint::mint(double now, const fs::path& folder, bool look_in_folder) {
  std::set<std::string> taken;
  if (look_in_folder) {
    std::error_code ec;
    create_private_directories(folder, ec);
    // Ids come from the local clock and can repeat (a clock step back, the fall-back hour, quick
    // restarts): never reuse one whose files are already there.
    taken = session_ids_in(folder);
  }
  // The folder is read before this lock, so a slow disk does not hold up other callers. Ids minted
  // meanwhile are still avoided, because minted_ is added to the taken set under the lock.
  std::lock_guard lock(mutex_);
  taken.insert(minted_.begin(), minted_.end());
  const std::string id = next_free_session_id(now, previous_, taken);
  previous_ = id;
  minted_.insert(id);
  return id;
}

SessionLedger::SessionLedger(LedgerSetup setup, SessionIdMint& mint, double now)
    : setup_(std::move(setup)), mint_(mint) {
  id_ = mint_.mint(now, setup_.output_dir, setup_.save_transcripts || setup_.save_recordings);
  if (setup_.save_transcripts) transcript_ = setup_.output_dir / ("transcript-" + id_ + ".txt");
  mark_live(id_);
}

void SessionLedger::mark_live(const std::string& id) const {
  // With nothing saved there are no files to repair, so no mark is set. A mark that fails is only
  // logged, and the recording goes on.
  if (!setup_.save_transcripts && !setup_.save_recordings) return;
  try {
    mark_live_session(setup_.output_dir, id);
  } catch (const std::exception& e) {
    recorder_log(std::string("could not mark the session as being recorded: ") + e.what());
  }
}

std::string SessionLedger::id() const {
  std::lock_guard lock(mutex_);
  return id_;
}

std::optional<fs::path> SessionLedger::transcript_path() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

std::optional<double> SessionLedger::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void SessionLedger::start(double at) {
  std::lock_guard lock(mutex_);
  // The first start holds; later calls change nothing until a rollover resets it.
  if (!started_) started_ = at;
}

void SessionLedger::set_blocks(std::shared_ptr<audio::BlockRecorder> blocks) {
  std::lock_guard lock(mutex_);
  blocks_ = std::move(blocks);
}

std::shared_ptr<audio::BlockRecorder> SessionLedger::blocks() const {
  std::lock_guard lock(mutex_);
  return blocks_;
}

std::vector<std::string> SessionLedger::recording_paths() const {
  std::shared_ptr<audio::BlockRecorder> blocks = this->blocks();
  std::vector<std::string> out;
  if (blocks) {
    for (const fs::path& p : blocks->paths()) out.push_back(p.string());
  }
  return out;
}

std::vector<fs::path> SessionLedger::blocks_since_mark_locked() const {
  if (!blocks_) return {};
  const std::vector<fs::path> paths = blocks_->paths();
  // With three blocks and a mark of 2, only the third is returned. The clamp keeps a mark beyond
  // the list from forming an iterator past its end.
  return {paths.begin() + static_cast<std::ptrdiff_t>(std::min(block_mark_, paths.size())), paths.end()};
}

// closing_ is ordered by boundary, so the first one later than ts is the right session. With
// boundaries 100 and 200, speech at 90 goes to the first and 150 to the second, while 200 itself
// belongs to the current session.
SessionLedger::Closing* SessionLedger::closing_for_locked(double ts) {
  for (Closing& c : closing_) {
    if (ts < c.at) return &c;
  }
  return nullptr;
}

std::shared_ptr<const void> SessionLedger::hold(double speech_start) {
  // Let go on whatever thread drops the utterance's last copy.
  struct Hold {
    Hold(std::shared_ptr<Holds> h, std::string i) : holds(std::move(h)), id(std::move(i)) {}
    ~Hold() {
      std::lock_guard lock(holds->mutex);
      // The entry is erased at zero because settle looks for the key, not the count. The hold
      // shares ownership of the Holds, so it may outlive the ledger.
      if (--holds->count[id] <= 0) holds->count.erase(id);
    }
    std::shared_ptr<Holds> holds;
    std::string id;
  };
  std::lock_guard lock(mutex_);
  const Closing* closed = closing_for_locked(speech_start);
  // The id is fixed now. If the session is closed by a rollover later, the hold still counts for
  // it, and settle waits for this utterance.
  auto out = std::make_shared<Hold>(holds_, closed ? closed->manifest.id : id_);
  // Counted while mutex_ is still held, so settle cannot take the session away between choosing it
  // and counting the hold.
  std::lock_guard count(holds_->mutex);
  ++holds_->count[out->id];
  return out;
}

std::optional<SessionLedger::Published> SessionLedger::publish(const std::function<std::optional<LiveLine>()>& publish,
                                                               double now) {
  std::lock_guard files(files_);
  // Runs under the file lock, so a settle cannot split the transcript between the line's entry
  // there and its append to the file.
  std::optional<LiveLine> line = publish();
  if (!line) return std::nullopt;
  std::optional<fs::path> path;
  Published out{*line, {}};
  {
    std::lock_guard lock(mutex_);
    // The line's own time decides, not the time of decoding: with a boundary at 100, a line spoken
    // at 98 and decoded at 103 goes to the closed session. A ts of 0 starts a session's clock at
    // now instead.
    if (Closing* closed = closing_for_locked(line->ts)) {
      // spoken before its session's boundary, decoded after it
      if (!closed->manifest.started) closed->manifest.started = line->ts != 0 ? line->ts : now;
      path = closed->manifest.transcript;
      out.session_id = closed->manifest.id;
    } else {
      // the first line after a rollover starts the new session's clock
      if (!started_) started_ = line->ts != 0 ? line->ts : now;
      path = transcript_;
      out.session_id = id_;
    }
  }
  if (path) {
    try {
      append_file(*path, "[" + line->at + "] " + line_text(*line) + "\n");
    } catch (const LinkRefused& e) {
      note_link_refused(e.path);  // the rewrite at the stop replaces the link with the transcript
    } catch (const std::exception&) {
      // The line reaches the file at the next rewrite.
    }
  }
  return out;
}

std::optional<SessionLedger::Split> SessionLedger::rollover(double at, const std::string& reason, double now) {
  // No final line is appended while the session changes.
  std::lock_guard files(files_);
  std::shared_ptr<audio::BlockRecorder> recorder;
  {
    std::lock_guard lock(mutex_);
    // Checked before minting, so a refused rollover uses up no id and leaves no live mark.
    if (id_.empty() || !blocks_) return std::nullopt;
    recorder = blocks_;
  }
  const std::string new_id = mint_.mint(now, setup_.output_dir, setup_.save_transcripts || setup_.save_recordings);
  mark_live(new_id);
  Split out{{}, new_id};
  {
    std::lock_guard lock(mutex_);
    Closing closed;
    // Must come before the fields below change: it copies the old id, transcript, start and the
    // blocks since the old mark.
    closed.manifest = current_locked_values({}, 0);
    closed.at = at;
    closed.reason = reason;
    closed.new_id = new_id;
    out.old_id = id_;
    // With three blocks so far the mark becomes 3, and the new session's blocks begin with the
    // fourth.
    block_mark_ = recorder->paths().size();
    id_ = new_id;
    transcript_.reset();
    if (setup_.save_transcripts) transcript_ = setup_.output_dir / ("transcript-" + id_ + ".txt");
    started_.reset();
    closing_.push_back(std::move(closed));
  }
  const std::int64_t dropped = recorder->rebind(new_id).dropped_awaiting_samples;
  std::lock_guard lock(mutex_);
  closing_.back().dropped_samples = dropped;  // none is settled without the file lock
  return out;
}

std::optional<SessionLedger::Closed> SessionLedger::settle(LiveTranscript& transcript, bool force) {
  // No final line is appended between the split of the lines and the rewrites below.
  std::lock_guard files(files_);
  Closing closing;
  bool last = false;
  double next_at = 0;
  std::optional<fs::path> next_path;
  {
    std::lock_guard lock(mutex_);
    if (closing_.empty()) return std::nullopt;
    if (!force) {
      std::lock_guard count(holds_->mutex);
      // Only the oldest is looked at, so a later session waits behind it even when nothing of its
      // own is held. This keeps the splits in order of their boundaries.
      if (holds_->count.count(closing_.front().manifest.id)) return std::nullopt;
    }
    closing = std::move(closing_.front());
    closing_.pop_front();
    last = closing_.empty();
    // Read after the pop, so front() is now the session that follows the one being settled.
    next_at = last ? 0 : closing_.front().at;
    next_path = last ? transcript_ : closing_.front().manifest.transcript;
  }
  LiveTranscript::Split split = transcript.split_at(closing.at);
  Closed closed;
  closed.manifest = std::move(closing.manifest);
  closed.manifest.lines = std::move(split.closed);
  closed.manifest.suppressed = split.suppressed;
  closed.reason = std::move(closing.reason);
  closed.new_id = std::move(closing.new_id);
  closed.dropped_samples = closing.dropped_samples;
  const ManifestInput& old = closed.manifest;
  // A session without lines gets no rewrite, so no empty transcript is made for it.
  if (old.transcript && !old.lines.empty()) rewrite_transcript(*old.transcript, old.lines);
  // Lines spoken after the boundary but published before the split belong to the next session.
  std::vector<LiveLine> next;
  for (const LiveLine& line : split.carried) {
    // With boundaries 100 and 200, settling the first gives a carried line at 150 to the second
    // session and leaves out one at 210. Once no closed session remains, all carried lines go to
    // the current one.
    if (last || line.ts < next_at) next.push_back(line);
  }
  if (next_path && !next.empty()) rewrite_transcript(*next_path, next);
  return closed;
}

// The lines are taken under the file lock, so no publish can append between the taking and the
// rewrite. transcript_path locks mutex_ itself, so it must not be held here.
void SessionLedger::finish(const std::function<std::vector<LiveLine>()>& take_lines) {
  std::lock_guard files(files_);
  const std::vector<LiveLine> lines = take_lines();
  const std::optional<fs::path> path = transcript_path();
  if (path && !lines.empty()) rewrite_transcript(*path, lines);
}

ManifestInput SessionLedger::current_locked_values(std::vector<LiveLine> lines, std::int64_t suppressed) const {
  ManifestInput in;
  in.id = id_;
  in.lines = std::move(lines);
  in.started = started_;
  in.transcript = transcript_;
  in.blocks = blocks_since_mark_locked();
  in.suppressed = suppressed;
  in.model = setup_.model;
  in.engine = setup_.engine;
  return in;
}

ManifestInput SessionLedger::current(std::vector<LiveLine> lines, std::int64_t suppressed) const {
  std::lock_guard lock(mutex_);
  return current_locked_values(std::move(lines), suppressed);
}

std::optional<std::string> SessionLedger::write_manifest(const ManifestInput& in, double now) const {
  if (!setup_.save_transcripts && !setup_.save_recordings) return std::nullopt;
  if (in.id.empty()) return std::nullopt;
  try {
    const json values = manifest_values(in, now);
    // Copied key by key over the manifest on disk, so keys that others put there stay.
    update_manifest(setup_.output_dir, in.id, [&values](json& manifest) {
      for (const auto& [key, value] : values.items()) manifest[key] = value;
    });
  } catch (const std::exception& e) {
    // The mark stays: the next start repairs the session.
    recorder_log(std::string("could not write session manifest: ") + e.what());
    return std::string("could not write the session manifest: ") + e.what();
  }
  // Reached only after a successful write; the catch above returns first.
  unmark_live_session(setup_.output_dir, in.id);
  return std::nullopt;
}

bool rewrite_transcript(const fs::path& path, const std::vector<LiveLine>& sorted_lines) {
  try {
    write_file_atomic(path, transcript_text(sorted_lines));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace brelvo::recording
