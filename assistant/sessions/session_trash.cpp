#include "sessions/session_trash.h"

#include "sessions/manifest.h"
#include "sessions/session_files.h"

#include <algorithm>
#include <ctime>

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

}  // namespace

json DeleteResult::to_json() const {
  return json{{"deleted", deleted}, {"bytes_freed", bytes_freed}};
}

json PurgeResult::to_json() const {
  return json{{"purged", purged}, {"files", files}, {"bytes_freed", bytes_freed}};
}

DeleteResult delete_session(const fs::path& folder, std::string_view id) {
  if (!is_session_id(id)) throw BadSessionId("invalid session id: '" + std::string(id) + "'");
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
    DeleteResult gone = delete_session(trash, entry.id);
    result.purged.push_back(entry.id);
    result.files += gone.deleted.size();
    result.bytes_freed += gone.bytes_freed;
  }
  std::sort(result.purged.begin(), result.purged.end());
  return result;
}

}  // namespace brelvo
