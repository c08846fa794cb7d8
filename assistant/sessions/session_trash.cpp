#include "sessions/session_trash.h"

#include "sessions/manifest.h"
#include "sessions/session_files.h"

#include "common/clock.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <utility>

namespace brelvo {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Reads `digits` ASCII digits at `pos`; nullopt when any is missing.
std::optional<int> digits_at(std::string_view s, std::size_t pos, std::size_t digits) {
  if (pos + digits > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + digits; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Seconds of a wall-clock date and time counted as if it were UTC: local times compare and
// subtract days without any time-zone or daylight-saving shift, as wall clocks do.
std::int64_t wall_seconds(const std::tm& tm) {
  std::tm copy = tm;
  return static_cast<std::int64_t>(timegm(&copy));
}

// "YYYY-MM-DD", optionally followed by "T" or a blank and "HH:MM", ":SS" and a fraction; no zone.
std::optional<std::int64_t> read_local_time(std::string_view text) {
  auto year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  if (!year || !month || !day || text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  std::size_t pos = 10;
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != ' ') return std::nullopt;
    auto hour = digits_at(text, pos + 1, 2), minute = digits_at(text, pos + 4, 2);
    if (!hour || !minute || text[pos + 3] != ':') return std::nullopt;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    pos += 6;
    if (pos < text.size()) {
      auto second = digits_at(text, pos + 1, 2);
      if (text[pos] != ':' || !second) return std::nullopt;
      tm.tm_sec = *second;
      pos += 3;
      if (pos < text.size()) {
        if (text[pos] != '.' || pos + 1 == text.size()) return std::nullopt;
        for (std::size_t i = pos + 1; i < text.size(); ++i)
          if (text[i] < '0' || text[i] > '9') return std::nullopt;
      }
    }
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int y = *year;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (y < 1 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return std::nullopt;
  if (tm.tm_mday < 1 || tm.tm_mday > kDays[tm.tm_mon] + (tm.tm_mon == 1 && leap ? 1 : 0)) return std::nullopt;
  return wall_seconds(tm);
}

std::int64_t local_wall_seconds(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return wall_seconds(tm);
}

// Moves `files` into `to`, after checking that none of their names (nor `also_checked`) is taken
// there. Returns the names moved, sorted.
std::vector<std::string> move_all(const std::vector<fs::path>& files, const fs::path& to,
                                  const std::vector<std::string>& also_checked, const std::string& where) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.filename().string());
  std::vector<std::string> checked = names;
  checked.insert(checked.end(), also_checked.begin(), also_checked.end());
  for (const auto& name : checked) {
    if (name_taken(to / name)) throw SessionFileClash("cannot move the session: " + name + " is already in " + where);
  }
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) throw FileError("create folder " + to.string() + ": " + ec.message());
  std::vector<std::string> moved;
  for (std::size_t i = 0; i < files.size(); ++i) {
    try {
      move_no_replace(files[i], to / names[i], names[i]);
      moved.push_back(names[i]);
    } catch (const SessionFileClash&) {
    } catch (const FileError&) {
    }
  }
  std::sort(moved.begin(), moved.end());
  return moved;
}

// Deletes one trashed session and adds it to `result`.
void purge_into(PurgeResult& result, const fs::path& trash, const std::string& id) {
  DeleteResult gone = delete_session(trash, id);
  result.purged.push_back(id);
  result.files += gone.deleted.size();
  result.bytes_freed += gone.bytes_freed;
}

}  // namespace

json TrashResult::to_json() const {
  return json{{"trashed", trashed}, {"deleted_at", deleted_at}};
}

json TrashEntry::to_json() const {
  json out = entry.to_json();
  out["deleted_at"] = deleted_at ? json(*deleted_at) : json(nullptr);
  return out;
}

TrashResult trash_session(const fs::path& data_folder, std::string_view id, const SessionOpOptions& options) {
  check_session_id(id);
  settle_pending_operations(data_folder, std::set<std::string>{std::string(id)}, options.before_change);
  auto files = session_files(data_folder, id);
  if (files.empty()) throw SessionNotFound("no files found for session " + std::string(id));
  fs::path trash = data_folder / kTrashFolder;
  // The manifest is written there even when the session has none, so its name must be free too.
  TrashResult result;
  result.trashed = move_all(files, trash, {manifest_file_name(id)}, "the trash");
  result.deleted_at = local_time_of(options);
  json manifest = read_manifest(trash, id).value_or(new_manifest(id, ManifestStart::id_and_started));
  manifest["deleted_at"] = result.deleted_at;
  write_manifest(trash, id, manifest);
  return result;
}

