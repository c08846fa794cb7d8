/*
 * Claims the data folder in the constructor: makes the folder, opens the lock file, locks it, then
 * records the pid. The open descriptor carries the lock, so it stays in `fd_` until the destructor
 * closes it. Failures after the open close it by hand, since no destructor runs for an object
 * whose constructor threw.
 */
#include "server/data_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>

namespace brelvo {

DataFolderLock::DataFolderLock(const fs::path& folder) {
  std::error_code ec;
  create_private_directories(folder, ec);
  if (ec) throw FileError("create the data folder", "create folder " + folder.string() + ": " + ec.message());
  fs::path path = folder / ".backend.lock";
  // Never through a link, symbolic or hard: the pid written below would land in the file it names.
  try {
    for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
      fd_ = open_no_follow(path, O_RDWR);
      // O_EXCL fails if another process made the file since the first open; a later pass then
      // opens that one. A file removed in between is likewise retried, up to 100 passes.
      if (fd_ < 0 && errno == ENOENT) fd_ = open_no_follow(path, O_RDWR | O_CREAT | O_EXCL, 0600);
      if (fd_ < 0 && errno != ENOENT && errno != EEXIST) break;  // EEXIST: made meanwhile, open it
    }
  } catch (const LinkRefused& e) {
    if (e.hard)
      throw FileError("lock the data folder", path.string() +
                                                  " is a hard link (the same file has another name elsewhere), not "
                                                  "the backend's own lock file: it was left untouched; remove it and "
                                                  "start again");
    throw FileError("lock the data folder", path.string() +
                                                " is a symbolic link, not the backend's lock file: it was left "
                                                "untouched; remove it and start again");
  }
  if (fd_ < 0) throw FileError("lock the data folder", "open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw FileError("lock the data folder", path.string() + " is not a regular file: remove it and start again");
  }
  // A record lock, because the kernel reports its holder's pid.
  struct flock lock {};
  // The zeroed l_start and l_len cover the whole file. The lock belongs to the process and is lost
  // when it closes any descriptor of this file, so no other code in the process may open and close
  // it.
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd_, F_SETLK, &lock) != 0) {
    // Kept now, because the probe and the close below may overwrite errno.
    int saved = errno;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    std::string holder = "another process";
    // F_UNLCK means the holder let go since the refusal, so no pid can be named.
    if (::fcntl(fd_, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
      holder = "process " + std::to_string(probe.l_pid);
    ::close(fd_);
    fd_ = -1;
    // POSIX allows either code for a lock held elsewhere; other codes are real failures.
    if (saved != EACCES && saved != EAGAIN)
      throw FileError("lock the data folder", "lock " + path.string() + ": " + std::strerror(saved));
    throw DataFolderBusy("the data folder " + folder.string() + " is in use by another backend (" + holder + ")");
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // Done only once the lock is held, so a refused process cannot erase the holder's pid. Without
  // the truncation, "99" written over "12345" would leave "45" on a second line. A failed write is
  // ignored, as the lock does not depend on the text.
  if (::ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd_, pid.data(), pid.size(), 0);
  }
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace brelvo
