#include "diagnostics/line_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brelvo {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::vector<std::string> read_last_lines(const fs::path& path, std::size_t limit, const LineTailOptions& options) {
  std::vector<std::string> reversed;
  if (limit == 0) return reversed;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return reversed;
    throw FileError("open " + path.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw FileError("stat " + path.string() + ": " + std::strerror(errno));
  std::uint64_t offset = static_cast<std::uint64_t>(st.st_size);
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
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd.get(), buf.data() + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw FileError("read " + path.string() + ": " + (r < 0 ? std::strerror(errno) : "short read"));
      got += static_cast<std::size_t>(r);
    }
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
    if (carry_too_long || carry.size() + seg_end > options.max_line_bytes) {
      carry.clear();
      carry_too_long = true;
    } else {
      carry.insert(0, buf.data(), seg_end);
    }
  }
  if (offset == 0 && reversed.size() < limit && (!carry.empty() || carry_too_long || !last_segment)) emit(carry);
  std::reverse(reversed.begin(), reversed.end());
  return reversed;
}

}  // namespace brelvo
