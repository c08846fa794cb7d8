#include "sessions/session_trash.h"

#include "sessions/manifest.h"
#include "sessions/session_files.h"

#include "common/clock.h"

#include "common/posix_io.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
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

constexpr std::string_view kMovePrefix = "session-";
constexpr std::string_view kMoveSuffix = ".json.move";

// A whole session moving between the data folder and the trash. Its plan is written before the
// first file moves, so a move that stops part-way (a failed rename, a full disk, a killed process)
// is finished or undone as a whole and the session never ends up in both places.
struct SessionMove {
  std::string op;  // "trash" or "restore"
  std::string id;
  std::vector<std::pair<std::string, std::string>> files;  // name where it is, name where it goes
  std::optional<std::string> staged;                       // the new manifest, staged beside its place
};

fs::path move_plan_path(const fs::path& data_folder, std::string_view id) {
  return data_folder / (std::string(kMovePrefix) + std::string(id) + std::string(kMoveSuffix));
}

fs::path source_of(const fs::path& data_folder, const SessionMove& move) {
  return move.op == "trash" ? data_folder : data_folder / kTrashFolder;
}

fs::path target_of(const fs::path& data_folder, const SessionMove& move) {
  return move.op == "trash" ? data_folder / kTrashFolder : data_folder;
}

bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

json plan_json(const SessionMove& move) {
  json files = json::array();
  for (const auto& [from, to] : move.files) files.push_back(json::array({from, to}));
  return json{{"op", move.op},
              {"id", move.id},
              {"files", std::move(files)},
              {"staged", move.staged ? json(*move.staged) : json(nullptr)}};
}