std::vector<TrashEntry> list_trash(const fs::path& data_folder) {
  std::vector<TrashEntry> out;
  for (auto& entry : list_sessions(data_folder / kTrashFolder)) {
    TrashEntry t{std::move(entry), std::nullopt};
    if (t.entry.meta) {
      auto it = t.entry.meta->find("deleted_at");
      if (it != t.entry.meta->end() && it->is_string()) t.deleted_at = it->get<std::string>();
    }
    out.push_back(std::move(t));
  }
  auto key = [](const TrashEntry& t) { return std::make_pair(t.deleted_at.value_or(""), t.entry.id); };
  std::sort(out.begin(), out.end(), [&](const TrashEntry& a, const TrashEntry& b) { return key(a) > key(b); });
  return out;
}

std::vector<std::string> restore_session(const fs::path& data_folder, std::string_view id) {
  check_session_id(id);
  fs::path trash = data_folder / kTrashFolder;
  auto files = session_files(trash, id);
  if (files.empty()) throw SessionNotFound("no trashed session " + std::string(id));
  auto moved = move_all(files, data_folder, {}, "the data folder");
  if (std::find(moved.begin(), moved.end(), manifest_file_name(id)) != moved.end()) {
    auto manifest = read_manifest(data_folder, id);
    if (manifest && manifest->contains("deleted_at")) {
      update_manifest(data_folder, id, [](json& m) { m.erase("deleted_at"); });
    }
  }
  return moved;
}

DeleteResult purge_trashed_session(const fs::path& data_folder, std::string_view id) {
  return delete_session(data_folder / kTrashFolder, id);
}

PurgeResult empty_trash(const fs::path& data_folder) {
  fs::path trash = data_folder / kTrashFolder;
  PurgeResult result;
  for (const auto& entry : list_sessions(trash)) {
    purge_into(result, trash, entry.id);
  }
  std::sort(result.purged.begin(), result.purged.end());
  return result;
}

json DeleteResult::to_json() const {
  return json{{"deleted", deleted}, {"bytes_freed", bytes_freed}};
}

json PurgeResult::to_json() const {
  return json{{"purged", purged}, {"files", files}, {"bytes_freed", bytes_freed}};
}

DeleteResult delete_session(const fs::path& folder, std::string_view id) {
  check_session_id(id);
  DeleteResult result;
  for (const auto& path : session_files(folder, id)) {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(path, ec);
    if (ec) size = 0;
    if (!fs::remove(path, ec) || ec) continue;
    result.deleted.push_back(path.filename().string());
    result.bytes_freed += size;
  }
  std::sort(result.deleted.begin(), result.deleted.end());
  return result;
}

PurgeResult purge_expired_trash(const fs::path& data_folder, std::optional<std::int64_t> days,
                                std::optional<std::chrono::system_clock::time_point> now) {
  PurgeResult result;
  if (!days || *days <= 0) return result;
  std::int64_t cutoff = local_wall_seconds(now.value_or(std::chrono::system_clock::now())) - *days * kSecondsPerDay;
  fs::path trash = data_folder / kTrashFolder;
  std::vector<SessionEntry> entries;
  try {
    entries = list_sessions(trash);
  } catch (const FileError& e) {
    throw TrashError(std::string("could not read the trash: ") + e.what());
  }
  for (const auto& entry : entries) {
    if (!entry.meta) continue;
    auto deleted_at = entry.meta->find("deleted_at");
    if (deleted_at == entry.meta->end() || !deleted_at->is_string()) continue;
    auto when = read_local_time(deleted_at->get_ref<const std::string&>());
    if (!when || *when >= cutoff) continue;
    purge_into(result, trash, entry.id);
  }
  std::sort(result.purged.begin(), result.purged.end());
  return result;
}

}  // namespace brelvo
