// What the macOS process library and the MLX array runtime report: a process's physical footprint
// and name, and the MLX allocator counters. The library is looked up by name once per process;
// where it does not exist (Linux) every call reports nothing. Safe from any thread.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>

namespace brelvo::metrics {

// The process's physical footprint in bytes, or nullopt (no library, process gone, other user).
std::optional<std::uint64_t> libproc_footprint(pid_t pid);

// The process's name, or nullopt when it cannot be read or is empty.
std::optional<std::string> libproc_name(pid_t pid);

struct MlxCounters {
  std::uint64_t active_bytes = 0;
  std::uint64_t cache_bytes = 0;
  std::uint64_t peak_bytes = 0;
};

// The MLX allocator counters when that runtime is already loaded in this process (never loads
// it); this build carries no MLX runtime, so always nullopt.
std::optional<MlxCounters> mlx_counters();

}  // namespace brelvo::metrics
