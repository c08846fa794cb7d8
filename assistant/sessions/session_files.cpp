#include "sessions/session_files.h"

#include "common/clock.h"
#include "common/posix_io.h"
#include "common/text.h"
#include "sessions/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

namespace brelvo {
namespace {

constexpr std::string_view kTranscriptPrefix = "transcript-";
constexpr std::string_view kTranscriptSuffix = ".txt";
constexpr std::string_view kRecordingPrefix = "recording-";
constexpr std::string_view kRecordingSuffix = ".flac";
constexpr std::string_view kManifestPrefix = "session-";
constexpr std::string_view kManifestSuffix = ".json";
constexpr std::string_view kCapturePrefix = "aec-";
constexpr std::string_view kCaptureSuffix = ".raw";
constexpr std::string_view kUnownedCapturePrefix = "aec-debug-";
constexpr size_t kIdLength = 15;

bool is_lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || is_ascii_digit(c);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

int number_of(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// The middle of `name` when it is prefix + middle + suffix.
std::optional<std::string_view> between(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

bool starts_with_id(std::string_view s) {
  return s.size() >= kIdLength && is_session_id(s.substr(0, kIdLength));
}

struct DateTime {
  int year, month, day, hour, minute, second;
};

std::optional<DateTime> parse_id(std::string_view id) {
  if (!is_session_id(id)) return std::nullopt;
  DateTime t{number_of(id.substr(0, 4)), number_of(id.substr(4, 2)),  number_of(id.substr(6, 2)),
             number_of(id.substr(9, 2)), number_of(id.substr(11, 2)), number_of(id.substr(13, 2))};
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  int days = kDays[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
  if (t.day < 1 || t.day > days) return std::nullopt;
  return t;
}

// One regular file directly in a folder, as a listing sees it.
struct FolderFile {
  std::string_view name;
  std::uintmax_t size = 0;          // 0 unless the listing asked for it
  bool link = false;                // always false: links are not taken
  const struct stat* st = nullptr;  // the file's status when the listing asked for its size
};

bool every_name(std::string_view) {
  return true;
}

// Visits every regular file directly in `folder`, with one stat for each whose name `sized`
// accepts (and for links and file systems that do not give the type); a link counts only when
// it stays in the folder, as for every read. False when the folder is missing.
template <typename Fn>
bool for_each_file(const fs::path& folder, Fn&& fn, bool (*sized)(std::string_view) = every_name) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) {
    if (errno == ENOENT) return false;
    throw_file_error("read", folder);
  }
  int dfd = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) throw_file_error("read", folder);
      return true;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." ||
        (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN))
      continue;
    if (entry->d_type == DT_REG && !sized(name)) {
      fn(FolderFile{name, 0, false});
      continue;
    }
    FolderFileStatus status = folder_file_status(folder, dfd, entry->d_name);
    if (!status.regular) continue;
    fn(FolderFile{name, status.size, status.link, &status.st});
  }
}

}  // namespace

bool is_session_id(std::string_view id) {
  return id.size() == kIdLength && all_digits(id.substr(0, 8)) && id[8] == '-' && all_digits(id.substr(9, 6));
}

bool is_track_name(std::string_view track) {
  size_t i = 0;
  while (i < track.size() && is_lower_alnum(track[i])) ++i;
  if (i == 0) return false;
  if (i == track.size()) return true;
  return track[i] == '-' && all_digits(track.substr(i + 1));
}

std::optional<std::string> session_start_iso(std::string_view id) {
  auto t = parse_id(id);
  if (!t) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t->year, t->month, t->day, t->hour, t->minute,
                t->second);
  return std::string(buf);
}

int start_seconds_of_day(std::string_view id) {
  auto t = parse_id(id);
  return t ? t->hour * 3600 + t->minute * 60 + t->second : 0;
}

