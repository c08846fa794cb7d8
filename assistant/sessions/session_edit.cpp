/*
 * Folds several saved sessions into one, joins the audio blocks of one session track by track, or
 * cuts a session in two at a time of day. Each operation first settles pending operations on its
 * ids and returns the stored result if the same request is among them. Otherwise it works out the
 * outcome from the files as they are, writes new content under staged names beside them, and
 * gathers an ordered list of file steps. That list goes to run_operation with the request and the
 * finished result, so the result must be complete by then. Audio is planned before the manifests,
 * because they list the recordings under their final names.
 */
#include "sessions/session_edit.h"

#include "audio/block_recorder.h"
#include "common/text.h"
#include "sessions/manifest.h"
#include "sessions/session_audio.h"
#include "sessions/session_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>

namespace brelvo {
namespace {

using Kind = FileStep::Kind;

std::string transcript_name(std::string_view id) {
  return "transcript-" + std::string(id) + ".txt";
}

// The staged form of a file that replaces `name`.
std::string staged(const std::string& name) {
  // The suffix follows the whole name, so "transcript-{id}.txt" is staged as
  // "transcript-{id}.txt.tmp" in the same folder. File steps refer to the staged file by this
  // name, so writers and steps must both get it from here.
  return name + ".tmp";
}

// The number is capped before the cast because block_file_name takes an int; a 64-bit count above
// INT32_MAX would not fit.
std::string block_name(std::string_view id, const std::string& base, std::uint64_t number) {
  return audio::block_file_name(std::string(id), base, static_cast<int>(std::min<std::uint64_t>(number, INT32_MAX)));
}

// The track of a block named "recording-{id}-{track}.flac" ("audio" for "recording-{id}.flac").
std::string track_of(std::string_view id, const std::string& name) {
  std::string head = "recording-" + std::string(id);
  // The 5 is the length of ".flac". "recording-{id}-mic-2.flac" leaves "-mic-2", and dropping the
  // dash gives "mic-2". Only lengths are used, so the name must really begin with this head and
  // end in ".flac".
  std::string rest = name.substr(head.size(), name.size() - head.size() - 5);
  return rest.empty() ? "audio" : rest.substr(1);
}

// Takes its list by value: sorting works in place and must not disturb the caller's order.
std::vector<std::string> names_in_listing_order(std::vector<AudioFile> audio) {
  sort_audio_files(audio);
  std::vector<std::string> names;
  for (const auto& a : audio) names.push_back(a.filename);
  return names;
}

// Matches the exact id in a listing of the whole folder, so each call costs one listing. Callers
// turn nullopt into a "no files found" error.
std::optional<SessionEntry> find_session(const fs::path& folder, std::string_view id) {
  for (auto& entry : list_sessions(folder)) {
    if (entry.id == id) return std::move(entry);
  }
  return std::nullopt;
}

// A missing transcript and an unreadable one both come back as empty text. A combine then adds no
// chunk for that session, and a split ends in "nothing falls after the split point".
std::string read_transcript(const fs::path& folder, std::string_view id) {
  auto path = transcript_path(folder, id);
  if (!path) return {};
  return read_file(*path).value_or("");
}

// Keeps empty lines, also the one after a closing newline: "a\n" gives {"a", ""} and "" gives
// {""}. The result thus has at least one element, and join_lines restores the exact text.
std::vector<std::string> split_at_newlines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Puts newlines between lines only; whoever writes the text to a file adds the closing one.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

bool blank(std::string_view s) {
  return trim(s).empty();
}

// Sums of integers stay integers; anything else is rounded to 1 decimal.
json add_figures(const json& a, const json& b) {
  // A missing or non-numeric left side counts as integer 0, so null + 5 stays the integer 5, while
  // 12.25 + 3 gives 15.3. The right side must be a number; the caller checks that.
  json left = a.is_number() ? a : json(0);
  if (left.is_number_integer() && b.is_number_integer()) return left.get<std::int64_t>() + b.get<std::int64_t>();
  return std::round((left.get<double>() + b.get<double>()) * 10.0) / 10.0;
}

// The result is a floating-point JSON value even when it is whole.
json one_decimal(double v) {
  return std::round(v * 10.0) / 10.0;
}

// A figure that is null or of another type counts as 0 instead of throwing; a fraction is cut off
// toward zero.
std::int64_t count_of(const json& v) {
  return v.is_number() ? v.get<std::int64_t>() : 0;
}

// One session's blocks by base track, each sorted by block number.
struct Block {
  std::string name;
  std::uint64_t number = 1;
};

// The map hands out bases in alphabetical order. Blocks with equal numbers keep the order they had
// in `audio`, thanks to the stable sort.
std::map<std::string, std::vector<Block>> blocks_by_base(const std::vector<AudioFile>& audio) {
  std::map<std::string, std::vector<Block>> out;
  for (const auto& a : audio) {
    auto [base, number] = track_parts(a.track);
    out[base].push_back(Block{a.filename, number});
  }
  for (auto& [base, blocks] : out) {
    std::stable_sort(blocks.begin(), blocks.end(), [](const Block& x, const Block& y) { return x.number < y.number; });
  }
  return out;
}

// Results of unlink are ignored on purpose: when a join or cut fails, some of the listed files may
// not have been created yet.
void remove_quietly(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) ::unlink(p.c_str());
}

// The plan that joins each base's blocks of session `id` into "recording-{id}-{base}.flac".
// `audio` lists the blocks as they will be named, `location` where each one's samples are now.
struct MergePlan {
  std::vector<FileStep> steps;
  std::vector<AudioFile> audio;  // afterwards
  std::vector<std::string> merged_tracks;
};

// The joined audio is written here, but only to staged files; swapping it in and removing the old
// blocks is left to the returned steps. Those steps use the names in `audio`, so any moves that
// create these names must come earlier in the final list.
MergePlan plan_merge(const fs::path& folder, std::string_view id, const std::vector<AudioFile>& audio,
                     const std::map<std::string, fs::path>& location, const FileStepHook& hook) {
  MergePlan plan;
  plan.audio = audio;
  std::vector<fs::path> staged_files;
  try {
    for (const auto& [base, blocks] : blocks_by_base(audio)) {
      // A single block needs no joining and keeps its name, whatever its number.
      if (blocks.size() < 2) continue;
      std::vector<fs::path> inputs;
      for (const auto& b : blocks) {
        auto it = location.find(b.name);
        // A block without a location already lies in the folder under its listed name. In a
        // combine, moved blocks have one, because their moves have not run yet and the samples are
        // still under the source's name.
        inputs.push_back(it == location.end() ? folder / b.name : it->second);
      }
      // The joined file takes the name of block 1, which is usually one of the inputs. Hence the
      // staged output: writing straight to `dest` would overwrite samples still to be read.
      std::string dest = block_name(id, base, 1);
      fs::path tmp = folder / staged(dest);
      // Noted before the join starts, so a join that fails halfway has its partial output removed
      // too.
      staged_files.push_back(tmp);
      // The first block's sample rate is the one passed for the whole joined file.
      flac_join(inputs, tmp, flac_info(inputs.front()).sample_rate, hook);
      plan.steps.push_back(FileStep{Kind::replace, staged(dest), dest});
      std::set<std::string> gone;
      for (const auto& b : blocks) {
        // `dest` has just been given the joined audio by the step above; a remove step for it
        // would delete the result.
        if (b.name == dest) continue;
        plan.steps.push_back(FileStep{Kind::remove, b.name, ""});
        gone.insert(b.name);
      }
      // Afterwards the base has one entry. If block 1 was among the inputs its entry stays; if the
      // base had, say, only blocks 2 and 3, both go and an entry for `dest` is added.
      std::erase_if(plan.audio, [&](const AudioFile& a) { return gone.count(a.filename) > 0; });
      if (std::none_of(plan.audio.begin(), plan.audio.end(), [&](const AudioFile& a) { return a.filename == dest; }))
        plan.audio.push_back(AudioFile{base, dest, 0});
      plan.merged_tracks.push_back(base);
    }
  } catch (const AudioCodecError&) {
    // Also drops the finished files of bases joined earlier in the loop, since their steps are
    // lost with the plan. The error goes on to the caller, which decides whether to continue
    // without a merge.
    remove_quietly(staged_files);
    throw;
  }
  return plan;
}

// "Speaker " followed by digits only.
bool numbered_speaker(std::string_view label) {
  constexpr std::string_view prefix = "Speaker ";
  // The size check matters because all_of is true for an empty range: without it a bare "Speaker "
  // would pass. "Speaker 12" passes, "Speaker 1a" and "speaker 1" do not.
  if (!label.starts_with(prefix) || label.size() == prefix.size()) return false;
  return std::all_of(label.begin() + prefix.size(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One side of a split, ready for its transcript and manifest. The figures cover only lines that
// parse as transcript lines, while `lines` holds the others as well.
struct Half {
  std::vector<std::string> lines;
  json speaker_names;  // null when none carries over
  json turns;
  std::int64_t words = 0;
};

// Counts the starts of runs of non-space bytes, so "  a  b " gives 2. Only the six ASCII space
// characters separate words; bytes of multi-byte characters count as part of a word.
std::int64_t word_count(std::string_view text) {
  std::int64_t n = 0;
  bool in_word = false;
  for (char c : text) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

// Renumbers "Speaker N" labels from 1 in order of first appearance, carries their names over, and
// counts the half's lines and words.
Half make_half(const std::vector<std::string>& lines, const json& names, const LineLabels& labels) {
  // With lines by Speaker 3, Speaker 1 and Speaker 3, the half comes out as Speaker 1, Speaker 2
  // and Speaker 1. A name stored for "Speaker 3" moves to "Speaker 1" along with it.
  Half half;
  std::vector<std::pair<std::string, std::string>> renamed;  // old label, new label
  json by_speaker = json::object();
  std::int64_t total = 0;
  for (const auto& line : lines) {
    auto parts = line_parts(line, labels);
    // A line that does not parse is kept as it is and adds to neither turns nor words.
    if (!parts) {
      half.lines.push_back(line);
      continue;
    }
    if (!parts->labelled) {
      // Counted under the recorder's key for lines without a speaker.
      half.lines.push_back(line);
      by_speaker["unlabeled"] = count_of(by_speaker.value("unlabeled", json(0))) + 1;
      ++total;
      half.words += word_count(parts->text);
      continue;
    }
    std::string label = parts->label;
    // Only numbered labels are renumbered. Any other label stays as written and is counted under
    // its own text.
    if (numbered_speaker(label)) {
      auto it = std::find_if(renamed.begin(), renamed.end(), [&](const auto& p) { return p.first == label; });
      if (it == renamed.end()) {
        // The size is read before the new pair is added, so the first label seen becomes 1, the
        // second 2, and so on without gaps.
        renamed.emplace_back(label, "Speaker " + std::to_string(renamed.size() + 1));
        // Adding to the vector may move its storage, so the iterator is taken afresh.
        it = renamed.end() - 1;
      }
      label = it->second;
      half.lines.push_back("[" + parts->clock + "] " + label + ": " + parts->raw_text);
    } else {
      half.lines.push_back(line);
    }
    by_speaker[label] = count_of(by_speaker.value(label, json(0))) + 1;
    ++total;
    half.words += word_count(parts->text);
  }
  // `total` is the sum of the counts in `by_speaker`, lines without a speaker included.
  half.turns = json{{"total", total}, {"by_speaker", std::move(by_speaker)}};
  json carried = json::object();
  if (names.is_object()) {
    // Looks names up by the old label and stores them under the new one. Labels that do not occur
    // in this half are not looked up, and blank names are dropped.
    for (const auto& [old_label, new_label] : renamed) {
      auto it = names.find(old_label);
      if (it != names.end() && it->is_string() && !blank(it->get<std::string>())) carried[new_label] = *it;
    }
  }
  // Null tells the manifest builders to leave the key out altogether.
  half.speaker_names = carried.empty() ? json(nullptr) : carried;
  return half;
}

// Expects 0 to 86399, which gives six digits: 3661 becomes "010101".
std::string hhmmss(std::int64_t seconds_of_day) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d", static_cast<int>(seconds_of_day / 3600),
                static_cast<int>(seconds_of_day / 60 % 60), static_cast<int>(seconds_of_day % 60));
  return buf;
}

// Local seconds of day of an epoch time, with its fraction.
double local_seconds_of_day(double epoch) {
  // Rounds down rather than toward zero, so that the whole second and the fraction added below fit
  // together for times before the epoch too: -0.5 is second -1 plus 0.5.
  const auto whole = static_cast<std::time_t>(std::floor(epoch));
  std::tm tm{};
  ::localtime_r(&whole, &tm);
  return tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + (epoch - std::floor(epoch));
}

// The plan that cuts every track of session `id` at `cut` seconds of audio time, the split point
// `at_seconds` (seconds of day) seen from the first line's clock: blocks after it go to `new_id`,
// the one that straddles it is written in two. A block that notes its first sample's time is
// placed by it; one that does not follows the block before it.
struct CutPlan {
  std::vector<FileStep> steps;
  // Kept blocks have their old names, moved ones the names they get under the new id. A block that
  // is cut in two appears in both lists.
  std::vector<AudioFile> kept, moved;
};

// Take a cut at 600 s and three blocks of 400 s without noted times. The first spans 0 to 400 and
// stays, the second spans 400 to 800 and is cut 200 s in, the third starts at 800 and moves whole.
// The new session gets blocks 1 and 2 of that track.
CutPlan plan_cut(const fs::path& folder, std::string_view id, std::string_view new_id, const SessionEntry& entry,
                 double cut, std::int64_t at_seconds, const FileStepHook& hook) {
  CutPlan plan;
  std::vector<fs::path> staged_files;
  try {
    for (const auto& [base, blocks] : blocks_by_base(entry.audio)) {
      // Position and numbering start over for each base, as the tracks run side by side in time,
      // not one after another.
      double start = 0;
      std::uint64_t next = 0;
      for (const auto& block : blocks) {
        FlacInfo info = flac_info(folder / block.name);
        if (info.first_sample_epoch) {
          // How long before the split point the block began, across midnight too.
          double before = static_cast<double>(at_seconds) - local_seconds_of_day(*info.first_sample_epoch);
          // Brings the difference back to within half a day. With a split at 86700 (00:05 past
          // midnight) and a block begun at 00:02, or 120, the raw 86580 becomes 180, so the block
          // starts 180 s before the cut. A negative value means it began after the split point.
          if (before < -43200) before += 86400;
          if (before >= 43200) before -= 86400;
          start = cut - before;
        }
        // A sample rate of 0 counts as no length, which avoids dividing by zero.
        double end = start + (info.sample_rate > 0 ? static_cast<double>(info.frames) / info.sample_rate : 0.0);
        double block_start = start;
        // Moved on before any of the `continue`s below, so a next block without a noted time
        // follows this one whatever happens to it.
        start = end;
        if (end <= cut) {
          plan.kept.push_back(AudioFile{track_of(id, block.name), block.name, 0});
          continue;
        }
        // Frame 0 stands for a block that begins at or after the cut and so moves whole.
        std::int64_t cut_frame = 0;
        if (block_start < cut) {
          // Seconds are rounded to the nearest frame, then held within the block in case rounding
          // or the noted time lands outside it.
          cut_frame = std::llround((cut - block_start) * info.sample_rate);
          cut_frame = std::clamp<std::int64_t>(cut_frame, 0, info.frames);
        }
        // Rounding can put the cut at the very end although the block ends a fraction of a frame
        // later. It then stays whole, so flac_cut is not asked for an empty second part. A block
        // without frames stays here too.
        if (cut_frame >= info.frames) {
          plan.kept.push_back(AudioFile{track_of(id, block.name), block.name, 0});
          continue;
        }
        // Only blocks that go over are counted, so the new session's numbers start at 1 for each
        // base, whatever the old numbers were.
        std::string target = block_name(new_id, base, ++next);
        plan.moved.push_back(AudioFile{track_of(new_id, target), target, 0});
        // A whole block only needs a new name; its audio is not rewritten.
        if (cut_frame == 0) {
          plan.steps.push_back(FileStep{Kind::move, block.name, target});
          continue;
        }
        // Both outputs are noted before the cut, so a failure removes whatever was written of
        // either.
        staged_files.push_back(folder / staged(target));
        staged_files.push_back(folder / staged(block.name));
        flac_cut(folder / block.name, cut_frame, folder / staged(block.name), folder / staged(target), hook);
        // The later part gets its final name before the original is replaced by its shorter form.
        // In this order the full block is still in place until the new session has its share.
        plan.steps.push_back(FileStep{Kind::move, staged(target), target});
        plan.steps.push_back(FileStep{Kind::replace, staged(block.name), block.name});
        plan.kept.push_back(AudioFile{track_of(id, block.name), block.name, 0});
      }
    }
  } catch (const AudioCodecError&) {
    remove_quietly(staged_files);
    throw;
  }
  return plan;
}

std::set<std::string> id_set(const std::vector<std::string>& ids) {
  return std::set<std::string>(ids.begin(), ids.end());
}

}  // namespace

// This form is stored with the pending operation and read back by from_json when the same request
// comes again, so the keys of both must stay in step.
json CombineResult::to_json() const {
  return json{
      {"id", id}, {"combined_from", combined_from}, {"audio_moved", audio_moved}, {"audio_merged", audio_merged}};
}

CombineResult CombineResult::from_json(const json& j) {
  // Each key is required: at() throws on a missing one.
  return CombineResult{j.at("id").get<std::string>(), j.at("combined_from").get<std::vector<std::string>>(),
                       j.at("audio_moved").get<std::vector<std::string>>(), j.at("audio_merged").get<bool>()};
}

json MergeAudioResult::to_json() const {
  return json{{"id", id}, {"audio_merged", audio_merged}, {"merged_tracks", merged_tracks}, {"recordings", recordings}};
}

// Reads exactly the keys that to_json writes; a renamed key must change in both.
MergeAudioResult MergeAudioResult::from_json(const json& j) {
  return MergeAudioResult{j.at("id").get<std::string>(), j.at("audio_merged").get<bool>(),
                          j.at("merged_tracks").get<std::vector<std::string>>(),
                          j.at("recordings").get<std::vector<std::string>>()};
}

json SplitResult::to_json() const {
  return json{{"id", id},
              {"new_id", new_id},
              {"audio_split", audio_split},
              {"turns", {{"first", first_turns}, {"second", second_turns}}}};
}

// The two counts sit one level down, under "turns", as to_json nests them.
SplitResult SplitResult::from_json(const json& j) {
  return SplitResult{j.at("id").get<std::string>(), j.at("new_id").get<std::string>(), j.at("audio_split").get<bool>(),
                     j.at("turns").at("first").get<std::int64_t>(), j.at("turns").at("second").get<std::int64_t>()};
}

// Drops a line that is repeated where two chunks meet. If one chunk ends with "hello" and the next
// begins with "Hello there", by the same speaker one second later, only "Hello there" remains.
// Just this one pair is compared at each seam; everything else is kept.
std::string join_transcript_chunks(const std::vector<std::string>& chunks, const LineLabels& labels) {
  std::vector<std::string> lines;
  for (const auto& chunk : chunks) {
    std::vector<std::string> next = split_at_newlines(chunk);
    std::size_t from = 0;
    if (!lines.empty() && !next.empty()) {
      auto last = line_parts(lines.back(), labels);
      auto first = line_parts(next.front(), labels);
      // Both lines must parse, agree on the speaker or on having none, and lie at most 2 seconds
      // apart in either direction.
      if (last && first && last->labelled == first->labelled && last->label == first->label &&
          std::abs(last->seconds - first->seconds) <= 2) {
        std::string a = unicode_lower(last->text), b = unicode_lower(first->text);
        // Empty texts are ruled out because an empty string is a prefix of everything and would
        // make any neighbouring line count as a repeat.
        if (!a.empty() && !b.empty() && (a.starts_with(b) || b.starts_with(a))) {
          // The fuller version wins, measured in characters, not bytes. On equal length the
          // earlier line stays; either way the next chunk's first line is skipped.
          if (code_point_count(first->text) > code_point_count(last->text)) lines.back() = next.front();
          from = 1;
        }
      }
    }
    lines.insert(lines.end(), next.begin() + static_cast<std::ptrdiff_t>(from), next.end());
  }
  return join_lines(lines);
}

namespace {

// The distinct ids of a combine request, sorted; the first is the session that stays.
std::vector<std::string> ids_to_combine(const std::vector<std::string>& requested) {
  // Passing through a set sorts the ids and drops duplicates, so {b, a, b} becomes {a, b}. A
  // repeated request therefore equals the stored one even if its ids come in another order.
  std::set<std::string> distinct(requested.begin(), requested.end());
  std::vector<std::string> ids(distinct.begin(), distinct.end());
  if (ids.size() < 2) throw SessionEditError("need at least two distinct sessions to combine");
  for (const auto& id : ids) check_session_id(id);
  return ids;
}

// A missing key or a value that is no array gives an empty set, and entries that are not strings
// are passed over.
std::set<std::string> combined_before(const json& manifest) {
  std::set<std::string> earlier;
  if (auto it = manifest.find("combined_from"); it != manifest.end() && it->is_array()) {
    for (const auto& v : *it)
      if (v.is_string()) earlier.insert(v.get<std::string>());
  }
  return earlier;
}

// The sessions still to fold into the first one.
std::vector<std::string> sessions_to_fold(const fs::path& folder, const std::vector<std::string>& ids,
                                          const std::set<std::string>& earlier) {
  const std::string& target = ids.front();
  std::vector<std::string> sources;
  for (const auto& id : ids) {
    // The target must have files. A source without files is accepted only if the target's manifest
    // says it was folded in before; otherwise the whole request is refused. If all sources were
    // folded in earlier, the result is empty.
    bool has_files = !session_files(folder, id).empty();
    if (id != target && !has_files && earlier.count(id)) continue;  // combined by an earlier run
    if (!has_files) throw SessionEditError("no files found for session " + id);
    if (id != target) sources.push_back(id);
  }
  return sources;
}

std::map<std::string, SessionEntry> entries_of(const fs::path& folder, const std::vector<std::string>& ids) {
  // One folder listing serves all ids. A session that is not listed gets no entry, and the block
  // planning then treats it as having no audio.
  const std::set<std::string> wanted = id_set(ids);
  std::map<std::string, SessionEntry> entries;
  for (auto& entry : list_sessions(folder)) {
    if (wanted.count(entry.id)) entries.emplace(entry.id, std::move(entry));
  }
  return entries;
}

// One chunk for each session that has transcript text, without trailing newlines. `labels` is
// nullopt when no session has a label list.
struct CombinedTranscript {
  std::vector<std::string> chunks;
  LineLabels labels;
};

// Transcripts, target first. Where a part has lines without a label, the whole lists the
// labels of every part (those of a part without a list as its lines show them).
CombinedTranscript gather_transcripts(const fs::path& folder, const std::vector<std::string>& ids,
                                      const std::vector<std::string>& sources, const json& manifest) {
  const std::string& target = ids.front();
  CombinedTranscript out;
  std::vector<std::string> labels_seen;
  bool listed = false;
  for (const auto& id : ids) {
    // Leaves out sessions folded in by an earlier run, whose text is in the target already. Going
    // through `ids` keeps the sorted order with the target in front.
    if (id != target && std::find(sources.begin(), sources.end(), id) == sources.end()) continue;
    // Trailing newlines are taken off next. With them a chunk would end in an empty line, and
    // join_transcript_chunks could not compare the real last line at the seam.
    std::string text = read_transcript(folder, id);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const LineLabels theirs = id == target ? line_labels_of(manifest) : line_labels_of(read_manifest(folder, id));
    listed = listed || theirs.has_value();
    for (const auto& label : theirs ? *theirs : transcript_speakers(text)) {
      // Each label is listed once, in the order first met.
      if (std::find(labels_seen.begin(), labels_seen.end(), label) == labels_seen.end()) labels_seen.push_back(label);
    }
    if (!text.empty()) out.chunks.push_back(std::move(text));
  }
  // If no part had a list, the labels gathered from the lines are discarded, and the combined
  // manifest gets no list either.
  out.labels = listed ? LineLabels(labels_seen) : std::nullopt;
  return out;
}

// The sources' blocks moved into the target, numbered on from its highest block of each base.
struct BlockMoves {
  std::vector<FileStep> steps;
  std::vector<AudioFile> audio;    // the target's blocks afterwards
  std::vector<std::string> moved;  // their names in the target
  // Maps a block's new name to the path it still has, so that a merge can read it before the moves
  // run.
  std::map<std::string, fs::path> location;
  // The old names of the moved blocks; stage_combined must not plan to remove these.
  std::set<std::string> moved_away;
};

// Holds no entry for a base without blocks; the caller's lookup then starts at 0, which makes its
// first block number 1.
std::map<std::string, std::uint64_t> highest_blocks(const std::vector<AudioFile>& audio) {
  std::map<std::string, std::uint64_t> highest;
  for (const auto& a : audio) {
    auto [base, number] = track_parts(a.track);
    highest[base] = std::max(highest[base], number);
  }
  return highest;
}

BlockMoves plan_block_moves(const fs::path& folder, const std::string& target, const std::vector<std::string>& sources,
                            const std::map<std::string, SessionEntry>& entries) {
  BlockMoves plan;
  // A target without a listing starts with no blocks, and the sources' blocks are numbered from 1.
  if (auto it = entries.find(target); it != entries.end()) plan.audio = it->second.audio;
  std::map<std::string, std::uint64_t> highest = highest_blocks(plan.audio);
  for (const auto& source : sources) {
    auto it = entries.find(source);
    if (it == entries.end()) continue;
    for (const auto& a : it->second.audio) {
      auto [base, number] = track_parts(a.track);
      // If the target has blocks up to 2 of a base, the sources' blocks become 3, 4 and so on. The
      // counter runs on across sources, so two of them cannot be given the same number.
      std::string name = block_name(target, base, ++highest[base]);
      // Checked while planning, before this combine has staged anything, so a clash ends it with
      // the session files as they were.
      if (name_taken(folder / name))
        throw SessionFileClash("cannot move " + a.filename + ": " + name + " already exists");
      plan.steps.push_back(FileStep{Kind::move, a.filename, name});
      plan.moved.push_back(name);
      plan.audio.push_back(AudioFile{track_of(target, name), name, a.bytes});
      plan.location[name] = folder / a.filename;
      plan.moved_away.insert(a.filename);
    }
  }
  return plan;
}

// Whether any track was merged; audio that cannot be merged stays in blocks.
bool merge_combined_audio(const fs::path& folder, const std::string& target, BlockMoves& plan,
                          const FileStepHook& hook) {
  // If the merge throws, `plan` is still unchanged, since it is only touched once plan_merge has
  // returned. The combine then goes on with separate blocks: quietly without the audio library,
  // with a note on stderr after a codec error.
  try {
    require_flac("merging audio");
    MergePlan merged = plan_merge(folder, target, plan.audio, plan.location, hook);
    // These steps must follow the moves: they replace or remove blocks under names that the moves
    // create.
    plan.steps.insert(plan.steps.end(), merged.steps.begin(), merged.steps.end());
    plan.audio = std::move(merged.audio);
    return !merged.merged_tracks.empty();
  } catch (const audio::AudioFileLibraryMissing&) {
  } catch (const AudioCodecError& e) {
    std::fprintf(stderr, "[sessions] audio merge skipped: %s\n", e.what());
  }
  return false;
}

// Counts are added by label text: 3 turns of "Speaker 1" here and 2 there make 5. A missing or
// malformed `turns` in the target starts from zero.
void add_turns(json& manifest, const json& turns) {
  if (!manifest.contains("turns") || !manifest["turns"].is_object())
    manifest["turns"] = json{{"total", 0}, {"by_speaker", json::object()}};
  json& mine = manifest["turns"];
  mine["total"] = count_of(mine.value("total", json(0))) + count_of(turns.value("total", json(0)));
  if (!mine.contains("by_speaker") || !mine["by_speaker"].is_object()) mine["by_speaker"] = json::object();
  if (auto by = turns.find("by_speaker"); by != turns.end() && by->is_object()) {
    for (const auto& [label, n] : by->items())
      mine["by_speaker"][label] = count_of(mine["by_speaker"].value(label, json(0))) + count_of(n);
  }
}

// Reads the sources' manifests from disk, so it has to run before the operation removes them. A
// source without a manifest adds nothing.
void add_source_figures(const fs::path& folder, const std::vector<std::string>& sources, json& manifest) {
  for (const auto& source : sources) {
    auto theirs = read_manifest(folder, source);
    if (!theirs) continue;
    for (const char* key : {"duration_seconds", "words_total", "suppressed_echo_lines"}) {
      auto it = theirs->find(key);
      // A figure the target lacks is passed as null, which add_figures takes as 0, so the key
      // appears as soon as one source has it.
      if (it != theirs->end() && it->is_number()) manifest[key] = add_figures(manifest.value(key, json(nullptr)), *it);
    }
    auto turns = theirs->find("turns");
    if (turns == theirs->end() || !turns->is_object()) continue;
    add_turns(manifest, *turns);
  }
}

void note_combined(json& manifest, const std::string& target, std::set<std::string> combined,
                   const std::vector<std::string>& sources, const CombinedTranscript& transcript,
                   const std::vector<AudioFile>& audio, const SessionOpOptions& options) {
  // Joins the newly folded ids with those of earlier runs, sorted and without duplicates.
  // sessions_to_fold relies on this record to accept a source whose files are gone.
  combined.insert(sources.begin(), sources.end());
  manifest["combined_from"] = std::vector<std::string>(combined.begin(), combined.end());
  manifest["saved_at"] = local_time_of(options);
  // With no transcript text in any session, the manifest's entry stays as it was.
  if (!transcript.chunks.empty()) manifest["transcript"] = transcript_name(target);
  if (transcript.labels) manifest[LINE_LABELS_KEY] = *transcript.labels;
  manifest["recordings"] = names_in_listing_order(audio);
}

// Stages the target's new transcript and manifest and removes what is left of the sources.
void stage_combined(const fs::path& folder, const std::string& target, const std::vector<std::string>& sources,
                    const json& manifest, const CombinedTranscript& transcript, BlockMoves& plan,
                    const FileStepHook& hook) {
  // Without text no transcript is staged, so an empty file does not come into being.
  if (!transcript.chunks.empty()) {
    write_staged(folder / staged(transcript_name(target)),
                 join_transcript_chunks(transcript.chunks, transcript.labels) + "\n", hook);
    plan.steps.push_back(FileStep{Kind::replace, staged(transcript_name(target)), transcript_name(target)});
  }
  write_staged(folder / staged(manifest_file_name(target)), dumps_pretty(manifest), hook);
  plan.steps.push_back(FileStep{Kind::replace, staged(manifest_file_name(target)), manifest_file_name(target)});
  // Removals are listed last, after the target's new transcript and manifest are in place. The
  // folder still shows the moved blocks under their old names at this point, so they are filtered
  // out through `moved_away`.
  for (const auto& source : sources) {
    for (const auto& path : session_files(folder, source)) {
      std::string name = path.filename().string();
      if (!plan.moved_away.count(name)) plan.steps.push_back(FileStep{Kind::remove, name, ""});
    }
  }
}

}  // namespace

CombineResult combine_sessions(const fs::path& folder, const std::vector<std::string>& requested, bool merge_audio,
                               const SessionOpOptions& options) {
  const std::vector<std::string> ids = ids_to_combine(requested);
  const FileStepHook& hook = options.before_change;
  // Built from the sorted ids, so it can be compared with the stored request of an earlier run.
  json request = {{"session_ids", ids}, {"merge_audio", merge_audio}};
  for (const auto& done : settle_pending_operations(folder, id_set(ids), hook)) {
    if (done.op == "combine" && done.request == request) return CombineResult::from_json(done.result);
  }

  const std::string& target = ids.front();
  // A target without a manifest gets a fresh one to add the figures to.
  json manifest = read_manifest(folder, target).value_or(new_manifest(target, ManifestStart::id_and_started));
  const std::set<std::string> earlier = combined_before(manifest);
  const std::vector<std::string> sources = sessions_to_fold(folder, ids, earlier);
  // `combined_from` names all requested ids except the target, also those an earlier run folded
  // in. If nothing is left to fold, this is returned at once and no file changes.
  CombineResult result{target, std::vector<std::string>(ids.begin() + 1, ids.end()), {}, false};
  if (sources.empty()) return result;

  const std::map<std::string, SessionEntry> entries = entries_of(folder, ids);
  const CombinedTranscript transcript = gather_transcripts(folder, ids, sources, manifest);
  BlockMoves plan = plan_block_moves(folder, target, sources, entries);
  result.audio_moved = plan.moved;
  if (merge_audio) result.audio_merged = merge_combined_audio(folder, target, plan, hook);

  // The stored summary goes, as the transcript beside it is about to change.
  manifest.erase("summary");
  add_source_figures(folder, sources, manifest);
  note_combined(manifest, target, earlier, sources, transcript, plan.audio, options);
  stage_combined(folder, target, sources, manifest, transcript, plan, hook);
  // Names the target and the sources folded now; sessions folded in earlier have no files left to
  // touch.
  std::vector<std::string> touched = {target};
  touched.insert(touched.end(), sources.begin(), sources.end());
  run_operation(folder, PendingOperation{"combine", request, touched, result.to_json(), plan.steps}, hook);
  return result;
}

MergeAudioResult merge_session_audio(const fs::path& folder, std::string_view id_view,
                                     const SessionOpOptions& options) {
  check_session_id(id_view);
  std::string id(id_view);
  const FileStepHook& hook = options.before_change;
  json request = {{"session_id", id}};
  for (const auto& done : settle_pending_operations(folder, std::set<std::string>{id}, hook)) {
    if (done.op == "merge-audio" && done.request == request) return MergeAudioResult::from_json(done.result);
  }
  auto entry = find_session(folder, id);
  if (!entry) throw SessionEditError("no files found for session " + id);
  MergeAudioResult result{id, false, {}, names_in_listing_order(entry->audio)};
  auto bases = blocks_by_base(entry->audio);
  // Returns before the audio library is asked for, so a session with nothing to join succeeds
  // without it and reports its present recordings.
  if (std::none_of(bases.begin(), bases.end(), [](const auto& b) { return b.second.size() > 1; })) return result;
  // Stands outside the `try`, so a missing audio library reaches the caller as an error; in a
  // combine the same lack only skips the merge.
  require_flac("merging audio");
  MergePlan plan;
  try {
    // No locations are needed, since the blocks already lie under their listed names.
    plan = plan_merge(folder, id, entry->audio, {}, hook);
  } catch (const AudioCodecError& e) {
    // plan_merge has removed its staged files by now, so the session is left as it was and the
    // result says that nothing was merged.
    std::fprintf(stderr, "[sessions] audio merge skipped: %s\n", e.what());
    return result;
  }
  result.audio_merged = true;
  result.merged_tracks = plan.merged_tracks;
  result.recordings = names_in_listing_order(plan.audio);
  // Only an existing manifest is updated; the merge does not create one.
  if (auto manifest = read_manifest(folder, id)) {
    (*manifest)["recordings"] = result.recordings;
    (*manifest)["saved_at"] = local_time_of(options);
    write_staged(folder / staged(manifest_file_name(id)), dumps_pretty(*manifest), hook);
    plan.steps.push_back(FileStep{Kind::replace, staged(manifest_file_name(id)), manifest_file_name(id)});
  }
  run_operation(folder, PendingOperation{"merge-audio", request, {id}, result.to_json(), plan.steps}, hook);
  return result;
}

namespace {

// A transcript's lines either side of the split point, and the first line's clock.
struct Division {
  std::vector<std::string> first, second;
  // Nullopt when no line parses; the split then counts audio time from the id's start time.
  std::optional<int> first_clock;
};

// With a split at 36600, a line clocked 10:10:00 is the first to go to the second half. A line
// without a clock stays in the first half until the second has a line, and from then on joins the
// second.
Division divide_transcript(const std::string& transcript, const LineLabels& labels, std::int64_t at_seconds) {
  Division out;
  for (const auto& line : split_lines(transcript)) {
    auto parts = line_parts(line, labels);
    // Taken from the first line that parses, even if that line falls in the second half.
    if (parts && !out.first_clock) out.first_clock = parts->seconds;
    bool second = parts ? parts->seconds >= at_seconds : !out.second.empty();
    (second ? out.second : out.first).push_back(line);
  }
  // True for an empty second half as well, so a split that would leave the new session without
  // text is refused before anything is staged.
  if (std::all_of(out.second.begin(), out.second.end(), [](const std::string& l) { return blank(l); }))
    throw SessionEditError("nothing falls after the split point");
  return out;
}

// Free only when no file at all carries the id: a session with only a manifest is not listed.
std::string free_split_id(const fs::path& folder, const std::string& id, std::int64_t at_seconds) {
  // Folds the split point into one day: 86700 becomes 300. The second modulo keeps the result from
  // being negative.
  std::int64_t second_of_day = ((at_seconds % 86400) + 86400) % 86400;
  // Tries each second of the day once, going on from 23:59:59 to 00:00:00. A split at 36600 first
  // tries the time "101000", then "101001" if that id has files.
  for (int tries = 0; tries < 86400; ++tries, second_of_day = (second_of_day + 1) % 86400) {
    std::string candidate = id.substr(0, 8) + "-" + hhmmss(second_of_day);
    if (candidate != id && session_files(folder, candidate).empty()) return candidate;
  }
  throw SessionEditError("no free session id after the split point");
}

// The cut of the audio, or nothing when it stays whole with the first session.
std::optional<CutPlan> cut_audio(const fs::path& folder, const std::string& id, const std::string& new_id,
                                 const SessionEntry& entry, double cut, std::int64_t at_seconds,
                                 const FileStepHook& hook) {
  // With the first line at 36000 and the split at 36600, `cut` is 600. If the first line is itself
  // at or after the split point, `cut` is zero or less and the audio stays with the first session.
  if (entry.audio.empty() || cut <= 0) return std::nullopt;
  try {
    require_flac("splitting audio");
    return plan_cut(folder, id, new_id, entry, cut, at_seconds, hook);
  } catch (const audio::AudioFileLibraryMissing&) {
  } catch (const AudioCodecError& e) {
    // A codec error does not stop the split: the transcript is still divided and the audio stays
    // whole. plan_cut has already removed its staged files.
    std::fprintf(stderr, "[sessions] audio split skipped: %s\n", e.what());
  }
  return std::nullopt;
}

// What both halves' manifests share.
struct SplitFacts {
  std::string saved_at;
  // The cut in seconds of audio time, raised to 0 if negative, so both durations below stay in
  // range.
  double kept_cut = 0;
  // Nullopt when the manifest has no numeric duration; neither half then gets a computed one.
  std::optional<double> original_duration;
};

json first_manifest(json mine, const std::string& id, const Half& first, const std::vector<AudioFile>& kept,
                    const SplitFacts& facts) {
  // Speaker names must go even if new ones follow: their keys are the old numbers, and after
  // renumbering they would name the wrong speakers.
  for (const char* key : {"summary", "combined_from", "ask", "speaker_names"}) mine.erase(key);
  mine["turns"] = first.turns;
  mine["words_total"] = first.words;
  mine["transcript"] = transcript_name(id);
  mine["recordings"] = names_in_listing_order(kept);
  if (!first.speaker_names.is_null()) mine["speaker_names"] = first.speaker_names;
  // The two durations add up to the original: 1000 s cut at 600 gives 600 and 400, while 500 s cut
  // at 600 gives 500 and 0.
  if (facts.original_duration)
    mine["duration_seconds"] = one_decimal(std::min(*facts.original_duration, facts.kept_cut));
  mine["saved_at"] = facts.saved_at;
  return mine;
}

json second_manifest(const std::string& id, const std::string& new_id, const LineLabels& labels, const Half& second,
                     const std::vector<AudioFile>& moved, const SplitFacts& facts) {
  // Starts from a new manifest instead of a copy, so the second session takes over only what is
  // set here.
  json theirs = new_manifest(new_id, ManifestStart::id_and_started);
  theirs["split_from"] = id;
  if (labels) theirs[LINE_LABELS_KEY] = *labels;
  theirs["turns"] = second.turns;
  theirs["words_total"] = second.words;
  theirs["transcript"] = transcript_name(new_id);
  theirs["recordings"] = names_in_listing_order(moved);
  if (!second.speaker_names.is_null()) theirs["speaker_names"] = second.speaker_names;
  if (facts.original_duration)
    theirs["duration_seconds"] = one_decimal(std::max(*facts.original_duration - facts.kept_cut, 0.0));
  theirs["saved_at"] = facts.saved_at;
  return theirs;
}

void stage_split(const fs::path& folder, const std::string& id, const std::string& new_id, const Half& first,
                 const Half& second, const json& mine, const json& theirs, std::vector<FileStep>& steps,
                 const FileStepHook& hook) {
  std::string first_text = join_lines(first.lines);
  // The first half can be without lines; its file is then empty instead of holding a lone newline.
  // The second half has at least one non-blank line, so it gets its newline unconditionally.
  if (!first.lines.empty()) first_text += "\n";
  write_staged(folder / staged(transcript_name(id)), first_text, hook);
  write_staged(folder / staged(transcript_name(new_id)), join_lines(second.lines) + "\n", hook);
  write_staged(folder / staged(manifest_file_name(id)), dumps_pretty(mine), hook);
  write_staged(folder / staged(manifest_file_name(new_id)), dumps_pretty(theirs), hook);
  // These follow the audio steps already in the list. The new session's transcript is put in place
  // before the old one is shortened, so the later lines are under a final name throughout. `move`
  // is used for names that are new, `replace` for files that exist.
  steps.push_back(FileStep{Kind::move, staged(transcript_name(new_id)), transcript_name(new_id)});
  steps.push_back(FileStep{Kind::replace, staged(transcript_name(id)), transcript_name(id)});
  steps.push_back(FileStep{Kind::replace, staged(manifest_file_name(id)), manifest_file_name(id)});
  steps.push_back(FileStep{Kind::move, staged(manifest_file_name(new_id)), manifest_file_name(new_id)});
}

}  // namespace

SplitResult split_session(const fs::path& folder, std::string_view id_view, std::int64_t at_seconds,
                          const SessionOpOptions& options) {
  check_session_id(id_view);
  std::string id(id_view);
  const FileStepHook& hook = options.before_change;
  json request = {{"session_id", id}, {"at_seconds", at_seconds}};
  // A split that was recorded and finished here returns its stored result; running it again would
  // look for lines that have already left the session.
  for (const auto& done : settle_pending_operations(folder, std::set<std::string>{id}, hook)) {
    if (done.op == "split" && done.request == request) return SplitResult::from_json(done.result);
  }
  auto entry = find_session(folder, id);
  if (!entry) throw SessionEditError("no files found for session " + id);
  // Serves as the lower bound for the split point and as the start of audio time when no line
  // shows a clock.
  const std::int64_t start = start_seconds_of_day(id);
  if (at_seconds <= start) throw SessionEditError("split point must be after the session start");

  json manifest = read_manifest(folder, id).value_or(new_manifest(id, ManifestStart::id_and_started));
  const LineLabels labels = line_labels_of(manifest);
  const Division lines = divide_transcript(read_transcript(folder, id), labels, at_seconds);
  json names = manifest.value("speaker_names", json(nullptr));
  Half first = make_half(lines.first, names, labels);
  Half second = make_half(lines.second, names, labels);
  const std::string new_id = free_split_id(folder, id, at_seconds);

  // Audio time 0 lies at the first line's clock, not at the id's time.
  double cut = static_cast<double>(at_seconds - (lines.first_clock ? *lines.first_clock : start));
  SplitResult result{id, new_id, false, first.turns["total"].get<std::int64_t>(),
                     second.turns["total"].get<std::int64_t>()};
  std::optional<CutPlan> cut_plan = cut_audio(folder, id, new_id, *entry, cut, at_seconds, hook);
  result.audio_split = cut_plan.has_value();
  // Without a cut, the first session keeps its blocks, the second gets none, and the step list
  // starts empty.
  CutPlan plan = cut_plan ? std::move(*cut_plan) : CutPlan{{}, entry->audio, {}};

  // The time is taken once, so both manifests carry the same `saved_at`.
  SplitFacts facts{local_time_of(options), std::max(cut, 0.0), std::nullopt};
  auto duration = manifest.find("duration_seconds");
  if (duration != manifest.end() && duration->is_number()) facts.original_duration = duration->get<double>();
  const json mine = first_manifest(manifest, id, first, plan.kept, facts);
  const json theirs = second_manifest(id, new_id, labels, second, plan.moved, facts);
  stage_split(folder, id, new_id, first, second, mine, theirs, plan.steps, hook);
  run_operation(folder, PendingOperation{"split", request, {id, new_id}, result.to_json(), plan.steps}, hook);
  return result;
}

}  // namespace brelvo
