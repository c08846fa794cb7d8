#include "recording/session_identity.h"

#include "recording/recording_context.h"
#include "sessions/session_files.h"

#include <algorithm>
#include <sstream>

namespace brelvo::recording {

using Recording = RecordingService::Recording;

std::set<std::string> session_ids_in(const fs::path& folder) {
  std::set<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ids;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    const std::size_t dash = name.find('-');
    if (dash == std::string::npos || name.size() < dash + 16) continue;
    const std::string candidate = name.substr(dash + 1, 15);
    if (is_session_id(candidate)) ids.insert(candidate);
  }
  return ids;
}

std::string next_free_session_id(double epoch, const std::string& previous, const std::set<std::string>& taken) {
  std::string id = local_time_text(epoch, "%Y%m%d-%H%M%S");
  if (id == previous) id = local_time_text(epoch += 1, "%Y%m%d-%H%M%S");
  while (id == previous || taken.count(id)) id = local_time_text(epoch += 1, "%Y%m%d-%H%M%S");
  return id;
}

std::size_t count_words(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  std::string word;
  while (in >> word) ++n;
  return n;
}

json manifest_values(const ManifestInput& in, double now) {
  json m = json::object();
  m["id"] = in.id;
  const std::optional<std::string> started_at = _iso(in.id);
  m["started_at"] = started_at ? json(*started_at) : json(nullptr);
  m["saved_at"] = local_time_text(now, "%Y-%m-%dT%H:%M:%S");
  m["duration_seconds"] = in.started ? json(round_to(now - *in.started, 1)) : json(nullptr);
  m["model"] = in.model;
  m["engine"] = in.engine;
  m["transcript"] = in.transcript ? json(in.transcript->filename().string()) : json(nullptr);
  json recordings = json::array();
  for (const fs::path& p : in.blocks) recordings.push_back(p.filename().string());
  m["recordings"] = std::move(recordings);
  json by_speaker = json::object();
  std::size_t words = 0;
  for (const LiveLine& line : in.lines) {
    const std::string key = line.speaker.value_or("unlabeled");
    by_speaker[key] = by_speaker.value(key, 0) + 1;
    words += count_words(line.text);
  }
  m["turns"] = {{"total", in.lines.size()}, {"by_speaker", std::move(by_speaker)}};
  // Lines without a label (the microphone recorded alone) are told apart from a label by the
  // labels that do occur, so a colon in the words is never taken for a speaker.
  if (std::any_of(in.lines.begin(), in.lines.end(), [](const LiveLine& l) { return !l.speaker; })) {
    std::vector<std::string> labels;
    for (const LiveLine& line : in.lines) {
      if (line.speaker && std::find(labels.begin(), labels.end(), *line.speaker) == labels.end())
        labels.push_back(*line.speaker);
    }
    m[LINE_LABELS_KEY] = labels;
  }
  m["words_total"] = words;
  m["suppressed_echo_lines"] = in.suppressed;
  m["aec"] = in.aec;
  m["latency"] = in.latency;
  return m;
}

void Recording::rollover_session(const audio::BlockBoundary& boundary) {
  const std::string reason = boundary.reason.empty() ? "gap" : boundary.reason;
  const double at = boundary.at ? boundary.at : now();
  std::optional<SessionLedger::Closed> closed = ledger->rollover(at, transcript, now());
  if (!closed) return;
  const std::string old_id = closed->manifest.id;
  const std::vector<LiveLine> old_lines = closed->manifest.lines;
  write_manifest(closed->manifest);
  recorder_log("session split (" + reason + "): " + old_id + " -> " + closed->new_id);
  if (core->setup.segment_handler && !old_lines.empty()) {
    SegmentInfo info;
    info.session_id = old_id;
    info.reason = reason;
    info.dropped_samples = closed->dropped_samples;
    info.new_session_id = closed->new_id;
    for (std::size_t i = 0; i < old_lines.size(); ++i) {
      if (i) info.text += "\n";
      info.text += line_text(old_lines[i]);
    }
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

void Recording::write_manifest(std::optional<ManifestInput> closed) {
  const LedgerSetup& kept = ledger->setup();
  if (!kept.save_transcripts && !kept.save_recordings) return;
  ManifestInput in = closed ? std::move(*closed) : ledger->current(transcript.finals(), transcript.suppressed());
  in.latency = transcript.latency_summary(pending_decodes());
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
    manifest_failure = std::move(failed);
    unfinished_sessions.push_back(id);
  }
}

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
