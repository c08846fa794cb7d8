// The POSIX descriptor primitives under the file helpers, the logs, the manifests and the desktop
// proxy: an owned descriptor, whole writes and reads that retry after EINTR, and FileError from
// errno. No state; safe from any thread as long as one descriptor is not shared unsynchronised.
#pragma once

#include "common/files.h"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace brelvo {

// Throws FileError "<what> <path>: <text of errno>" (errno as it is on the call).
[[noreturn]] void throw_file_error(const std::string& what, const fs::path& path);

// Owns one descriptor and closes it when dropped; -1 holds nothing.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Closes the held descriptor (its error ignored) and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes the held descriptor and returns close()'s result (0, or -1 with errno set): for
  // written files, where a failed close can mean lost data.
  int close() noexcept;

 private:
  int fd_;
};

// Writes all of `data` with write(2), going on after short writes and EINTR. False with errno
// set on failure (part of the data may have been written).
bool write_fully(int fd, std::string_view data) noexcept;

// The same with send(2) on a socket, never raising SIGPIPE; a send of 0 bytes fails with EPIPE.
bool send_fully(int fd, std::string_view data) noexcept;

// Appends everything up to end of file (or the peer's close) to `out`, retrying after EINTR.
// False with errno set on a read error; `out` then holds what was read before it.
bool read_to_end(int fd, std::string& out);

// Reads up to `size` bytes at `offset` with pread(2), going on after short reads and EINTR until
// `size` bytes or end of file. The count read, or -1 with errno set.
ssize_t pread_fully(int fd, char* buffer, std::size_t size, off_t offset) noexcept;

// fsync(2) of the folder itself, so that a rename or a new name in it lasts; a folder that cannot
// be opened, or a failed sync, is let pass.
void fsync_folder(const fs::path& folder) noexcept;

}  // namespace brelvo
