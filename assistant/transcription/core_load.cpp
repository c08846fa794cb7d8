#include "transcription/core_load.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string>

namespace brelvo::transcription {

std::optional<double> idle_ticks(std::string_view proc_stat, const std::vector<int>& cpus) {
  std::map<int, double> idle;
  std::size_t pos = 0;
  while (pos < proc_stat.size()) {
    std::size_t end = proc_stat.find('\n', pos);
    if (end == std::string_view::npos) end = proc_stat.size();
    std::string_view line = proc_stat.substr(pos, end - pos);
    pos = end + 1;
    // "cpuN user nice system idle iowait ...": the machine's total line has no number
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    int cpu = 0;
    const char* p = line.data() + 3;
    const char* last = line.data() + line.size();
    auto [after_number, ec] = std::from_chars(p, last, cpu);
    if (ec != std::errc()) continue;
    p = after_number;
    double fields[5] = {0, 0, 0, 0, 0};
    int read = 0;
    for (; read < 5; ++read) {
      while (p < last && *p == ' ') ++p;
      unsigned long long value = 0;
      auto [next, field_ec] = std::from_chars(p, last, value);
      if (field_ec != std::errc()) break;
      fields[read] = static_cast<double>(value);
      p = next;
    }
    if (read < 4) continue;
    idle[cpu] = fields[3] + fields[4];
  }
  double sum = 0;
  for (int cpu : cpus) {
    const auto it = idle.find(cpu);
    if (it == idle.end()) return std::nullopt;
    sum += it->second;
  }
  return sum;
}

CoreLoad core_load_between(const CpuReading& before, const CpuReading& after) {
  const int cores = std::max<int>(1, static_cast<int>(after.cpus.size()));
  const double seconds = std::chrono::duration<double>(after.at - before.at).count();
  if (!before.idle_seconds || !after.idle_seconds || before.cpus != after.cpus || seconds <= 0) {
    return {cores, static_cast<double>(cores)};
  }
  const double idle = *after.idle_seconds - *before.idle_seconds;
  const double own = after.own_seconds - before.own_seconds;
  return {cores, std::clamp((idle + own) / seconds, 0.0, static_cast<double>(cores))};
}

namespace {

std::string read_proc_stat() {
  std::string text;
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

CpuReading read_cpu() {
  CpuReading reading;
  reading.at = std::chrono::steady_clock::now();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) reading.cpus.push_back(cpu);
  }
  if (reading.cpus.empty()) {
    for (unsigned cpu = 0; cpu < std::max(1u, std::thread::hardware_concurrency()); ++cpu)
      reading.cpus.push_back(static_cast<int>(cpu));
  }
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (const std::optional<double> ticks = idle_ticks(read_proc_stat(), reading.cpus); ticks && ticks_per_second > 0) {
    reading.idle_seconds = *ticks / static_cast<double>(ticks_per_second);
  }
  reading.own_seconds = process_cpu_seconds();
  return reading;
}

double process_cpu_seconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

CoreSampler::CoreSampler(Reader reader) : reader_(std::move(reader)) {
  readings_.push_back(reader_());
  thread_ = std::thread([this] { run(); });
}

CoreSampler::~CoreSampler() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CoreSampler::run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, PERIOD, [this] { return stop_; })) {
    lock.unlock();
    CpuReading reading = reader_();
    lock.lock();
    readings_.push_back(std::move(reading));
    // The oldest kept is the newest one at least WINDOW old.
    while (readings_.size() > 2 && readings_.back().at - readings_[1].at >= WINDOW) readings_.pop_front();
  }
}

CoreLoad CoreSampler::load() {
  CpuReading now = reader_();
  std::chrono::steady_clock::time_point oldest;
  {
    std::lock_guard lock(mutex_);
    oldest = readings_.front().at;
  }
  if (now.at - oldest < MIN_WINDOW) {
    std::this_thread::sleep_until(oldest + MIN_WINDOW);
    now = reader_();
  }
  std::lock_guard lock(mutex_);
  return core_load_between(readings_.front(), now);
}

std::shared_ptr<CoreSampler> shared_core_sampler() {
  static std::mutex mutex;
  static std::weak_ptr<CoreSampler> current;
  std::lock_guard lock(mutex);
  if (std::shared_ptr<CoreSampler> sampler = current.lock()) return sampler;
  auto sampler = std::make_shared<CoreSampler>();
  current = sampler;
  return sampler;
}

}  // namespace brelvo::transcription
