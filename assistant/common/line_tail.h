// Reading the last lines of a line file from its end, so that a large log is never read whole.
// Pure file reads; safe from any thread, and safe while another process appends to the file.
#pragma once

#include "common/files.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brelvo {

struct LineTailOptions {
  // Lines longer than this are returned as an empty text rather than held in memory.
  std::size_t max_line_bytes = 4u << 20;
  // Read only the first `end` bytes of the file (its size at some earlier moment).
  std::optional<std::uint64_t> end;
};

// The last `limit` lines of `path` in file order, split at "\n" (a trailing "\r" removed; no
// empty line after a final "\n"), bytes as they are. A missing file gives none; a name that is a
// symbolic or hard link throws LinkRefused; other read errors throw FileError.
std::vector<std::string> read_last_lines(const fs::path& path, std::size_t limit, const LineTailOptions& options = {});

}  // namespace brelvo
