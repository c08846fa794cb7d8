#include "common/files.h"

#include "common/clock.h"
#include "common/ids.h"
#include "common/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace brelvo {
namespace {

bool names_a_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// ELOOP from O_NOFOLLOW means the last name was a link when it was opened (it may be a file again
// by now); a loop of links above it stays an error.
bool opened_a_link(const fs::path& path) {
  if (names_a_link(path)) return true;
  struct stat st {};
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A regular file with more than one name: what is written to it shows under every name.
bool has_other_names(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

std::optional<std::string> read_whole(const fs::path& path, int flags, bool single_name) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    const int saved = errno;
    if (saved == ELOOP && (flags & O_NOFOLLOW) && opened_a_link(path)) throw LinkRefused(path);
    errno = saved;
    throw_file_error("open", path);
  }
  if (single_name && has_other_names(fd.get())) throw LinkRefused(path, true);
  std::string out;
  if (!read_to_end(fd.get(), out)) throw_file_error("read", path);
  return out;
}

}  // namespace

int open_no_follow(const fs::path& path, int flags, unsigned mode, bool single_name) {
  // O_TRUNC would cut the other names' content before any check: it is applied after one.
  const bool writes = (flags & (O_WRONLY | O_RDWR | O_APPEND | O_TRUNC)) != 0;
  int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    const int saved = errno;
    if (saved == ELOOP && opened_a_link(path)) throw LinkRefused(path);
    errno = saved;
    return fd;
  }
  if ((writes || single_name) && has_other_names(fd)) {
    ::close(fd);
    throw LinkRefused(path, true);
  }
  if ((flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

std::string link_refused_advice(const fs::path& link, bool hard) {
  if (hard)
    return link.string() +
           " is a hard link (the same file has another name elsewhere), so the backend left it untouched: move it "
           "away and let the backend make a new one (or put a copy there)";
  return link.string() +
         " is a symbolic link, which the backend does not follow: it was left untouched; remove it (or put the file "
         "itself in its place)";
}

void create_private_directories(const fs::path& dir, std::error_code& ec) noexcept {
  ec.clear();
  try {
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
      std::error_code sec;
      if (fs::exists(p, sec)) break;  // follows links: a folder moved elsewhere by a link is fine
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) == 0) continue;
      int error = errno;
      std::error_code sec;
      if (error == EEXIST && fs::is_directory(*it, sec)) continue;  // made meanwhile by someone else
      ec = std::error_code(error, std::generic_category());
      return;
    }
    std::error_code sec;
    if (!fs::is_directory(dir, sec)) ec = std::make_error_code(std::errc::not_a_directory);
  } catch (const std::exception&) {
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
}

void note_link_refused(const fs::path& path) noexcept {
  static std::mutex mutex;
  static std::set<std::string> told;
  try {
    std::lock_guard lock(mutex);
    if (!told.insert(path.string()).second) return;
    if (names_a_link(path))
      std::fprintf(stderr, "[backend] refused to follow the symbolic link %s: remove it or put a file there\n",
                   path.c_str());
    else
      std::fprintf(stderr, "[backend] refused the hard link %s: %s\n", path.c_str(),
                   link_refused_advice(path, true).c_str());
  } catch (...) {
    // Only a notice.
  }
}

bool FileError::disk_full() const {
  return system_error == ENOSPC || system_error == EDQUOT;
}

void write_file_atomic(const fs::path& path, const std::string& data, const WriteOptions& options) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (options.make_parents) {
    std::error_code ec;
    create_private_directories(dir, ec);
    if (ec) throw FileError("create folder " + dir.string() + ": " + ec.message());
  }
  // Appended piece by piece: g++ 12 at -O3 misreads `"." + std::string` as an overlapping or
  // oversized copy.
  std::string tmp_name = ".";
  tmp_name += path.filename().string();
  tmp_name += ".tmp-";
  tmp_name += std::to_string(::getpid());
  tmp_name += '-';
  tmp_name += random_hex(8);
  fs::path tmp = dir / tmp_name;
  mode_t mode = options.owner_only ? 0600 : 0644;
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) throw_file_error("create", path);
  try {
    if (options.owner_only && ::fchmod(fd.get(), 0600) != 0) throw_file_error("chmod", path);
    if (!write_fully(fd.get(), data)) throw_file_error("write", path);
    if (::fsync(fd.get()) != 0) throw_file_error("fsync", path);
    if (fd.close() != 0) throw_file_error("close", path);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_file_error("rename onto", path);
  } catch (...) {
    fd.reset();
    ::unlink(tmp.c_str());
    throw;
  }
  fsync_folder(dir);
}

std::optional<std::string> read_file(const fs::path& path, bool single_name) {
  return read_whole(path, O_NOFOLLOW, single_name);
}

std::optional<std::string> read_file_following_links(const fs::path& path) {
  return read_whole(path, 0, false);
}

void append_file(const fs::path& path, const std::string& data, bool owner_only) {
  UniqueFd fd(open_no_follow(path, O_WRONLY | O_CREAT | O_APPEND, owner_only ? 0600 : 0644));
  if (!fd.valid()) throw_file_error("open", path);
  if (!write_fully(fd.get(), data)) throw_file_error("write", path);
}

std::size_t sweep_orphaned_temp_files(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // ".{name}.tmp-{pid}-{16 hex digits}", the shape write_file_atomic makes.
    std::string name = it->path().filename().string();
    auto mark = name.rfind(".tmp-");
    if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark < 2) continue;
    std::string tail = name.substr(mark + 5);
    auto dash = tail.find('-');
    if (dash == 0 || dash == std::string::npos || tail.size() - dash - 1 != 16) continue;
    bool shaped = true;
    for (std::size_t i = 0; i < dash; ++i) shaped = shaped && std::isdigit(static_cast<unsigned char>(tail[i]));
    for (std::size_t i = dash + 1; i < tail.size(); ++i)
      shaped = shaped && std::isxdigit(static_cast<unsigned char>(tail[i]));
    if (!shaped || dash > 9) continue;
    pid_t pid = static_cast<pid_t>(std::stol(tail.substr(0, dash)));
    bool writer_alive = pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM);
    std::error_code type_ec;
    if (writer_alive || !it->is_regular_file(type_ec)) continue;
    if (fs::remove(it->path(), type_ec)) ++removed;
  }
  return removed;
}

fs::path corrupt_copy_path(const fs::path& path) {
  fs::path base = path;
  base += ".corrupt-" + local_format(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
  fs::path candidate = base;
  std::error_code ec;
  for (int n = 2; fs::symlink_status(candidate, ec).type() != fs::file_type::not_found; ++n) {
    candidate = base;
    candidate += "-" + std::to_string(n);
  }
  return candidate;
}

}  // namespace brelvo