FolderFileStatus folder_file_status(const fs::path&, int dfd, const char* name) {
  FolderFileStatus status;
  if (::fstatat(dfd, name, &status.st, AT_SYMLINK_NOFOLLOW) != 0) return status;  // vanished since the listing
  status.link = S_ISLNK(status.st.st_mode);
  if (status.link) return status;  // never taken: see safe_file
  status.regular = S_ISREG(status.st.st_mode);
  status.size = status.regular ? static_cast<std::uintmax_t>(status.st.st_size) : 0;
  return status;
}

FileRole file_role(std::string_view name) {
  FileRole role;
  if (auto stem = between(name, kTranscriptPrefix, kTranscriptSuffix)) {
    role.counted = FileRole::Counted::transcript;
    if (is_session_id(*stem)) {
      role.listed = FileRole::Listed::transcript;
      role.id = *stem;
    }
  } else if (auto rest = between(name, kRecordingPrefix, kRecordingSuffix)) {
    role.counted = FileRole::Counted::audio;
    if (starts_with_id(*rest)) {
      role.listed = FileRole::Listed::audio;
      role.id = rest->substr(0, kIdLength);
      role.track = rest->size() > kIdLength && (*rest)[kIdLength] == '-' ? std::string(rest->substr(kIdLength + 1))
                                                                         : std::string("audio");
    }
  } else if (auto stem = between(name, kManifestPrefix, kManifestSuffix)) {
    role.counted = FileRole::Counted::other;
    if (is_session_id(*stem)) {
      role.listed = FileRole::Listed::manifest;
      role.id = *stem;
    }
  } else if (name.starts_with(kManifestPrefix) && starts_with_id(name.substr(kManifestPrefix.size())) &&
             name.substr(kManifestPrefix.size() + kIdLength).starts_with(".json.corrupt-")) {
    role.counted = FileRole::Counted::other;  // a damaged manifest kept aside
  } else if (auto capture = between(name, kCapturePrefix, kCaptureSuffix);
             capture && starts_with_id(*capture) && capture->size() > kIdLength + 1 && (*capture)[kIdLength] == '-') {
    role.counted = FileRole::Counted::audio;  // the echo canceller's raw capture of a track
  }
  if (role.counted != FileRole::Counted::no) {
    std::string_view after = name.substr(name.find('-') + 1);
    if (starts_with_id(after)) role.counted_session = after.substr(0, kIdLength);
  }
  return role;
}

std::pair<std::string, std::uint64_t> track_parts(std::string_view track) {
  // The shortest base: a trailing "-digits" is the block number when the rest is letters and digits.
  auto whole = [&] { return std::pair<std::string, std::uint64_t>(track.empty() ? "audio" : std::string(track), 1); };
  size_t dash = track.rfind('-');
  std::string_view base = track;
  std::uint64_t block = 1;
  if (dash != std::string_view::npos && dash > 0 && all_digits(track.substr(dash + 1))) {
    base = track.substr(0, dash);
    block = 0;
    for (char c : track.substr(dash + 1)) {
      auto digit = static_cast<std::uint64_t>(c - '0');
      // Saturate rather than wrap: an absurd block number still sorts last.
      block = block > (UINT64_MAX - digit) / 10 ? UINT64_MAX : block * 10 + digit;
    }
  }
  if (base.empty() || !std::all_of(base.begin(), base.end(), is_lower_alnum)) return whole();
  return {std::string(base), block};
}

