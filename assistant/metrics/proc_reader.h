// Readers of the Linux process-information file system below a root folder ("/proc" normally;
// tests give a made-up one): memory of a process, its name and parent, its descendants, and the
// system's memory. Every reader answers nullopt (or nothing) instead of failing. Safe from any
// thread.
#pragma once

#include "common/files.h"

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brelvo::metrics {

struct SystemMemory {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;  // total minus available
  double percent = 0.0;          // used share, one decimal
};

class ProcReader {
 public:
  ProcReader() : root_("/proc") {}
  explicit ProcReader(fs::path root) : root_(std::move(root)) {}

  // (VmRSS + VmSwap) × 1024 from {pid}/status, a missing VmSwap counting 0; nullopt without a
  // VmRSS line, on a read failure or a malformed number.
  std::optional<std::uint64_t> footprint(pid_t pid) const;
  // VmRSS × 1024.
  std::optional<std::uint64_t> rss(pid_t pid) const;
  // The trimmed {pid}/comm; nullopt when unreadable or empty.
  std::optional<std::string> name(pid_t pid) const;
  // The parent's pid from {pid}/stat.
  std::optional<pid_t> parent(pid_t pid) const;
  // Every descendant of `pid`, recursively, found by the parent ids of all processes; nullopt
  // when the processes cannot be listed.
  std::optional<std::vector<pid_t>> descendants(pid_t pid) const;
  // MemTotal and MemAvailable of meminfo.
  std::optional<SystemMemory> system_memory() const;

  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

}  // namespace brelvo::metrics
