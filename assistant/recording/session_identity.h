// Session identity and manifest values of the live recorder: minting identifiers that never
// reuse an existing session's files, and computing the values the recorder writes into a
// session manifest. Pure functions (apart from reading a folder listing), safe from any thread.
#pragma once

#include "common/files.h"
#include "common/json_text.h"
#include "recording/recording_service.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brelvo::recording {

// Session ids that name a file directly in `folder` ("transcript-{id}.txt", "session-{id}.json",
// "recording-{id}-...flac", ...). A missing or unreadable folder gives none.
std::set<std::string> session_ids_in(const fs::path& folder);

// The local "%Y%m%d-%H%M%S" of `epoch`, moved on by whole seconds past `previous` and every id
// in `taken`.
std::string next_free_session_id(double epoch, const std::string& previous, const std::set<std::string>& taken);

// What a manifest is computed from.
struct ManifestInput {
  std::string id;
  std::vector<LiveLine> lines;  // speech order
  std::optional<double> started;
  std::optional<fs::path> transcript;
  std::vector<fs::path> blocks;
  std::int64_t suppressed = 0;
  std::string model;
  std::string engine;
  json latency;
  json aec;  // null or {divergence_guards, processed_blocks}
};

// The recorder's manifest keys in order (id, started_at, saved_at, duration_seconds, model,
// engine, transcript, recordings, turns, line_labels when a line has no label, words_total,
// suppressed_echo_lines, aec, latency) as of `now` (epoch seconds).
json manifest_values(const ManifestInput& input, double now);

}  // namespace brelvo::recording