LineLabels line_labels_of(const std::optional<json>& manifest) {
  if (!manifest || !manifest->is_object()) return std::nullopt;
  const auto it = manifest->find(LINE_LABELS_KEY);
  if (it == manifest->end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> labels;
  for (const json& v : *it) {
    if (!v.is_string()) return std::nullopt;
    labels.push_back(v.get<std::string>());
  }
  return labels;
}

std::optional<LineParts> line_parts(std::string_view line, const LineLabels& labels) {
  if (line.size() < 10 || line[0] != '[' || line[3] != ':' || line[6] != ':' || line[9] != ']') return std::nullopt;
  std::string_view hh = line.substr(1, 2), mm = line.substr(4, 2), ss = line.substr(7, 2);
  if (!all_digits(hh) || !all_digits(mm) || !all_digits(ss)) return std::nullopt;
  std::string_view rest = line.substr(10);
  if (labels) {
    if (rest.empty() || !is_ascii_space(rest[0])) return std::nullopt;
    LineParts parts;
    parts.seconds = number_of(hh) * 3600 + number_of(mm) * 60 + number_of(ss);
    parts.clock = std::string(line.substr(1, 8));
    size_t start = 1;
    while (start < rest.size() && is_ascii_space(rest[start])) ++start;
    std::string_view words = rest.substr(start);
    parts.labelled = false;
    for (const std::string& label : *labels) {
      if (!label.empty() && words.size() > label.size() && words.starts_with(label) && words[label.size()] == ':') {
        parts.labelled = true;
        parts.label = label;
        words.remove_prefix(label.size() + 1);
        while (!words.empty() && is_ascii_space(words.front())) words.remove_prefix(1);
        break;
      }
    }
    parts.raw_text = std::string(words);
    parts.text = trim(parts.raw_text);
    if (!parts.labelled && parts.text.empty()) return std::nullopt;
    return parts;
  }
  // One or more blanks, then a label of at least one character before the first colon.
  size_t colon = rest.find(':');
  if (rest.empty() || !is_ascii_space(rest[0]) || colon == std::string_view::npos || colon < 2) return std::nullopt;
  LineParts parts;
  parts.seconds = number_of(hh) * 3600 + number_of(mm) * 60 + number_of(ss);
  parts.clock = std::string(line.substr(1, 8));
  parts.label = trim(rest.substr(1, colon - 1));
  size_t start = colon + 1;
  while (start < rest.size() && is_ascii_space(rest[start])) ++start;
  parts.raw_text = std::string(rest.substr(start));
  parts.text = trim(parts.raw_text);
  return parts;
}

namespace {

// An entry's record up to its manifest.
json entry_files_json(const SessionEntry& e) {
  json out = json::object();
  out["id"] = e.id;
  out["started_at"] = e.started_at ? json(*e.started_at) : json(nullptr);
  if (e.transcript) {
    out["transcript"] = {{"filename", e.transcript->filename}, {"bytes", e.transcript->bytes}};
  } else {
    out["transcript"] = nullptr;
  }
  json audio_list = json::array();
  for (const auto& a : e.audio)
    audio_list.push_back({{"track", a.track}, {"filename", a.filename}, {"bytes", a.bytes}});
  out["audio"] = std::move(audio_list);
  return out;
}

}  // namespace

json SessionEntry::to_json() const& {
  json out = entry_files_json(*this);
  out["meta"] = meta ? *meta : json(nullptr);
  return out;
}

json SessionEntry::to_json() && {
  json out = entry_files_json(*this);
  out["meta"] = meta ? std::move(*meta) : json(nullptr);
  return out;
}

json StorageUsage::to_json() const {
  return {{"total_bytes", total_bytes},
          {"audio_bytes", audio_bytes},
          {"transcript_bytes", transcript_bytes},
          {"sessions", sessions}};
}

void sort_audio_files(std::vector<AudioFile>& audio) {
  std::sort(audio.begin(), audio.end(), [](const AudioFile& a, const AudioFile& b) {
    auto [base_a, block_a] = track_parts(a.track);
    auto [base_b, block_b] = track_parts(b.track);
    return std::tie(block_a, base_a, a.filename) < std::tie(block_b, base_b, b.filename);
  });
}

namespace {

// The status of a manifest file that tells a replaced or rewritten one. The change time also
// catches what keeps the modification time: a changed mode, or a time set back.
struct ManifestKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtim {};
  struct timespec ctim {};

  static ManifestKey of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const ManifestKey& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtim.tv_sec == o.mtim.tv_sec &&
           mtim.tv_nsec == o.mtim.tv_nsec && ctim.tv_sec == o.ctim.tv_sec && ctim.tv_nsec == o.ctim.tv_nsec;
  }
};

