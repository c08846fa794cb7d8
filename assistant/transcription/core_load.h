// How many of the cores this process may run on are free, for choosing a decode's threads: idle
// time per core from /proc/stat over about the last second, on the cores of the process's CPU
// affinity. The process's own CPU time counts as free, since its decodes take turns on those
// cores (threads are shared among the decodes in flight). A sampler thread keeps the last second
// of readings; taking the load costs one read of /proc/stat. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace brelvo::transcription {

struct CoreLoad {
  int cores = 1;      // the cores this process may run on
  double free = 1.0;  // of those, free over about the last second (0 .. cores)
};

// One reading of the cores this process may run on.
struct CpuReading {
  std::chrono::steady_clock::time_point at{};
  std::vector<int> cpus;               // the CPU affinity, by number
  std::optional<double> idle_seconds;  // idle time of `cpus` summed (I/O waits count); none: unreadable
  double own_seconds = 0;              // this process's CPU time
};

// The idle time in /proc/stat text of the cores `cpus`, summed, in clock ticks (idle and iowait
// columns); none when one of them has no line.
std::optional<double> idle_ticks(std::string_view proc_stat, const std::vector<int>& cpus);

// The load between two readings: the idle time and this process's time over the interval, as
// cores. With no idle figures, or readings of different affinities, every core counts as free.
CoreLoad core_load_between(const CpuReading& before, const CpuReading& after);

// Reads the affinity, /proc/stat and the process's CPU time now.
CpuReading read_cpu();
// This process's CPU time so far, all threads, in seconds.
double process_cpu_seconds();

class CoreSampler {
 public:
  using Reader = std::function<CpuReading()>;
  static constexpr std::chrono::milliseconds PERIOD{250};
  static constexpr std::chrono::milliseconds WINDOW{1000};
  // The shortest interval a load is taken over (a load asked for earlier waits for it, which
  // only happens right after the sampler starts).
  static constexpr std::chrono::milliseconds MIN_WINDOW{250};

  explicit CoreSampler(Reader reader = read_cpu);
  ~CoreSampler();
  CoreSampler(const CoreSampler&) = delete;
  CoreSampler& operator=(const CoreSampler&) = delete;

  // The load over about the last second, up to now.
  CoreLoad load();

 private:
  void run();

  Reader reader_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::deque<CpuReading> readings_;  // oldest first, the last WINDOW and one more
  std::thread thread_;
};

// The process's sampler while any engine holds it: made by the first holder, ended with the last.
std::shared_ptr<CoreSampler> shared_core_sampler();

}  // namespace brelvo::transcription
