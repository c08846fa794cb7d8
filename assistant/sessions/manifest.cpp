#include "sessions/manifest.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/posix_io.h"
#include "common/text.h"
#include "sessions/session_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>

#include <utility>

namespace brelvo {
namespace {

// Manifest writers lock in two levels, with flock so that threads and worker processes alike
// take part: the data folder itself (shared by updaters of existing manifests, exclusive for a
// writer that creates or replaces one) and then the manifest file (exclusive per session).
UniqueFd lock_folder(const fs::path& folder, int how) {
  std::error_code ec;
  create_private_directories(folder, ec);
  if (ec) throw FileError("create folder " + folder.string() + ": " + ec.message());
  UniqueFd dfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) throw_file_error("open", folder);
  while (::flock(dfd.get(), how) != 0) {
    if (errno != EINTR) throw_file_error("lock", folder);
  }
  return dfd;
}

void lock_file(int fd, const fs::path& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) throw_file_error("lock", path);
  }
}

std::optional<json> parse_manifest(const std::string& text) {
  if (trim(text).empty()) return json::object();
  try {
    json value = parse_json(text);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Opens the manifest when it is a regular file (no link) and locks it; the open file is
// returned only while the path still names the locked file.
enum class Opened { locked, stale, absent };

Opened open_and_lock(const fs::path& path, UniqueFd& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Opened::absent;
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return Opened::absent;
  lock_file(fd.get(), path);
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev) {
    return Opened::stale;  // replaced while we waited: start over on the new file
  }
  out = std::move(fd);
  return Opened::locked;
}

// Before a writer replaces the manifest: one that is a regular file but does not read as an
// object is kept under a name of its own, so the summary or the Ask thread it still holds is not
// lost. The caller holds the folder's lock.
void keep_if_broken(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::string text;
  bool read = fd.valid() && read_to_end(fd.get(), text);
  if (read && parse_manifest(text)) return;
  fs::path aside = corrupt_copy_path(path);
  if (::link(path.c_str(), aside.c_str()) == 0) return;
  if (read) write_file_atomic(aside, text, {.make_parents = false});
}

}  // namespace

void check_session_id(std::string_view id) {
  if (!is_session_id(id)) throw BadSessionId("invalid session id: '" + std::string(id) + "'");
}

std::string manifest_file_name(std::string_view id) {
  return "session-" + std::string(id) + ".json";
}

fs::path manifest_path(const fs::path& folder, std::string_view id) {
  if (!is_session_id(id)) throw BadSessionId("invalid session id");
  return folder / ("session-" + std::string(id) + ".json");
}

std::optional<json> read_manifest(const fs::path& folder, std::string_view id) {
  if (!is_session_id(id)) return std::nullopt;
  auto path = safe_file(folder, "session-" + std::string(id) + ".json");
  if (!path) return std::nullopt;
  try {
    auto text = read_file(*path);
    if (!text) return std::nullopt;
    return parse_manifest(*text);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

std::optional<json> read_manifest_file(const fs::path& path) {
  struct stat opened {};
  return read_manifest_file(path, opened);
}

std::optional<json> read_manifest_file(const fs::path& path, struct stat& opened) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  struct stat held {};
  if (::fstat(fd.get(), &held) == 0) opened = held;
  std::string text;
  if (!read_to_end(fd.get(), text)) return std::nullopt;
  return parse_manifest(text);
}

fs::path write_manifest(const fs::path& folder, std::string_view id, const json& manifest) {
  fs::path path = manifest_path(folder, id);
  UniqueFd folder_lock = lock_folder(folder, LOCK_EX);
  keep_if_broken(path);
  write_file_atomic(path, dumps_pretty(manifest));
  return path;
}

json new_manifest(std::string_view id, ManifestStart start) {
  json m = json::object();
  m["id"] = std::string(id);
  if (start == ManifestStart::id_and_started) {
    auto iso = session_start_iso(id);
    m["started_at"] = iso ? json(*iso) : json(nullptr);
  }
  return m;
}

json update_manifest(const fs::path& folder, std::string_view id, const std::function<void(json& manifest)>& change,
                     ManifestStart start) {
  fs::path path = manifest_path(folder, id);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    {
      UniqueFd folder_lock = lock_folder(folder, LOCK_SH);
      UniqueFd file;
      Opened opened = open_and_lock(path, file);
      if (opened == Opened::stale) continue;
      if (opened == Opened::locked) {
        std::string text;
        bool read = read_to_end(file.get(), text);
        std::optional<json> held = read ? parse_manifest(text) : std::nullopt;
        json manifest = held.value_or(new_manifest(id, start));
        change(manifest);
        if (!held) keep_if_broken(path);
        write_file_atomic(path, dumps_pretty(manifest));
        return manifest;
      }
    }
    // No manifest file of our own to lock (missing, a link, unreadable): with the folder held
    // exclusively no other updater runs, so read, change and write directly.
    UniqueFd folder_lock = lock_folder(folder, LOCK_EX);
    json manifest = read_manifest(folder, id).value_or(new_manifest(id, start));
    change(manifest);
    keep_if_broken(path);
    write_file_atomic(path, dumps_pretty(manifest));
    return manifest;
  }
  throw FileError("update " + path.string() + ": manifest kept changing");
}

}  // namespace brelvo
