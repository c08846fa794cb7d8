#include "common/files.h"

#include "common/ids.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace brelvo {
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw FileError(what + " " + path.string() + ": " + std::strerror(errno));
}

void write_all(int fd, const std::string& data, const fs::path& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void write_file_atomic(const fs::path& path, const std::string& data, const WriteOptions& options) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (options.make_parents) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw FileError("create folder " + dir.string() + ": " + ec.message());
  }
  fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + random_hex(8));
  mode_t mode = options.owner_only ? 0600 : 0644;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail("create", tmp);
  try {
    if (options.owner_only && ::fchmod(fd, 0600) != 0) fail("chmod", tmp);
    write_all(fd, data, tmp);
    if (::fsync(fd) != 0) fail("fsync", tmp);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    fail("close", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    fail("rename onto", path);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("open", path);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      fail("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void append_file(const fs::path& path, const std::string& data, bool owner_only) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, owner_only ? 0600 : 0644);
  if (fd < 0) fail("open", path);
  try {
    write_all(fd, data, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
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

}  // namespace brelvo
