#include "diarization/diarize_session.h"

#include "audio/echo_test.h"
#include "common/clock.h"
#include "common/text.h"
#include "diarization/diarization_models.h"
#include "sessions/manifest.h"
#include "sessions/session_files.h"
#include "sessions/session_questions.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <set>

namespace brelvo::diarization {

namespace {

constexpr double BYTES_PER_SECOND = 2.0 * 16000.0;

bool is_clock_digit(char c) {
  return c >= '0' && c <= '9';
}

// "[HH:MM:SS] text" with no label: the recorder's lines of a single-track session.
std::optional<std::pair<int, std::string>> labelless_line(const std::string& line) {
  if (line.size() < 11 || line[0] != '[' || line[3] != ':' || line[6] != ':' || line[9] != ']') return std::nullopt;
  for (int i : {1, 2, 4, 5, 7, 8})
    if (!is_clock_digit(line[i])) return std::nullopt;
  if (line[10] != ' ' && line[10] != '\t') return std::nullopt;
  const int seconds = ((line[1] - '0') * 10 + (line[2] - '0')) * 3600 + ((line[4] - '0') * 10 + (line[5] - '0')) * 60 +
                      (line[7] - '0') * 10 + (line[8] - '0');
  std::string text = trim(line.substr(11));
  if (text.empty()) return std::nullopt;
  return std::make_pair(seconds, text);
}

struct Row {
  std::string raw;
  bool parsed = false;
  bool labelless = false;
  std::string at;
  int seconds = 0;
  std::string speaker;
  std::string text;
};

std::vector<Row> parse_rows(const std::string& transcript, const LineLabels& labels) {
  std::vector<Row> rows;
  for (const auto& line : split_lines(transcript)) {
    Row row;
    row.raw = line;
    auto parts = line_parts(line, labels);
    if (parts && !parts->labelled) {
      // Written without a label: the microphone recorded alone, the "audio" track. It leaves
      // with a label, as every line the separation writes.
      row.parsed = true;
      row.at = parts->clock;
      row.seconds = parts->seconds;
      row.speaker = retranscribe::track_label("audio");
      row.text = parts->raw_text;
    } else if (parts) {
      row.parsed = true;
      row.at = parts->clock;
      row.seconds = parts->seconds;
      row.speaker = parts->label;
      row.text = parts->raw_text;
    } else if (auto bare = labelless_line(line)) {
      row.parsed = true;
      row.labelless = true;
      row.at = line.substr(1, 8);
      row.seconds = bare->first;
      row.speaker = retranscribe::track_label("audio");
      row.text = bare->second;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Local seconds of day of an epoch time, with its fraction.
double local_seconds_of_day(double epoch) {
  const auto whole = static_cast<std::time_t>(std::floor(epoch));
  std::tm tm{};
  ::localtime_r(&whole, &tm);
  return tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + (epoch - std::floor(epoch));
}

// One view of all diarized tracks laid end to end.
struct Combined {
  std::string pcm;
  std::map<std::string, double> offset;  // base -> where its audio starts
  std::vector<Turn> turns;               // on the combined timeline, ids unique across tracks
};

Combined combined_diarization(const std::vector<std::string>& bases, const std::map<std::string, std::string>& audio,
                              int target, bool automatic, bool pooling, const DiarizeFn& diarize,
                              const ProgressFn& progress) {
  Combined c;
  for (const auto& b : bases) {
    c.offset[b] = static_cast<double>(c.pcm.size()) / BYTES_PER_SECOND;
    c.pcm += audio.at(b);
  }
  auto report = [&](double f) {
    if (progress) progress(std::min(0.98, f));
  };
  if (pooling) {
    c.turns = diarize(c.pcm, target, progress ? ProgressFn(report) : ProgressFn());
    return c;
  }
  int shift = 0;
  const double n = static_cast<double>(bases.size());
  for (std::size_t i = 0; i < bases.size(); ++i) {
    ProgressFn part;
    if (progress) part = [&, i](double f) { report((static_cast<double>(i) + f) / n); };
    std::vector<Turn> turns = diarize(audio.at(bases[i]), automatic ? 0 : target, part);
    int highest = -1;
    for (auto& t : turns) {
      highest = std::max(highest, t.speaker);
      c.turns.push_back({t.start + c.offset[bases[i]], t.end + c.offset[bases[i]], t.speaker + shift});
    }
    if (!turns.empty()) shift += highest + 1;
  }
  return c;
}

// Numbers global ids 1, 2, ... in the order they are met.
struct Numbering {
  std::map<int, int> number_of;
  std::map<std::string, int> id_of_label;
  std::string label(int id) {
    auto it = number_of.find(id);
    if (it == number_of.end()) {
      it = number_of.emplace(id, static_cast<int>(number_of.size()) + 1).first;
      id_of_label["Speaker " + std::to_string(it->second)] = id;
    }
    return "Speaker " + std::to_string(it->second);
  }
};

struct TimedLine {
  double at = 0;
  const std::string* speaker;
  const std::string* text;
};

// Indices of "You" lines that are the loudspeakers' echo of another speaker's line nearby.
std::set<std::size_t> bleed(const std::vector<TimedLine>& lines) {
  std::set<std::size_t> drop;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (*lines[i].speaker != "You") continue;
    for (std::size_t j = 0; j < lines.size(); ++j) {
      if (j == i || *lines[j].speaker == "You") continue;
      if (std::abs(lines[j].at - lines[i].at) > audio::ECHO_WINDOW_SECONDS) continue;
      if (audio::is_echo(*lines[i].text, *lines[j].text)) {
        drop.insert(i);
        break;
      }
    }
  }
  return drop;
}

}  // namespace

std::optional<int> speaker_at(const std::vector<Turn>& turns, double t) {
  if (turns.empty()) return std::nullopt;
  std::optional<std::size_t> best;
  double best_distance = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (turns[i].start <= t && t <= turns[i].end) {
      const double d = std::abs((turns[i].start + turns[i].end) / 2 - t);
      if (d < best_distance) {
        best = i;
        best_distance = d;
      }
    }
  }
  if (best) return turns[*best].speaker;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const double d = t < turns[i].start ? turns[i].start - t : t - turns[i].end;
    if (d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return turns[*best].speaker;
}

namespace {

// Which tracks are separated into speakers, and into how many.
struct Layout {
  std::vector<std::string> diarized;
  bool automatic = false;
  int target = 0;
  bool pooling = false;
  bool is_diarized(const std::string& base) const {
    return std::find(diarized.begin(), diarized.end(), base) != diarized.end();
  }
};

Layout layout_of(const std::vector<retranscribe::SessionTrack>& tracks, const DiarizeSessionOptions& options) {
  auto has = [&](const std::string& base) {
    return std::any_of(tracks.begin(), tracks.end(), [&](const auto& t) { return t.base == base; });
  };
  Layout layout;
  for (const char* base : {"others", "audio"})
    if (has(base)) layout.diarized.emplace_back(base);
  if (options.diarize_you && has("you")) layout.diarized.emplace_back("you");
  const bool flat_you = has("you") && !options.diarize_you;
  layout.automatic = options.num_speakers <= 0;
  layout.target = layout.automatic
                      ? 0
                      : std::max(static_cast<int>(layout.diarized.size()), options.num_speakers - (flat_you ? 1 : 0));
  layout.pooling = !layout.automatic && layout.diarized.size() >= 2;
  return layout;
}

// Every base's audio, joined, and where its blocks lie.
struct SessionAudio {
  std::map<std::string, std::string> audio;
  std::map<std::string, std::vector<retranscribe::TrackAudio::Block>> blocks_of;
};

SessionAudio read_session_audio(const std::vector<retranscribe::SessionTrack>& tracks) {
  SessionAudio out;
  for (const auto& t : tracks) {
    retranscribe::TrackAudio read = retranscribe::read_track(t);
    out.audio[t.base] = std::move(read.pcm);
    out.blocks_of[t.base] = std::move(read.blocks);
  }
  return out;
}

// Relabelling lines up transcript times with the audio, so it needs the wall-clock time of the
// first sample of every block of each diarized track.
bool can_relabel(const std::vector<retranscribe::SessionTrack>& tracks, const Layout& layout, SessionAudio& media,
                 bool has_transcript, const DiarizeSessionOptions& options) {
  auto all_noted = [&](const std::string& base) {
    const auto& blocks = media.blocks_of[base];
    return !blocks.empty() &&
           std::all_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.first_sample_epoch.has_value(); });
  };
  bool relabel = !options.retranscribe && !layout.diarized.empty() && has_transcript;
  for (const auto& t : tracks) {
    if (!relabel) break;
    if (layout.is_diarized(t.base) && !all_noted(t.base)) relabel = false;
  }
  return relabel;
}

// Where a line's clock falls in its track's joined audio: in the last block begun by then
// (the first when none was).
double joined_seconds(const std::vector<retranscribe::TrackAudio::Block>& blocks, int clock) {
  double at = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    double since = clock - local_seconds_of_day(*blocks[i].first_sample_epoch);
    if (since < -43200) since += 86400;
    if (since >= 43200) since -= 86400;
    // Clocks are whole seconds: a line can read up to a second before its block's first sample.
    if (i == 0 || since >= -1.0) at = static_cast<double>(blocks[i].offset / 2) / 16000.0 + since;
  }
  return at;
}

// What a separation found, and the transcript it leaves.
struct Separation {
  Numbering numbering;
  std::string text;
  transcription::FilterCounters counters;
  Combined combined;
};

// Gives each line of a diarized track the speaker heard at its time.
void label_rows(std::vector<Row>& rows, const Layout& layout, SessionAudio& media, Separation& out) {
  std::map<std::string, std::string> base_of_label;
  for (const auto& b : layout.diarized) base_of_label[retranscribe::track_label(b)] = b;
  for (auto& row : rows) {
    if (!row.parsed) continue;
    const auto it = base_of_label.find(row.speaker);
    if (it == base_of_label.end()) continue;
    const double since = joined_seconds(media.blocks_of[it->second], row.seconds);
    if (auto gid = speaker_at(out.combined.turns, since + out.combined.offset[it->second])) {
      row.speaker = out.numbering.label(*gid);
      row.labelless = false;
    }
  }
}

// The rows as transcript text, without the echoed ones.
std::string rows_text(const std::vector<Row>& rows) {
  std::vector<TimedLine> timed;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].parsed || rows[i].labelless) continue;
    timed.push_back({static_cast<double>(rows[i].seconds), &rows[i].speaker, &rows[i].text});
    index.push_back(i);
  }
  std::set<std::size_t> dropped;
  for (std::size_t k : bleed(timed)) dropped.insert(index[k]);
  std::string text;
  bool first = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (dropped.count(i)) continue;
    if (!first) text += '\n';
    first = false;
    const Row& r = rows[i];
    text += r.parsed && !r.labelless ? "[" + r.at + "] " + r.speaker + ": " + r.text : r.raw;
  }
  return text;
}

