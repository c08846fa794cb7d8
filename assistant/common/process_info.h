// Facts about processes by pid, read from the operating system without signalling them beyond a
// liveness probe. Safe from any thread.
#pragma once

#include <optional>
#include <sys/types.h>

namespace brelvo {

// Start time of `pid` in seconds since the epoch, or nullopt when it cannot be measured.
std::optional<double> process_start_time(pid_t pid);

enum class Liveness { alive, gone };

// Probes with signal 0: no such process is gone, a permission refusal is alive, any other
// failure is gone.
Liveness probe_process(pid_t pid);

// Resident memory of `pid` in bytes, or nullopt.
std::optional<long long> process_rss_bytes(pid_t pid);

}  // namespace brelvo
