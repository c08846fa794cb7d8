// The hub's sessions: the rollover that closes a session at a block boundary, the settle that
// finishes it once its last line is in and tells the segment handler, and the manifests whose
// failures the stop reports.
#include "recording/recording_context.h"

#include <algorithm>

namespace brelvo::recording {

using Recording = RecordingService::Recording;

// Closes sessions in two steps while the recording goes on. A block boundary makes the ledger
// split off a new session, and the old one waits there until the ledger hands it out as settled.
// Then its manifest is written, its raw captures are finished and the segment handler is called,
// in that order. Failed manifest writes are kept as text with the session's id, and the stop's
// warning is later joined from such texts.
void Recording::rollover_session(const audio::BlockBoundary& boundary) {
  const std::string reason = boundary.reason.empty() ? "gap" : boundary.reason;
  const double at = boundary.at ? boundary.at : now();
  const std::optional<SessionLedger::Split> split = ledger->rollover(at, reason, now());
  if (!split) return;
  recorder_log("session split (" + reason + "): " + split->old_id + " -> " + split->new_id);
  settle_sessions(false);
}

// Loops until the ledger hands out no more sessions, so one call may finish several.
void Recording::settle_sessions(bool force) {
  while (std::optional<SessionLedger::Closed> closed = ledger->settle(transcript, force)) {
    const std::string old_id = closed->manifest.id;
    const std::vector<LiveLine> old_lines = closed->manifest.lines;
    write_manifest(closed->manifest);
    finish_raw_captures(old_id);
    // A session without lines still gets its manifest; only the handler is skipped.
    if (!core->setup.segment_handler || old_lines.empty()) continue;
    SegmentInfo info;
    info.session_id = old_id;
    info.reason = closed->reason;
    info.dropped_samples = closed->dropped_samples;
    info.new_session_id = closed->new_id;
    for (std::size_t i = 0; i < old_lines.size(); ++i) {
      if (i) info.text += "\n";
      info.text += line_text(old_lines[i]);
    }
    // A throwing handler leaves a warning, and the loop goes on to the next session. The lock is
    // taken only after the throw, not around the call.
    try {
      core->setup.segment_handler(info);
    } catch (const std::exception& e) {
      std::lock_guard lock(core->mutex);
      warning = std::string("segment handler failed: ") + e.what();
    } catch (...) {
      std::lock_guard lock(core->mutex);
      warning = "segment handler failed: unknown failure";
    }
  }
}

void Recording::finish_raw_captures(const std::string& session) {
  bool keep = false;
  // Without a hook, or when it throws a standard exception, `keep` stays false and the captures
  // go.
  try {
    keep = core->setup.keep_raw_captures && core->setup.keep_raw_captures();
  } catch (const std::exception& e) {
    recorder_log(std::string("could not tell whether to keep the raw captures: ") + e.what());
  }
  raw_captures.finish(session, !keep);
}

// Without an argument the manifest describes the current session, built from the transcript's
// present lines.
void Recording::write_manifest(std::optional<ManifestInput> closed) {
  const LedgerSetup& kept = ledger->setup();
  if (!kept.save_transcripts && !kept.save_recordings) return;
  ManifestInput in = closed ? std::move(*closed) : ledger->current(transcript.finals(), transcript.suppressed());
  in.latency = transcript.latency_summary(decoding.pending());
  // The shared pointer keeps the canceller alive for the reads below, even if `aec` is replaced
  // once the lock is released.
  std::shared_ptr<audio::EchoCanceller> canceller;
  {
    std::lock_guard lock(core->mutex);
    canceller = aec;
  }
  // The canceller has its own lock; it is read after the service lock is released.
  in.aec = canceller ? json{{"divergence_guards", canceller->divergence_guards()},
                            {"processed_blocks", canceller->processed_blocks()}}
                     : json(nullptr);
  const std::string id = in.id;
  if (std::optional<std::string> failed = ledger->write_manifest(in, now())) {
    std::lock_guard lock(write_failure_mutex);
    // A later failure replaces the earlier text, while the session ids add up.
    manifest_failure = std::move(failed);
    unfinished_sessions.push_back(id);
  }
}

// Repeated texts are joined once: warning "a" with both failures "b" gives "a; b".
std::optional<std::string> Recording::stop_warning_with_failures(std::optional<std::string> warning) const {
  std::vector<std::string> parts;
  if (warning) parts.push_back(*warning);
  {
    std::lock_guard lock(write_failure_mutex);
    for (const std::optional<std::string>& failure : {write_failure, manifest_failure}) {
      if (failure && std::find(parts.begin(), parts.end(), *failure) == parts.end()) parts.push_back(*failure);
    }
  }
  if (parts.empty()) return std::nullopt;
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += "; " + parts[i];
  return out;
}

}  // namespace brelvo::recording