std::optional<SessionMove> plan_from_json(const json& j) {
  try {
    SessionMove move;
    move.op = j.at("op").get<std::string>();
    move.id = j.at("id").get<std::string>();
    if ((move.op != "trash" && move.op != "restore") || !is_session_id(move.id)) return std::nullopt;
    for (const json& f : j.at("files")) {
      auto from = f.at(0).get<std::string>(), to = f.at(1).get<std::string>();
      if (!plain_file_name(from) || !plain_file_name(to)) return std::nullopt;
      move.files.emplace_back(std::move(from), std::move(to));
    }
    if (!j.at("staged").is_null()) {
      move.staged = j.at("staged").get<std::string>();
      if (!plain_file_name(*move.staged)) return std::nullopt;
    }
    return move;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool present(const fs::path& path) {
  return name_taken(path);
}

void drop_plan(const fs::path& data_folder, const SessionMove& move) {
  fs::path plan = move_plan_path(data_folder, move.id);
  if (::unlink(plan.c_str()) != 0 && errno != ENOENT) throw_file_error("remove", plan);
}

// Moves back whatever has moved and drops the staged manifest and the plan.
void undo_move(const fs::path& data_folder, const SessionMove& move, const FileStepHook& hook) {
  fs::path from = source_of(data_folder, move), to = target_of(data_folder, move);
  for (const auto& [name, moved_name] : move.files) {
    if (!present(to / moved_name) || present(from / name)) continue;
    before_change(hook, "rename", to / moved_name);
    move_no_replace(to / moved_name, from / name, "cannot put " + name + " back: it exists again");
  }
  if (move.staged && present(to / *move.staged)) {
    before_change(hook, "remove", to / *move.staged);
    if (::unlink((to / *move.staged).c_str()) != 0 && errno != ENOENT) throw_file_error("remove", to / *move.staged);
  }
  drop_plan(data_folder, move);
}

// Moves what is left to move and puts the staged manifest in place; the move is then complete.
// Only renames: it needs no free space.
void finish_move(const fs::path& data_folder, const SessionMove& move, const FileStepHook& hook) {
  fs::path from = source_of(data_folder, move), to = target_of(data_folder, move);
  for (const auto& [name, moved_name] : move.files) {
    if (!present(from / name)) continue;
    before_change(hook, "rename", from / name);
    move_no_replace(from / name, to / moved_name, "cannot move the session: " + moved_name + " is already there");
  }
  if (move.staged && present(to / *move.staged)) {
    fs::path manifest = to / manifest_file_name(move.id);
    before_change(hook, "rename", to / *move.staged);
    if (::rename((to / *move.staged).c_str(), manifest.c_str()) != 0) throw_file_error("rename", to / *move.staged);
  }
}

// A plan found after a stop: its staged manifest is written last before the first file moves, so
// while it is missing no file has moved yet (or the move is complete).
void settle_move(const fs::path& data_folder, const SessionMove& move) {
  fs::path from = source_of(data_folder, move), to = target_of(data_folder, move);
  if (move.staged && !present(to / *move.staged)) {
    bool any_left =
        std::any_of(move.files.begin(), move.files.end(), [&](const auto& f) { return present(from / f.first); });
    if (any_left) {
      undo_move(data_folder, move, {});
    } else {
      drop_plan(data_folder, move);
    }
    return;
  }
  try {
    finish_move(data_folder, move, {});
  } catch (const std::exception&) {
    undo_move(data_folder, move, {});
    return;
  }
  drop_plan(data_folder, move);
}

// What the user is told when a move could not be made; the path stays in the log.
SessionMoveFailed move_failure(const SessionMove& move, const std::exception& e, bool undone) {
  std::string text = e.what();
  auto colon = text.rfind(": ");
  std::string reason = colon == std::string::npos ? text : text.substr(colon + 2);
  bool full = reason == std::strerror(ENOSPC) || reason == std::strerror(EDQUOT);
  std::string what = move.op == "trash" ? "could not move session " + move.id + " to the trash"
                                        : "could not restore session " + move.id + " from the trash";
  std::string detail = what + ": " + (full ? std::string("the disk is full") : reason) +
                       (undone ? "; nothing was changed" : "; it is put back together at the next start");
  return SessionMoveFailed(detail, full);
}

// Writes the plan, stages the manifest, moves every file and puts the manifest in place; a failure
// on the way undoes what was done.
void run_move(const fs::path& data_folder, const SessionMove& move, const std::optional<json>& manifest,
              const FileStepHook& hook) {
  fs::path to = target_of(data_folder, move);
  std::error_code ec;
  create_private_directories(to, ec);
  if (ec) throw move_failure(move, FileError("create folder: " + ec.message()), true);
  fs::path plan = move_plan_path(data_folder, move.id);
  try {
    before_change(hook, "write", plan);
    write_file_atomic(plan, dumps_pretty(plan_json(move)));
  } catch (const FileError& e) {
    throw move_failure(move, e, true);
  }
  try {
    if (move.staged) write_staged(to / *move.staged, dumps_pretty(*manifest), hook);
    finish_move(data_folder, move, hook);
  } catch (const std::exception& e) {
    bool undone = true;
    try {
      undo_move(data_folder, move, {});
    } catch (const std::exception&) {
      undone = false;
    }
    if (dynamic_cast<const FileError*>(&e)) throw move_failure(move, e, undone);
    throw;
  }
  // The move is complete; a plan left behind finds everything in place at the next settle.
  try {
    drop_plan(data_folder, move);
  } catch (const FileError&) {
  }
}

// The names of `files`, refused with SessionFileClash when one (or one of `also_checked`) is
// taken in `to`.
std::vector<std::string> free_names(const std::vector<fs::path>& files, const fs::path& to,
                                    const std::vector<std::string>& also_checked, const std::string& where) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.filename().string());
  std::vector<std::string> checked = names;
  checked.insert(checked.end(), also_checked.begin(), also_checked.end());
  for (const auto& name : checked) {
    if (name_taken(to / name)) throw SessionFileClash("cannot move the session: " + name + " is already in " + where);
  }
  return names;
}

