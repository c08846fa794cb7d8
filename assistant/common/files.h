// File helpers shared by every store: whole-file atomic replacement and plain reads. Safe from any
// thread; concurrent writers of one path must serialise themselves (the last rename wins).
// The backend's files hold meetings and secrets: they are made owner-only, and a symbolic link
// in place of a file is never followed (the folders above it may be links).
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

// The file's own name is a symbolic link: refused rather than followed, so that a link planted
// in a data folder can neither receive our lines nor hand its target's content to an answer.
// `hard`: the name is a regular file with other names too (a hard link), refused where the
// backend appends to or cuts the file, for the same reason.
struct LinkRefused : FileError {
  explicit LinkRefused(const fs::path& link, bool hard = false)
      : FileError(hard ? "refused the file " + link.string() + ": it is a hard link (the file has other names too)"
                       : "refused to follow the symbolic link " + link.string()),
        path(link),
        hard(hard) {}
  fs::path path;
  bool hard = false;
};

// What the user is told of a refused link: what `link` is, that it was left alone, and what to do.
std::string link_refused_advice(const fs::path& link, bool hard);

struct WriteOptions {
  bool owner_only = true;    // mode 0600; false only for files shared with other programs (model caches)
  bool make_parents = true;  // missing folders are made 0700
};

// Writes `data` to a uniquely named temporary file in the same folder, fsyncs it, renames it over
// `path` and fsyncs the folder. A reader never sees a half-written file; on failure the old
// content stays and FileError is thrown, naming `path` (never the temporary file). A link in
// place of `path` is replaced, never followed.
void write_file_atomic(const fs::path& path, const std::string& data, const WriteOptions& options = {});

// Whole file as bytes, or nullopt when it does not exist. Throws LinkRefused when the name is a
// symbolic link (or, with `single_name`, a hard link: for the files the backend appends to),
// FileError on other read errors.
std::optional<std::string> read_file(const fs::path& path, bool single_name = false);

// The same, following a link: for files that are not the backend's own (model caches, files
// shipped beside the program).
std::optional<std::string> read_file_following_links(const fs::path& path);

// Appends `data` to `path` (created 0600 when `owner_only`; an existing file keeps its mode).
// Throws LinkRefused when the name is a symbolic link or a hard link, FileError otherwise.
void append_file(const fs::path& path, const std::string& data, bool owner_only = true);

// Opens `path` with `flags` | O_NOFOLLOW | O_CLOEXEC; -1 with errno set on failure. Throws
// LinkRefused when the name is a symbolic link, and when it is a hard link and `flags` write
// (or `single_name`): a write would land in the file's other names too.
int open_no_follow(const fs::path& path, int flags, unsigned mode = 0600, bool single_name = false);

// Creates `dir` and its missing parents with mode 0700; folders that exist (links to folders
// among them) are left as they are. `ec` tells a failure.
void create_private_directories(const fs::path& dir, std::error_code& ec) noexcept;

// Says once per path, on standard error, that a link (symbolic or hard) was refused: for the
// side files whose writers have no diagnostics log to say it in.
void note_link_refused(const fs::path& path) noexcept;

// Removes the temporary files that `write_file_atomic` left in `folder` (not its subfolders)
// when its process died before the rename: only names of its own shape whose writing process no
// longer runs. Returns how many were removed; never throws.
std::size_t sweep_orphaned_temp_files(const fs::path& folder);

// A free name beside `path` for keeping a damaged file: "{name}.corrupt-{local timestamp}", with
// "-2", "-3"... when that is taken.
fs::path corrupt_copy_path(const fs::path& path);

}  // namespace brelvo
