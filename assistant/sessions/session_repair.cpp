/*
 * Finds recordings that never got a proper end and makes their files consistent again. A mark file
 * is created for a session being recorded, and sessions_needing_repair joins the marked sessions
 * with those whose audio headers lack a length. For one such session, repair_session checks or
 * rewrites each audio block, counts turns and words in the transcript, works out a duration and
 * merges it all into the manifest. The mark goes last, so a repair that throws midway leaves a
 * marked session to be found again.
 */
#include "sessions/session_repair.h"

#include "common/clock.h"
#include "common/posix_io.h"
#include "common/text.h"
#include "sessions/manifest.h"
#include "sessions/session_audio.h"
#include "sessions/session_files.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <map>
#include <sstream>

namespace brelvo {
namespace {

constexpr std::string_view kMarkPrefix = ".live-";
// Frames are copied in pieces of 32768, so memory use does not grow with the length of a
// recording.
constexpr sf_count_t kRepairChunkFrames = 1 << 15;
// A file this small never got past its header: nothing of it can be decoded.
constexpr std::uintmax_t kHeaderOnlyBytes = 4096;

fs::path mark_path(const fs::path& folder, std::string_view id) {
  return folder / (std::string(kMarkPrefix) + std::string(id));
}

// Closes the handle on every way out of a scope, exceptions included. It owns the handle, so it
// must not be copied: two copies would close it twice.
struct RepairSound {
  SNDFILE* file = nullptr;
  ~RepairSound() {
    if (file) sf_close(file);
  }
};

// A header without a length can show up as zero or less, or as libsndfile's largest count, so both
// ends are tested.
bool unknown_length(sf_count_t frames) {
  return frames <= 0 || frames == SF_COUNT_MAX;
}

// The block opened for reading under its own name: a link swapped in after the listing is not
// followed. Null when it cannot be opened.
SNDFILE* open_block(const fs::path& path, SF_INFO& info) {
  int fd = -1;
  try {
    fd = open_no_follow(path, O_RDONLY);
  } catch (const LinkRefused&) {
    return nullptr;
  }
  if (fd < 0) return nullptr;
  // Checks the opened descriptor, not the path, so the answer is about the very file that will be
  // read. Folders, devices and other special files are turned away.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  // SF_TRUE passes the descriptor to libsndfile, which closes it in sf_close; closing it here as
  // well would hit a descriptor no longer ours.
  return sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
}

// The header's frame count, or nullopt when libsndfile cannot open the file.
std::optional<sf_count_t> header_frames(const fs::path& path) {
  SF_INFO info{};
  RepairSound in{open_block(path, info)};
  if (!in.file) return std::nullopt;
  return info.frames;
}

// Works for a folder as well as a file, since both can be opened read-only; repair_block needs it
// for both.
void sync_path(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) throw FileError("sync", path.filename().string());
}

// What repair_session needs from a block to place it in time: frames divided by rate gives its
// seconds, and the epoch, when the comment holds one, gives its start.
struct BlockFacts {
  std::int64_t frames = 0;
  int rate = 16000;
  std::optional<double> first_sample_epoch;
};

// Decodes `path` to its first error; when that differs from its header (or `always`), writes
// what decoded to "{name}.tmp" with the same comment and renames it over the block. nullopt when
// nothing decodes.
std::optional<BlockFacts> repair_block(const fs::path& path, bool always, bool& rewritten) {
  // Cleared first, so that every early return reports an untouched block.
  rewritten = false;
  SF_INFO info{};
  RepairSound in{open_block(path, info)};
  if (!in.file) return std::nullopt;
  BlockFacts facts;
  facts.rate = info.samplerate;
  const char* comment = sf_get_string(in.file, SF_STR_COMMENT);
  facts.first_sample_epoch = first_sample_note(comment);
  const std::string comment_text = comment ? comment : "";
  const int channels = std::max(1, info.channels);
  // The libsndfile calls below count frames, and one frame holds a sample per channel, so the
  // buffer is scaled by the channel count.
  std::vector<short> buffer(static_cast<std::size_t>(kRepairChunkFrames) * channels);
  const bool suspect = always || unknown_length(info.frames);
  if (!suspect) {
    // A header that gives a length is checked against what decodes before anything is written.
    std::int64_t decoded = 0;
    for (sf_count_t got; (got = sf_readf_short(in.file, buffer.data(), kRepairChunkFrames)) > 0;) decoded += got;
    // The header tells the truth, so the file keeps its bytes and the caller gets its frame count.
    if (decoded == info.frames) {
      facts.frames = decoded;
      return facts;
    }
    if (decoded == 0) return std::nullopt;
    // The counting pass used up the input; without going back to the start the copy below would
    // find nothing to read.
    sf_seek(in.file, 0, SEEK_SET);
  }
  const fs::path tmp = path.string() + ".tmp";
  std::int64_t copied = 0;
  {
    // The inner scope ends before the sync and the rename, so the output is closed and complete by
    // then.
    SF_INFO out_info{};
    out_info.samplerate = info.samplerate;
    out_info.channels = channels;
    out_info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    // Owner-only like the block it replaces, and never written through a link.
    UniqueFd tmp_fd(open_no_follow(tmp, O_RDWR | O_CREAT | O_TRUNC, 0600));
    if (!tmp_fd.valid()) throw_file_error("create", tmp);
    // SF_FALSE leaves the descriptor with tmp_fd. The sound handle is declared later and so
    // destroyed earlier, while the descriptor is still open.
    RepairSound out{sf_open_fd(tmp_fd.get(), SFM_WRITE, &out_info, SF_FALSE)};
    if (!out.file) throw FileError("write", tmp.filename().string() + ": " + sf_strerror(nullptr));
    // Set before any audio is written, because FLAC keeps its metadata ahead of the frames. Losing
    // the comment would lose the time of the first sample.
    if (!comment_text.empty()) sf_set_string(out.file, SF_STR_COMMENT, comment_text.c_str());
    for (sf_count_t got; (got = sf_readf_short(in.file, buffer.data(), kRepairChunkFrames)) > 0;) {
      if (sf_writef_short(out.file, buffer.data(), got) != got) {
        const std::string why = sf_strerror(out.file);
        std::error_code ec;
        fs::remove(tmp, ec);
        throw FileError("write", tmp.filename().string() + ": " + why);
      }
      copied += got;
    }
    // Taken out of the guard so that the result of closing can be checked and the destructor does
    // not close it again. Closing writes the last buffered frames and completes the header, so it
    // can fail on a full disk.
    SNDFILE* done = std::exchange(out.file, nullptr);
    if (sf_close(done) != 0) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw FileError("write", tmp.filename().string());
    }
  }
  // Reached when the length was unknown and not one frame decoded. Just the temporary file goes;
  // deleting the block itself is left to repair_session.
  if (copied == 0) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return std::nullopt;
  }
  // The data must be on disk before the rename. Otherwise a power cut could leave the block's name
  // on an incomplete file with the old one gone.
  sync_path(tmp);
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw FileError("rename", path.filename().string() + ": " + ec.message());
  }
  // Syncing the folder makes the rename itself last through a power cut.
  sync_path(path.parent_path());
  rewritten = true;
  facts.frames = copied;
  return facts;
}

