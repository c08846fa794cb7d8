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
#include <cstring>

#include <cerrno>

namespace brelvo {

bool FileError::disk_full() const {
  return system_error == ENOSPC || system_error == EDQUOT;
}

void write_file_atomic(const fs::path& path, const std::string& data, const WriteOptions& options) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (options.make_parents) {
    std::error_code ec;
    fs::create_directories(dir, ec);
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
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) ::fsync(dfd.get());
}

std::optional<std::string> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    throw_file_error("open", path);
  }
  std::string out;
  if (!read_to_end(fd.get(), out)) throw_file_error("read", path);
  return out;
}

void append_file(const fs::path& path, const std::string& data, bool owner_only) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, owner_only ? 0600 : 0644));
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
