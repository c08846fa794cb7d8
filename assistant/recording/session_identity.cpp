#include "recording/session_identity.h"

#include "recording/recording_context.h"
#include "sessions/manifest.h"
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
  m["words_total"] = words;
  m["suppressed_echo_lines"] = in.suppressed;
  m["aec"] = in.aec;
  m["latency"] = in.latency;
  return m;
}

void Recording::mint_session_locked() {
  std::set<std::string> taken = core->minted;
  if (save_transcripts || save_recordings) {
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    // Ids come from the local clock and can repeat (a clock step back, the fall-back hour, quick
    // restarts): never reuse one whose files are already there.
    const std::set<std::string> on_disk = session_ids_in(output_dir);
    taken.insert(on_disk.begin(), on_disk.end());
  }
  const std::string id = next_free_session_id(now(), core->previous_id, taken);
  core->previous_id = id;
  core->minted.insert(id);
  session_id = id;
  transcript_path.reset();
  if (save_transcripts) transcript_path = output_dir / ("transcript-" + id + ".txt");
}

void Recording::rollover_session(const audio::BlockBoundary& boundary) {
  const std::string reason = boundary.reason.empty() ? "gap" : boundary.reason;
  const double at = boundary.at ? boundary.at : now();
  std::string old_id;
  std::string new_id;
  std::optional<fs::path> old_path;
  std::optional<double> old_started;
  std::int64_t old_suppressed = 0;
  std::vector<LiveLine> old_lines;
  std::vector<fs::path> old_blocks;
  std::shared_ptr<audio::BlockRecorder> recorder;
  std::vector<LiveLine> new_lines;
  std::optional<fs::path> new_path;
  // No final line is appended between the split of the lines and the rewrites below.
  std::unique_lock files(transcript_file_mutex);
  {
    std::lock_guard lock(core->mutex);
    if (session_id.empty() || !block_recorder) return;
    recorder = block_recorder;
    old_id = session_id;
    old_path = transcript_path;
    old_started = started;
    LiveTranscript::Split split = transcript.split_at(at);
    old_suppressed = split.suppressed;
    old_lines = std::move(split.closed);
    new_lines = std::move(split.carried);
    const std::vector<fs::path> paths = recorder->paths();
    old_blocks.assign(paths.begin() + static_cast<std::ptrdiff_t>(std::min(block_mark, paths.size())), paths.end());
    block_mark = paths.size();
    mint_session_locked();
    new_id = session_id;
    new_path = transcript_path;
    started.reset();
  }
  const audio::RebindResult rebound = recorder->rebind(new_id);
  if (old_path && !old_lines.empty()) rewrite_transcript(*old_path, old_lines);
  // Lines spoken after the boundary but decoded before it move with their session.
  if (new_path && !new_lines.empty()) rewrite_transcript(*new_path, new_lines);
  files.unlock();
  ManifestSource closed;
  closed.id = old_id;
  closed.lines = old_lines;
  closed.started = old_started;
  closed.transcript = old_path;
  closed.blocks = old_blocks;
  closed.suppressed = old_suppressed;
  write_manifest(closed);
  recorder_log("session split (" + reason + "): " + old_id + " -> " + new_id);
  if (core->setup.segment_handler && !old_lines.empty()) {
    SegmentInfo info;
    info.session_id = old_id;
    info.reason = reason;
    info.dropped_samples = rebound.dropped_awaiting_samples;
    info.new_session_id = new_id;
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

void Recording::write_manifest(const ManifestSource& given) {
  if (!save_transcripts && !save_recordings) return;
  ManifestInput in;
  std::shared_ptr<audio::EchoCanceller> canceller;
  {
    std::lock_guard lock(core->mutex);
    in.id = given.id ? *given.id : session_id;
    in.lines = given.lines ? *given.lines : transcript.finals();
    in.started = given.started ? *given.started : started;
    in.transcript = given.transcript ? *given.transcript : transcript_path;
    if (given.blocks) {
      in.blocks = *given.blocks;
    } else if (block_recorder) {
      const std::vector<fs::path> paths = block_recorder->paths();
      in.blocks.assign(paths.begin() + static_cast<std::ptrdiff_t>(std::min(block_mark, paths.size())), paths.end());
    }
    in.suppressed = given.suppressed ? *given.suppressed : transcript.suppressed();
    in.model = model;
    in.engine = engine;
    in.latency = transcript.latency_summary(pending_decodes());
    canceller = aec;
  }
  // The canceller has its own lock; it is read after the service lock is released.
  in.aec = canceller ? json{{"divergence_guards", canceller->divergence_guards()},
                            {"processed_blocks", canceller->processed_blocks()}}
                     : json(nullptr);
  if (in.id.empty()) return;
  try {
    const json values = manifest_values(in, now());
    update_manifest(output_dir, in.id, [&values](json& manifest) {
      for (const auto& [key, value] : values.items()) manifest[key] = value;
    });
  } catch (const std::exception& e) {
    recorder_log(std::string("could not write session manifest: ") + e.what());
  }
}

}  // namespace brelvo::recording
