// Helpers of the language-model settings route tests: backends with no session bus (file mode),
// and a scan of every file and output of a backend for a secret.
#pragma once

#include "support/test_support.h"

#include <map>
#include <string>
#include <vector>

namespace brelvo::testing {

// The API key the tests save and look for.
inline const std::string kKey = "sk-TEST-123";

// Environment entries that keep a backend off any session bus, so its secrets go to the file.

inline std::map<std::string, std::string> no_session_bus(const TempDir& dir) {
  fs::create_directories(dir / "runtime");
  return {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", (dir / "runtime").string()}};
}

// Paths of the files below `root` whose bytes contain `needle`.
inline std::vector<std::string> files_containing(const fs::path& root, const std::string& needle) {
  std::vector<std::string> hits;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    auto text = read_file(it->path());
    if (text && text->find(needle) != std::string::npos) hits.push_back(it->path().string());
  }
  return hits;
}

}  // namespace brelvo::testing
