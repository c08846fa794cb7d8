#include "desktop_test_util.h"

#include "common/process_info.h"
#include "support/test_support.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace brelvo::testing {

std::vector<json> read_jsonl(const fs::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    try {
      out.push_back(parse_json(line));
    } catch (...) {
      // A line still being written is not a record yet.
    }
  }
  return out;
}

std::vector<json> events_named(const std::vector<json>& lines, const std::string& event) {
  std::vector<json> out;
  for (const auto& l : lines)
    if (l.value("event", "") == event) out.push_back(l);
  return out;
}

bool wait_gone(pid_t pid, std::chrono::milliseconds timeout) {
  // An orphan nobody reaps stays a zombie: it has ended all the same.
  return wait_until([pid] { return ::kill(pid, 0) != 0 || process_is_zombie(pid); }, timeout);
}

std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace brelvo::testing