void relabel_transcript(const fs::path& folder, const std::string& id, const fs::path& transcript, const Layout& layout,
                        SessionAudio& media, const DiarizeFn& diarize, const ProgressFn& progress, Separation& out) {
  std::vector<Row> rows = parse_rows(*read_file(transcript), line_labels_of(read_manifest(folder, id)));
  out.combined = combined_diarization(layout.diarized, media.audio, layout.target, layout.automatic, layout.pooling,
                                      diarize, progress);
  label_rows(rows, layout, media, out);
  out.text = rows_text(rows);
}

struct Decoded {
  double start;
  std::string base;
  std::string text;
  std::optional<int> gid;
  std::string speaker;
};

// Transcribes every track afresh, each line with the speaker heard at its time when its track is
// diarized.
std::vector<Decoded> decode_tracks(const std::string& id, const std::vector<retranscribe::SessionTrack>& tracks,
                                   const Layout& layout, SessionAudio& media, const DiarizeSessionOptions& options,
                                   Separation& out) {
  std::vector<Decoded> decoded;
  std::uint64_t all_bytes = 0;
  for (const auto& t : tracks) all_bytes += media.audio[t.base].size();
  // Lines keep the live clock: each block from its noted first sample, on the id's clock.
  const double origin = session_start_epoch(id).value_or(0.0);
  std::unique_ptr<transcription::Transcriber> engine =
      (options.engines ? options.engines : retranscribe::default_engine_factory())(options.engine, options.model);
  try {
    std::uint64_t earlier = 0;
    for (const auto& t : tracks) {
      const auto bytes = static_cast<double>(media.audio[t.base].size());
      ProgressFn part;
      if (options.progress) {
        part = [&, earlier, bytes](double f) {
          const double whole = all_bytes ? (static_cast<double>(earlier) + f * bytes) / all_bytes : 1.0;
          options.progress(std::min(0.9, whole * 0.9));
        };
      }
      retranscribe::TrackAudio track{std::move(media.audio[t.base]), media.blocks_of[t.base]};
      for (auto& line : retranscribe::transcribe_track(track, retranscribe::block_starts(track, origin), *engine,
                                                       options.segmenters, part)) {
        Decoded d{line.start, t.base, std::move(line.text), std::nullopt, retranscribe::track_label(t.base)};
        if (layout.is_diarized(t.base))
          d.gid = speaker_at(out.combined.turns, line.joined + out.combined.offset[t.base]);
        decoded.push_back(std::move(d));
      }
      media.audio[t.base] = std::move(track.pcm);
      earlier += media.audio[t.base].size();
    }
  } catch (...) {
    engine->close();
    throw;
  }
  out.counters = engine->counters();
  engine->close();
  return decoded;
}