// A file changed this recently (seconds before the listing's clock reading) is read again on
// every listing: the number of a replaced inode is soon given to a new file, and a file system
// may keep its times only to the second or two, so a second rewrite within one tick could match
// the first one's status.
constexpr double kSettleSeconds = 2.0;

}  // namespace

struct ManifestCache::State {
  struct Parsed {
    ManifestKey key;
    std::optional<json> meta;
    std::uint64_t seen = 0;  // the last listing of its folder that found it
  };
  struct Folder {
    std::unordered_map<std::string, Parsed> files;  // by session id
    std::uint64_t listing = 0;                      // the last listing of this folder, counted over all folders
  };
  static constexpr std::size_t kFolders = 4;

  std::function<double()> now;
  std::mutex mutex;
  std::map<std::string, Folder> folders;
  std::uint64_t listings = 0;

  // The folder's entries for a new listing, evicting the folder listed longest ago when full.
  Folder& begin_listing(const fs::path& folder) {
    auto [it, fresh] = folders.try_emplace(folder.string());
    if (fresh && folders.size() > kFolders) {
      auto oldest = folders.end();
      for (auto f = folders.begin(); f != folders.end(); ++f)
        if (f != it && (oldest == folders.end() || f->second.listing < oldest->second.listing)) oldest = f;
      folders.erase(oldest);
    }
    it->second.listing = ++listings;
    return it->second;
  }
};

ManifestCache::ManifestCache(std::function<double()> now) : state_(std::make_unique<State>()) {
  state_->now = now ? std::move(now) : std::function<double()>(epoch_seconds_now);
}
ManifestCache::~ManifestCache() = default;

namespace {

// The manifest of session `id` found in the folder: the cached parse while the file is the one the
// cache read, else read afresh, and kept when its file had settled before `now`.
std::optional<json> cached_manifest(ManifestCache::State::Folder& cached, std::uint64_t listing, double now,
                                    const fs::path& folder, const std::string& id, const ManifestKey& listed) {
  auto it = cached.files.find(id);
  if (it != cached.files.end() && it->second.key == listed) {
    it->second.seen = listing;
    return it->second.meta;
  }
  struct stat opened {};
  std::optional<json> meta = read_manifest_file(manifest_path(folder, id), opened);
  const double changed = static_cast<double>(opened.st_mtim.tv_sec) + static_cast<double>(opened.st_mtim.tv_nsec) / 1e9;
  if (opened.st_ino == 0 || changed + kSettleSeconds > now) {
    if (it != cached.files.end()) cached.files.erase(it);
    return meta;
  }
  // Keyed by the file actually read: if it was replaced since the walk, the next walk finds the
  // newer one under a different key and reads that.
  cached.files[id] = {ManifestKey::of(opened), meta, listing};
  return meta;
}

std::vector<SessionEntry> list_sessions_in(const fs::path& folder, ManifestCache::State* cache) {
  struct Found {
    SessionEntry entry;
    bool listed = false;                    // has a transcript or an audio block
    std::optional<bool> manifest_via_link;  // the manifest seen in the folder, and how
    ManifestKey manifest_key;               // its status, when the listing took it
  };
  // Hashed while walking (names come in no order), sorted once at the end.
  std::unordered_map<std::string, Found> by_id;
  auto found_for = [&](std::string_view id) -> Found& { return by_id.try_emplace(std::string(id)).first->second; };
  auto not_manifest = [](std::string_view name) { return !name.starts_with(kManifestPrefix); };
  for_each_file(
      folder,
      [&](const FolderFile& file) {
        FileRole role = file_role(file.name);
        if (role.listed == FileRole::Listed::transcript) {
          Found& found = found_for(role.id);
          found.listed = true;
          found.entry.transcript = TranscriptFile{std::string(file.name), file.size};
        } else if (role.listed == FileRole::Listed::audio) {
          Found& found = found_for(role.id);
          found.listed = true;
          found.entry.audio.push_back(AudioFile{std::move(role.track), std::string(file.name), file.size});
        } else if (role.listed == FileRole::Listed::manifest) {
          Found& found = found_for(role.id);
          found.manifest_via_link = file.link;
          if (file.st) found.manifest_key = ManifestKey::of(*file.st);
        }
      },
      // A cached listing needs the manifests' status too.
      cache ? every_name : +not_manifest);
  std::unique_lock<std::mutex> lock;
  ManifestCache::State::Folder* cached = nullptr;
  std::uint64_t listing = 0;
  double now = 0;
  if (cache) {
    lock = std::unique_lock(cache->mutex);
    cached = &cache->begin_listing(folder);
    listing = cached->listing;
    now = cache->now();  // before any manifest is read
  }
  std::vector<std::pair<const std::string*, Found*>> listed;
  listed.reserve(by_id.size());
  for (auto& [id, found] : by_id)
    if (found.listed) listed.emplace_back(&id, &found);
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return *a.first > *b.first; });
  std::vector<SessionEntry> out;
  out.reserve(listed.size());
  for (auto [id_of, found_of] : listed) {
    const std::string& id = *id_of;
    Found& found = *found_of;
    SessionEntry& entry = found.entry;
    entry.id = id;
    entry.started_at = session_start_iso(id);
    sort_audio_files(entry.audio);
    // The listing already placed the manifest in the folder: only a link needs resolving again.
    if (found.manifest_via_link == false && cached)
      entry.meta = cached_manifest(*cached, listing, now, folder, id, found.manifest_key);
    else if (found.manifest_via_link == false)
      entry.meta = read_manifest_file(manifest_path(folder, id));
    else if (found.manifest_via_link == true)
      entry.meta = read_manifest(folder, id);
    out.push_back(std::move(entry));
  }
  if (cached) std::erase_if(cached->files, [&](const auto& file) { return file.second.seen != listing; });
  return out;
}

}  // namespace