// Reads an id such as "20240305-143000" as local time. Characters after the seconds are not looked
// at.
std::optional<double> id_epoch(const std::string& id) {
  std::tm tm{};
  std::istringstream in(id);
  in >> std::get_time(&tm, "%Y%m%d-%H%M%S");
  if (in.fail()) return std::nullopt;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(t);
}

std::string local_text(double epoch, const char* format) {
  const auto t = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(epoch)));
  return local_format(t, format);
}

}  // namespace

void mark_live_session(const fs::path& folder, std::string_view id) {
  // The id becomes part of a file name, so it is checked before any path is built from it.
  check_session_id(id);
  std::error_code ec;
  // The error is not looked at here: if the folder is missing after this, opening the mark fails
  // and throws.
  create_private_directories(folder, ec);
  const fs::path path = mark_path(folder, id);
  // Without O_EXCL an existing mark is simply opened, so marking a session twice is fine.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) throw FileError("write", path.filename().string());
}

void unmark_live_session(const fs::path& folder, std::string_view id) noexcept {
  std::error_code ec;
  fs::remove(mark_path(folder, id), ec);
}

std::set<std::string> live_marked_sessions(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  // The error code form keeps the loop from throwing; a failure midway ends it with the ids found
  // so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kMarkPrefix)) continue;
    const std::string id = name.substr(kMarkPrefix.size());
    // A hidden file with the right prefix but no valid id behind it is ignored, so the callers can
    // use the ids as they are.
    if (is_session_id(id)) out.insert(id);
  }
  return out;
}

std::vector<std::string> sessions_needing_repair(const fs::path& folder,
                                                 const std::optional<std::set<std::string>>& only) {
  std::set<std::string> ids = live_marked_sessions(folder);
  if (only) {
    // Narrowed before the listing is read, so the limit holds even when the listing fails.
    for (auto it = ids.begin(); it != ids.end();) it = only->count(*it) ? std::next(it) : ids.erase(it);
  }
  try {
    for (const SessionEntry& entry : list_sessions(folder)) {
      // A marked session is chosen already, so its audio headers need not be opened.
      if (ids.count(entry.id) || (only && !only->count(entry.id))) continue;
      for (const AudioFile& file : entry.audio) {
        const std::optional<fs::path> path = safe_file(folder, file.filename);
        if (!path) continue;
        const std::optional<sf_count_t> frames = header_frames(*path);
        // A block that cannot be opened does not select its session here; one opened block without
        // a length is enough.
        if (frames && unknown_length(*frames)) {
          ids.insert(entry.id);
          break;
        }
      }
    }
  } catch (const std::exception&) {
    // An unreadable folder leaves only the marked sessions.
  }
  return {ids.begin(), ids.end()};
}

