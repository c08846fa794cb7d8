// Facts about processes by pid, read from the operating system without signalling them beyond a
// liveness probe. Safe from any thread.
#pragma once

#include <sys/types.h>
#include <optional>

namespace brelvo {

// Start time of `pid` in seconds since the epoch, or nullopt when it cannot be measured.
std::optional<double> process_start_time(pid_t pid);

enum class Liveness { alive, gone };

// Probes with signal 0: no such process is gone, a permission refusal is alive, any other
// failure is gone.
Liveness probe_process(pid_t pid);

// Whether `pid` has ended but is not reaped yet (state "Z" in /proc/<pid>/stat): it still
// answers the liveness probe.
bool process_is_zombie(pid_t pid);

// Resident memory of `pid` in bytes, or nullopt.
std::optional<long long> process_rss_bytes(pid_t pid);

}  // namespace brelvo