std::vector<SessionEntry> list_sessions(const fs::path& folder) {
  return list_sessions_in(folder, nullptr);
}

std::vector<SessionEntry> list_sessions(const fs::path& folder, ManifestCache& cache) {
  return list_sessions_in(folder, cache.state_.get());
}

StorageUsage storage_usage(const fs::path& folder) {
  StorageUsage usage;
  std::set<std::string> ids;
  for_each_file(folder, [&](const FolderFile& file) {
    FileRole role = file_role(file.name);
    if (role.counted == FileRole::Counted::no) return;
    auto bytes = static_cast<std::int64_t>(file.size);
    usage.total_bytes += bytes;
    if (role.counted == FileRole::Counted::audio) usage.audio_bytes += bytes;
    if (role.counted == FileRole::Counted::transcript) usage.transcript_bytes += bytes;
    if (role.counted_session) ids.insert(std::move(*role.counted_session));
  });
  usage.sessions = static_cast<std::int64_t>(ids.size());
  return usage;
}

std::vector<fs::path> session_files(const fs::path& folder, std::string_view id) {
  std::vector<fs::path> out;
  if (!is_session_id(id)) return out;
  std::string sid(id);
  try {
    for_each_file(folder, [&](const FolderFile& file) {
      std::string_view n = file.name;
      // A damaged manifest kept aside ("session-{id}.json.corrupt-...") goes with its session.
      if (n == "transcript-" + sid + ".txt" || n == "session-" + sid + ".json" || n == "recording-" + sid + ".flac" ||
          between(n, "recording-" + sid + "-", kRecordingSuffix) ||
          n.starts_with("session-" + sid + ".json.corrupt-") ||
          between(n, std::string(kCapturePrefix) + sid + "-", kCaptureSuffix)) {
        out.push_back(folder / n);
      }
    });
  } catch (const FileError&) {
    out.clear();
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string debug_capture_name(std::string_view id, std::string_view track) {
  return std::string(kCapturePrefix) + std::string(id) + "-" + std::string(track) + std::string(kCaptureSuffix);
}

std::vector<std::string> remove_stray_debug_captures(const fs::path& folder) {
  std::vector<std::string> captures;
  std::set<std::string> owned;  // ids with a file of their own
  for_each_file(folder, [&](const FolderFile& file) {
    std::string_view n = file.name;
    if (auto rest = between(n, kCapturePrefix, kCaptureSuffix)) {
      const bool keyed = starts_with_id(*rest) && rest->size() > kIdLength + 1 && (*rest)[kIdLength] == '-';
      if (keyed || n.starts_with(kUnownedCapturePrefix)) captures.emplace_back(n);
      return;
    }
    for (std::string_view prefix : {kTranscriptPrefix, kManifestPrefix, kRecordingPrefix}) {
      if (n.starts_with(prefix) && starts_with_id(n.substr(prefix.size()))) {
        owned.emplace(n.substr(prefix.size(), kIdLength));
      }
    }
  });
  std::vector<std::string> removed;
  for (const std::string& name : captures) {
    const std::string_view rest = std::string_view(name).substr(kCapturePrefix.size());
    if (!name.starts_with(kUnownedCapturePrefix) && owned.count(std::string(rest.substr(0, kIdLength)))) continue;
    std::error_code ec;
    if (fs::remove(folder / name, ec) && !ec) removed.push_back(name);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

namespace {

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<fs::path> safe_file(const fs::path& folder, std::string_view name) {
  if (!plain_name(name)) return std::nullopt;
  try {
    std::error_code ec;
    fs::path root = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    fs::path path = root / std::string(name);
    // The name itself, never what a link names: a link would let a repair or a delete reach
    // another file of the folder.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path;
  } catch (...) {
    return std::nullopt;
  }
}

bool is_link_in_folder(const fs::path& folder, std::string_view name) {
  if (!plain_name(name)) return false;
  struct stat st {};
  return ::lstat((folder / std::string(name)).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<fs::path> transcript_path(const fs::path& folder, std::string_view id) {
  if (!is_session_id(id)) return std::nullopt;
  return safe_file(folder, "transcript-" + std::string(id) + ".txt");
}

std::optional<fs::path> audio_path(const fs::path& folder, std::string_view id, std::string_view track) {
  if (!is_session_id(id) || !is_track_name(track)) return std::nullopt;
  return safe_file(folder, "recording-" + std::string(id) + "-" + std::string(track) + ".flac");
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  size_t i = 0;
  auto end_line = [&] {
    lines.push_back(std::move(current));
    current.clear();
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      end_line();
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
      end_line();
      ++i;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      end_line();  // U+0085
      i += 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      end_line();  // U+2028, U+2029
      i += 3;
    } else {
      current.push_back(text[i]);
      ++i;
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

std::string apply_speaker_names(std::string_view text, const json& names, const LineLabels& labels) {
  std::map<std::string, std::string> usable;
  if (names.is_object()) {
    for (const auto& [label, value] : names.items()) {
      if (!value.is_string()) continue;
      std::string name = trim(value.get<std::string>());
      if (!name.empty()) usable[label] = std::move(name);
    }
  }
  if (usable.empty()) return std::string(text);
  std::string out;
  bool first = true;
  for (const std::string& line : split_lines(text)) {
    if (!first) out += '\n';
    first = false;
    auto parts = line_parts(line, labels);
    auto it = parts && parts->labelled ? usable.find(parts->label) : usable.end();
    if (it == usable.end()) {
      out += line;
    } else {
      out += "[" + parts->clock + "] " + it->second + ": " + parts->raw_text;
    }
  }
  return out;
}

std::vector<std::string> transcript_speakers(std::string_view text, const LineLabels& known) {
  std::vector<std::string> labels;
  std::set<std::string> seen;
  for (const std::string& line : split_lines(text)) {
    auto parts = line_parts(line, known);
    if (parts && parts->labelled && seen.insert(parts->label).second) labels.push_back(parts->label);
  }
  return labels;
}

}  // namespace brelvo