// The newest status change of the session's files in `folder`: when they were last moved there.
std::optional<std::chrono::system_clock::time_point> last_moved(const fs::path& folder, std::string_view id) {
  std::optional<std::chrono::system_clock::time_point> newest;
  for (const auto& path : session_files(folder, id)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    auto t = std::chrono::system_clock::from_time_t(st.st_ctim.tv_sec);
    if (!newest || t > *newest) newest = t;
  }
  return newest;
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
  settle_session_moves(data_folder, std::string(id));
  auto files = session_files(data_folder, id);
  if (files.empty()) throw SessionNotFound("no files found for session " + std::string(id));
  fs::path trash = data_folder / kTrashFolder;
  // The manifest is written there even when the session has none, so its name must be free too.
  std::string manifest_name = manifest_file_name(id);
  auto names = free_names(files, trash, {manifest_name}, "the trash");
  TrashResult result;
  result.trashed = names;
  std::sort(result.trashed.begin(), result.trashed.end());
  result.deleted_at = local_time_of(options);

  SessionMove move{"trash", std::string(id), {}, manifest_name + ".tmp"};
  std::optional<json> manifest = read_manifest(data_folder, id);
  for (const auto& name : names) {
    // A manifest that does not read is kept aside in the trash, as a manifest write would keep it.
    std::string moved = name == manifest_name && !manifest ? corrupt_copy_path(trash / name).filename().string() : name;
    move.files.emplace_back(name, moved);
  }
  json marked = manifest.value_or(new_manifest(id, ManifestStart::id_and_started));
  marked["deleted_at"] = result.deleted_at;
  run_move(data_folder, move, marked, options.before_change);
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

std::vector<std::string> restore_session(const fs::path& data_folder, std::string_view id,
                                         const SessionOpOptions& options) {
  check_session_id(id);
  settle_session_moves(data_folder, std::string(id));
  fs::path trash = data_folder / kTrashFolder;
  auto files = session_files(trash, id);
  if (files.empty()) throw SessionNotFound("no trashed session " + std::string(id));
  auto names = free_names(files, data_folder, {}, "the data folder");
  std::string manifest_name = manifest_file_name(id);
  SessionMove move{"restore", std::string(id), {}, std::nullopt};
  for (const auto& name : names) move.files.emplace_back(name, name);
  std::optional<json> manifest;
  if (std::find(names.begin(), names.end(), manifest_name) != names.end()) {
    manifest = read_manifest(trash, id);
    if (manifest && manifest->contains("deleted_at")) {
      manifest->erase("deleted_at");
      move.staged = manifest_name + ".tmp";
    }
  }
  run_move(data_folder, move, manifest, options.before_change);
  std::sort(names.begin(), names.end());
  return names;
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

void settle_session_moves(const fs::path& data_folder, const std::optional<std::string>& id) {
  std::vector<std::string> names;
  if (id) {
    // One session's plan has one name: no need to read a folder of thousands.
    const fs::path plan = move_plan_path(data_folder, *id);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(plan, ec))) names.push_back(plan.filename().string());
  } else {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(data_folder.c_str()), ::closedir);
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name.starts_with(kMovePrefix) && name.ends_with(kMoveSuffix)) names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  std::optional<FileError> first_failure;
  for (const auto& name : names) {
    std::optional<std::string> text;
    try {
      text = read_file(data_folder / name);
    } catch (const FileError&) {
      continue;
    }
    std::optional<SessionMove> move;
    try {
      if (text) move = plan_from_json(parse_json(*text));
    } catch (const std::exception&) {
    }
    // Not one of ours, or written under another name: left alone.
    if (!move || data_folder / name != move_plan_path(data_folder, move->id)) continue;
    if (id && move->id != *id) continue;
    // One session that cannot be settled does not keep the others from it.
    try {
      settle_move(data_folder, *move);
    } catch (const std::exception& e) {
      if (!first_failure) first_failure = FileError(e.what());
    }
  }
  if (first_failure) throw *first_failure;
}

std::vector<std::string> date_undated_trash(const fs::path& data_folder) {
  fs::path trash = data_folder / kTrashFolder;
  std::vector<std::string> dated;
  std::vector<SessionEntry> entries;
  try {
    entries = list_sessions(trash);
  } catch (const FileError&) {
    return dated;
  }
  for (const auto& entry : entries) {
    if (entry.meta && entry.meta->contains("deleted_at") && entry.meta->at("deleted_at").is_string()) continue;
    auto moved = last_moved(trash, entry.id);
    std::string when = local_iso(moved.value_or(std::chrono::system_clock::now()));
    update_manifest(
        trash, entry.id,
        [&](json& m) {
          if (auto d = m.find("deleted_at"); d == m.end() || !d->is_string()) m["deleted_at"] = when;
        },
        ManifestStart::id_and_started);
    dated.push_back(entry.id);
  }
  return dated;
}

}  // namespace brelvo
