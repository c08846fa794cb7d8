// File helpers shared by every store: whole-file atomic replacement and plain reads. Safe from any
// thread; concurrent writers of one path must serialise themselves (the last rename wins).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace brelvo {

namespace fs = std::filesystem;

// A failed file operation. `operation` names what the user was doing ("save the task queue"),
// set by the store that caught it, so an answer can say so without dumping paths.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
  FileError(std::string operation, const std::string& message)
      : std::runtime_error(message), operation(std::move(operation)) {}
  std::string operation;
  int system_error = 0;  // the errno behind it, 0 when none
  // No space (or no quota) was left on the disk.
  bool disk_full() const;
};

struct WriteOptions {
  bool owner_only = false;  // create with mode 0600 (the file holds secrets or user data)
  bool make_parents = true;
};

// Writes `data` to a uniquely named temporary file in the same folder, fsyncs it, renames it over
// `path` and fsyncs the folder. A reader never sees a half-written file; on failure the old
// content stays and FileError is thrown, naming `path` (never the temporary file).
void write_file_atomic(const fs::path& path, const std::string& data, const WriteOptions& options = {});

// Whole file as bytes, or nullopt when it does not exist. Throws FileError on other read errors.
std::optional<std::string> read_file(const fs::path& path);

// Appends `data` to `path` (created 0600 when `owner_only`). Throws FileError.
void append_file(const fs::path& path, const std::string& data, bool owner_only = false);

// Removes the temporary files that `write_file_atomic` left in `folder` (not its subfolders)
// when its process died before the rename: only names of its own shape whose writing process no
// longer runs. Returns how many were removed; never throws.
std::size_t sweep_orphaned_temp_files(const fs::path& folder);

// A free name beside `path` for keeping a damaged file: "{name}.corrupt-{local timestamp}", with
// "-2", "-3"... when that is taken.
fs::path corrupt_copy_path(const fs::path& path);

}  // namespace brelvo