RepairResult repair_session(const fs::path& folder, const std::string& id, double now) {
  check_session_id(id);
  // Decides how deep the check goes: in a marked session even a block whose header gives a length
  // is decoded and compared.
  const bool marked = live_marked_sessions(folder).count(id) > 0;
  RepairResult result;
  result.id = id;
  const std::vector<SessionEntry> sessions = list_sessions(folder);
  const auto entry = std::find_if(sessions.begin(), sessions.end(), [&](const SessionEntry& s) { return s.id == id; });
  if (entry == sessions.end()) {
    // Nothing was kept of it (or it has been trashed since).
    unmark_live_session(folder, id);
    result.manifest = nullptr;
    return result;
  }
  std::vector<AudioFile> kept;
  std::optional<double> end_epoch;
  std::map<std::string, double> track_seconds;
  for (const AudioFile& file : entry->audio) {
    const std::optional<fs::path> path = safe_file(folder, file.filename);
    if (!path) continue;
    const std::optional<sf_count_t> header = header_frames(*path);
    if (!marked && header && !unknown_length(*header)) {
      // An unmarked session is repaired for its blocks without a length only.
      kept.push_back(file);
      continue;
    }
    bool rewritten = false;
    std::optional<BlockFacts> facts;
    if (header) {
      facts = repair_block(*path, false, rewritten);
    } else {
      std::error_code ec;
      const std::uintmax_t bytes = fs::file_size(*path, ec);
      // A file that libsndfile cannot open and that has 4096 bytes or more may hold audio, so the
      // repair stops and the file stays. One of 4095 bytes passes with no facts and is removed
      // below.
      if (ec || bytes >= kHeaderOnlyBytes) throw FileError("read", "cannot decode the audio file " + file.filename);
    }
    if (!facts) {
      std::error_code ec;
      fs::remove(*path, ec);
      result.removed.push_back(file.filename);
      continue;
    }
    if (rewritten) result.rewritten.push_back(file.filename);
    kept.push_back(file);
    const double seconds = facts->rate > 0 ? static_cast<double>(facts->frames) / facts->rate : 0.0;
    // Blocks of the same track add up: 600 s and 120 s under one key give 720 s.
    track_seconds[track_parts(file.track).first] += seconds;
    if (facts->first_sample_epoch) {
      // The latest end over all blocks wins, whatever order they come in.
      const double end = *facts->first_sample_epoch + seconds;
      end_epoch = end_epoch ? std::max(*end_epoch, end) : end;
    }
  }
  sort_audio_files(kept);

  json turns_by_speaker = json::object();
  std::size_t turns = 0;
  std::size_t words = 0;
  if (entry->transcript) {
    if (const std::optional<fs::path> path = safe_file(folder, entry->transcript->filename)) {
      const std::optional<std::string> text = read_file(*path);
      for (const std::string& line : split_lines(text.value_or(""))) {
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        ++turns;
        const std::optional<LineParts> parts = line_parts(line);
        // A line without a usable label still counts as a turn, under a shared key, so the counts
        // by speaker add up to the total.
        const std::string key = parts && !parts->label.empty() ? parts->label : "unlabeled";
        turns_by_speaker[key] = turns_by_speaker.value(key, 0) + 1;
        // The label is left out of the word count when the line splits into parts; otherwise the
        // whole line is counted.
        words += count_words(parts ? std::string_view(parts->text) : std::string_view(line));
      }
    }
  }

  const std::optional<double> started = id_epoch(id);
  std::optional<double> duration;
  // The span from the id's time to the last sample is preferred, as it includes gaps between
  // blocks. An end 605.26 s after the start gives 605.3.
  if (started && end_epoch && *end_epoch >= *started) {
    duration = std::round((*end_epoch - *started) * 10.0) / 10.0;
  } else if (!track_seconds.empty()) {
    double longest = 0;
    // Without usable times the longest track stands for the session. Tracks are not summed: 720 s
    // and 700 s give 720.
    for (const auto& [track, seconds] : track_seconds) longest = std::max(longest, seconds);
    duration = std::round(longest * 10.0) / 10.0;
  }
  json recordings = json::array();
  for (const AudioFile& file : kept) recordings.push_back(file.filename);
  const std::string recovered_at = local_text(now, "%Y-%m-%dT%H:%M:%S");
  result.manifest = update_manifest(
      folder, id,
      [&](json& m) {
        // What a stop wrote stays; what the files tell is taken from them.
        if (!m.contains("saved_at")) m["saved_at"] = recovered_at;
        // A null duration is filled in like a missing one, while a number already there is kept.
        if (!m.contains("duration_seconds") || m["duration_seconds"].is_null())
          m["duration_seconds"] = duration ? json(*duration) : json(nullptr);
        if (!m.contains("model")) m["model"] = nullptr;
        if (!m.contains("engine")) m["engine"] = nullptr;
        m["transcript"] = entry->transcript ? json(entry->transcript->filename) : json(nullptr);
        // Lists the blocks that are left, so removed files drop out of the manifest.
        m["recordings"] = recordings;
        m["turns"] = json{{"total", turns}, {"by_speaker", turns_by_speaker}};
        m["words_total"] = words;
        m["recovered_at"] = recovered_at;
      },
      ManifestStart::id_and_started);
  unmark_live_session(folder, id);
  return result;
}

}  // namespace brelvo
