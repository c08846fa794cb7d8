// Anonymous usage counters in usage-stats.json, kept only while the user consents: an
// installation id, the UTC day counting began and named integer counters. Nothing is sent
// anywhere. Safe from any thread: one mutex per instance serialises each read-modify-write.
#pragma once

#include "common/files.h"
#include "common/json_text.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace brelvo {

class UsageStats {
 public:
  // Gives the consent at the moment of each call (read live from the configuration).
  using ConsentCheck = std::function<bool()>;

  // No file access here.
  UsageStats(fs::path file, ConsentCheck consent);

  // Adds `step` to counter `name` when consent is given; creates the file (new install id,
  // today's UTC date) when it is missing or has no install id. Never fails: a file that cannot be
  // read, does not parse, holds a counter that is no number or cannot be written loses the step
  // and stays as it was. Without consent nothing is created or touched.
  void increment(const std::string& name, std::int64_t step = 1) noexcept;

  // The file's content, or an empty object when there is no file or it cannot be read.
  json snapshot() const;

  // Deletes the file, consent or not; errors are ignored.
  void reset() noexcept;

  const fs::path& path() const { return file_; }

 private:
  fs::path file_;
  ConsentCheck consent_;
  mutable std::mutex mutex_;
};

// A random version-4 UUID in its 36-character hyphenated form.
std::string new_install_id();

}  // namespace brelvo