void retranscribe_session(const std::string& id, const std::vector<retranscribe::SessionTrack>& tracks,
                          const Layout& layout, SessionAudio& media, const DiarizeFn& diarize,
                          const DiarizeSessionOptions& options, Separation& out) {
  out.combined =
      combined_diarization(layout.diarized, media.audio, layout.target, layout.automatic, layout.pooling, diarize, {});
  std::vector<Decoded> decoded = decode_tracks(id, tracks, layout, media, options, out);
  if (options.progress) options.progress(0.97);
  std::stable_sort(decoded.begin(), decoded.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  for (auto& d : decoded)
    if (d.gid) d.speaker = out.numbering.label(*d.gid);
  std::vector<TimedLine> timed;
  for (const auto& d : decoded) timed.push_back({d.start, &d.speaker, &d.text});
  const std::set<std::size_t> dropped = bleed(timed);
  std::vector<retranscribe::Line> lines;
  for (std::size_t i = 0; i < decoded.size(); ++i)
    if (!dropped.count(i)) lines.push_back({decoded[i].start, decoded[i].speaker, decoded[i].text});
  out.text = retranscribe::format_transcript(std::move(lines), start_seconds_of_day(id));
}

struct VoicePrints {
  json centroids = json::object();
  json error = nullptr;
};

// Voice prints never fail the separation: trouble becomes a short reason.
VoicePrints voice_prints(const Separation& found, const DiarizeSessionOptions& options) {
  VoicePrints out;
  if (found.numbering.number_of.empty()) {
    out.error = "no diarized speakers";
  } else if (!options.embed && !models_present(options.models_folder, options.embedding)) {
    out.error = "embedding model '" + resolve_embedding(options.embedding) + "' not cached";
  } else {
    try {
      const EmbeddingFn embed =
          options.embed ? options.embed : embedding_function(options.embedding, options.models_folder);
      const auto prints = compute_centroids(found.combined.pcm, found.combined.turns, embed);
      for (const auto& [label, gid] : found.numbering.id_of_label) {
        if (auto it = prints.find(gid); it != prints.end()) out.centroids[label] = it->second;
      }
    } catch (const std::exception& e) {
      out.centroids = json::object();
      out.error = exception_kind(e) + ": " + e.what();
    }
  }
  return out;
}

}  // namespace

