/*
 * Returns the last lines of a file in file order without reading the whole file. It walks
 * backwards in chunks, cuts at each line feed and collects lines newest first, reversing them at
 * the end. A line that crosses a chunk boundary is pieced together in `carry`.
 */
#include "common/line_tail.h"

#include "common/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace brelvo {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

std::vector<std::string> read_last_lines(const fs::path& path, std::size_t limit, const LineTailOptions& options) {
  std::vector<std::string> reversed;
  if (limit == 0) return reversed;
  // Only the backend's own append-only files are read here: a second name would hand another
  // file's lines to an answer.
  UniqueFd fd(open_no_follow(path, O_RDONLY, 0600, true));
  if (!fd.valid()) {
    // A file that does not exist yet counts as having no lines; other failures throw.
    if (errno == ENOENT) return reversed;
    throw_file_error("open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_file_error("stat", path);
  // The size is taken once, so lines appended later are not seen.
  std::uint64_t offset = static_cast<std::uint64_t>(st.st_size);
  // An `end` beyond the file is cut to its size.
  if (options.end) offset = std::min(offset, *options.end);

  bool last_segment = true;  // the text after a final "\n" is not a line
  std::string carry;         // the later part of the line whose start is not found yet
  bool carry_too_long = false;
  auto emit = [&](std::string line) {
    if (carry_too_long) line.clear();
    carry_too_long = false;
    if (last_segment) {
      last_segment = false;
      if (line.empty()) return;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    reversed.push_back(std::move(line));
  };

  std::vector<char> buf(kChunk);
  while (offset > 0 && reversed.size() < limit) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, offset));
    offset -= n;
    ssize_t got = pread_fully(fd.get(), buf.data(), n, static_cast<off_t>(offset));
    if (got < 0) throw_file_error("read", path);
    // Fewer bytes than the measured size promised is an error, not an end of file.
    if (static_cast<std::size_t>(got) != n) throw FileError("read " + path.string() + ": short read");
    // Marks the end of the line being searched for; its start lies just after the next line feed
    // found going backwards.
    std::size_t seg_end = n;
    for (std::size_t i = n; i > 0 && reversed.size() < limit; --i) {
      if (buf[i - 1] != '\n') continue;
      std::string line(buf.data() + i, seg_end - i);
      line += carry;
      carry.clear();
      emit(std::move(line));
      seg_end = i - 1;
    }
    if (reversed.size() >= limit) break;
    // Once the carried text passes the limit it is dropped, and the flag makes `emit` blank that
    // line.
    if (carry_too_long || carry.size() + seg_end > options.max_line_bytes) {
      carry.clear();
      carry_too_long = true;
    } else {
      // This chunk lies earlier in the file, so its text goes in front.
      carry.insert(0, buf.data(), seg_end);
    }
  }
  // The file's first line has no line feed before it. Testing `last_segment` lets an empty first
  // line count, as in "\nx", while an empty file gives none.
  if (offset == 0 && reversed.size() < limit && (!carry.empty() || carry_too_long || !last_segment)) emit(carry);
  std::reverse(reversed.begin(), reversed.end());
  return reversed;
}

}  // namespace brelvo
