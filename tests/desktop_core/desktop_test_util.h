// Helpers shared by the desktop core tests: reading JSON-lines files and waiting for a process
// to be gone.
#pragma once

#include "common/json_text.h"
#include "support/scoped_env.h"

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brelvo::testing {

namespace fs = std::filesystem;

// Every line of a JSON-lines file that parses (none when the file is missing).
std::vector<json> read_jsonl(const fs::path& path);

// The lines of `desktop-shell.jsonl`-style logs whose event is `event`.
std::vector<json> events_named(const std::vector<json>& lines, const std::string& event);

// Whether `pid` is gone (signal 0 fails, or a zombie nobody reaped), waiting up to `timeout`.
bool wait_gone(pid_t pid, std::chrono::milliseconds timeout);

// The names of the files in `dir` (none when it is missing), sorted.
std::vector<std::string> file_names(const fs::path& dir);

}  // namespace brelvo::testing

namespace brelvo::testing {

// Reads the lines appended to a JSON-lines file since the cursor was made.
class LogCursor {
 public:
  explicit LogCursor(fs::path path) : path_(std::move(path)), start_(read_jsonl(path_).size()) {}
  std::vector<json> lines() const {
    auto all = read_jsonl(path_);
    return std::vector<json>(all.begin() + static_cast<long>(std::min(start_, all.size())), all.end());
  }
  std::vector<json> events(const std::string& event) const { return events_named(lines(), event); }

 private:
  fs::path path_;
  size_t start_;
};

}  // namespace brelvo::testing