json diarize_session(const fs::path& folder, const std::string& id, const DiarizeSessionOptions& options) {
  const std::vector<retranscribe::SessionTrack> tracks = retranscribe::session_tracks(folder, id, "diarize");
  const Layout layout = layout_of(tracks, options);
  SessionAudio media = read_session_audio(tracks);
  const auto transcript = transcript_path(folder, id);
  std::error_code ec;
  const bool has_transcript = transcript && fs::is_regular_file(*transcript, ec);
  const bool relabel = can_relabel(tracks, layout, media, has_transcript, options);

  const DiarizeFn diarize =
      options.diarize ? options.diarize : DiarizeFn([&](std::string_view pcm, int n, const ProgressFn& p) {
        return diarize_pcm(pcm, n, options.models_folder, options.embedding, p);
      });
  Separation found;
  if (relabel) {
    relabel_transcript(folder, id, *transcript, layout, media, diarize, options.progress, found);
  } else {
    retranscribe_session(id, tracks, layout, media, diarize, options, found);
  }
  VoicePrints prints = voice_prints(found, options);

  const auto speakers = static_cast<std::int64_t>(found.numbering.number_of.size());
  const std::string method = relabel ? "relabel" : "retranscribe";
  const retranscribe::TranscriptCounts counts = retranscribe::replace_transcript(folder, id, found.text, [&](json& m) {
    m["diarization"] =
        json{{"speakers", speakers},  {"num_speakers_hint", options.num_speakers},
             {"method", method},      {"diarized_you", options.diarize_you},
             {"at", local_iso_now()}, {"engine", json{{"engine", options.engine}, {"model", options.model}}}};
  });

  const std::size_t centroids_n = prints.centroids.size();
  return json{{"id", id},
              {"speakers", speakers},
              {"turns", counts.turns["total"]},
              {"words", counts.words},
              {"method", method},
              {"centroids", std::move(prints.centroids)},
              {"centroids_n", centroids_n},
              {"centroids_error", prints.error},
              {"nospeech_dropped", found.counters.nospeech_dropped},
              {"phrase_dropped", found.counters.phrase_dropped},
              {"segments_kept", found.counters.segments_kept},
              {"max_no_speech_prob", found.counters.max_no_speech_prob}};
}

json suggestions_json(const std::map<std::string, Suggestion>& suggestions) {
  json out = json::object();
  for (const auto& [label, s] : suggestions) out[label] = json{{"name", s.name}, {"confidence", s.confidence}};
  return out;
}

void merge_speaker_suggestions(const fs::path& folder, const std::string& id,
                               const std::map<std::string, Suggestion>& suggestions) {
  if (!read_manifest(folder, id)) return;
  update_manifest(folder, id, [&](json& m) {
    const json names =
        m.contains("speaker_names") && m["speaker_names"].is_object() ? m["speaker_names"] : json::object();
    json kept = json::object();
    for (const auto& [label, s] : suggestions)
      if (!names.contains(label)) kept[label] = json{{"name", s.name}, {"confidence", s.confidence}};
    if (kept.empty()) {
      m.erase("speaker_suggestions");
    } else {
      m["speaker_suggestions"] = kept;
    }
  });
}

}  // namespace brelvo::diarization
