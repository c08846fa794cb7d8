/*
 * Finds the session ids already used in a folder, picks the next free one, and turns a session's
 * facts into its manifest. An id is a local time to the second, so a clash is resolved by stepping
 * the time forward until the id is unused. Nothing here keeps state: the caller passes in the
 * taken ids and the time.
 */
#include "recording/session_identity.h"

#include "common/text.h"
#include "recording/recorder_util.h"
#include "sessions/session_files.h"

#include <algorithm>

namespace brelvo::recording {

std::set<std::string> session_ids_in(const fs::path& folder) {
  std::set<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ids;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    const std::size_t dash = name.find('-');
    if (dash == std::string::npos || name.size() < dash + 16) continue;
    // The id starts after the first dash and is 15 characters long, its own dash included. In
    // "transcript-20240131-094500.txt" the dash is at 10, so characters 11 to 25 are taken. The
    // length check above also asks for at least one character after the id.
    const std::string candidate = name.substr(dash + 1, 15);
    if (is_session_id(candidate)) ids.insert(candidate);
  }
  return ids;
}

std::string next_free_session_id(double epoch, const std::string& previous, const std::set<std::string>& taken) {
  std::string id = local_time_text(epoch, "%Y%m%d-%H%M%S");
  // With previous "20240131-094500" and an epoch in that same second, the result is
  // "20240131-094501", or later still if that one is taken.
  if (id == previous) id = local_time_text(epoch += 1, "%Y%m%d-%H%M%S");
  while (id == previous || taken.count(id)) id = local_time_text(epoch += 1, "%Y%m%d-%H%M%S");
  return id;
}

json manifest_values(const ManifestInput& in, double now) {
  json m = json::object();
  m["id"] = in.id;
  // Comes from the id, whereas the duration below runs from in.started. After a rollover that is
  // the first line's time, so the two can differ.
  const std::optional<std::string> started_at = session_start_iso(in.id);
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
    // Labels in order of first appearance: lines by A, nobody, B and A give A and B. The list is
    // empty when no line has a label, and the key is still written.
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

}  // namespace brelvo::recording
