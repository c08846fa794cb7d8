// One backend per data folder: an exclusive lock on a file in the folder, held for the life of
// the process (the kernel drops it when the process ends, however it ends). Not thread-related:
// taken once at start.
#pragma once

#include "common/files.h"

#include <stdexcept>

namespace brelvo {

// Another process holds the folder; the text names the folder and that process.
struct DataFolderBusy : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class DataFolderLock {
 public:
  // Creates the folder when needed and locks ".backend.lock" in it, writing our pid there.
  // Throws DataFolderBusy when another process holds it, FileError when it cannot be made.
  explicit DataFolderLock(const fs::path& folder);
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace brelvo
