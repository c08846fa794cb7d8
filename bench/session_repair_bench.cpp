// The start-up repair of a 60-minute two-track session whose recording process was killed
// (blocks without a length, no manifest), in the real backend: the time from the start to the
// repaired manifest, the growth of the backend's resident high-water mark over an idle backend,
// and how long /health takes to answer while the repair runs. Run it under `taskset -c 0,1`
// for the two-core figure.
#include "audio/block_recorder.h"
#include "sessions/session_repair.h"
#include "support/test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace brelvo {
namespace {

constexpr int kRate = 16000;
const std::string kId = "20240601-090000";

// A block as a killed recorder leaves it: written through the recorder's FLAC writer by a child
// that exits without closing it. Speech-like audio: a wandering tone under low noise.
pid_t write_killed_block(const fs::path& path, double seconds, int seed) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  auto* writer = audio::open_flac_writer(path, kRate).release();
  writer->set_first_sample_time(1717225200.0);
  std::vector<std::int16_t> chunk(kRate);
  std::uint32_t noise = 12345u + static_cast<std::uint32_t>(seed);
  const auto total = static_cast<std::int64_t>(seconds * kRate);
  for (std::int64_t done = 0; done < total;) {
    const std::int64_t n = std::min<std::int64_t>(kRate, total - done);
    for (std::int64_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(done + i) / kRate;
      noise = noise * 1664525u + 1013904223u;
      const double tone =
          3000.0 * std::sin(2 * M_PI * (180.0 + 40.0 * std::sin(t * 0.7)) * t) * (0.5 + 0.5 * std::sin(t * 3));
      chunk[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(tone + static_cast<int>(noise >> 24) - 128);
    }
    writer->write(chunk.data(), static_cast<std::size_t>(n));
    done += n;
  }
  ::_exit(0);
}

long status_kb(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return -1;
}

int run() {
  testing::BackendProcess backend;
  const long idle_kb = status_kb(backend.process().pid(), "VmRSS:");
  const fs::path data = backend.data_dir();
  fs::create_directories(data);
  std::vector<pid_t> writers;
  int seed = 0;
  for (const std::string track : {"you", "others"})
    writers.push_back(write_killed_block(data / ("recording-" + kId + "-" + track + ".flac"), 60 * 60, ++seed));
  for (pid_t p : writers) ::waitpid(p, nullptr, 0);
  testing::write_text(data / ("transcript-" + kId + ".txt"), "[09:00:01] You: Hello.\n[09:59:58] Others: Bye.\n");
  mark_live_session(data, kId);
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().extension() == ".flac") bytes += e.file_size();

  const auto start = std::chrono::steady_clock::now();
  backend.kill_and_restart();
  const int pid = backend.process().pid();
  double worst_health_ms = 0;
  int health_calls = 0;
  bool repaired = false;
  while (!repaired && std::chrono::steady_clock::now() - start < std::chrono::minutes(5)) {
    const auto asked = std::chrono::steady_clock::now();
    const int status = backend.get("/health").status;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    if (status != 200) throw std::runtime_error("/health answered " + std::to_string(status));
    worst_health_ms = std::max(worst_health_ms, ms);
    ++health_calls;
    const std::optional<std::string> manifest = read_file(data / ("session-" + kId + ".json"));
    repaired = manifest && manifest->find("recovered_at") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!repaired) throw std::runtime_error("no repaired manifest within 5 minutes");
  const long peak_kb = status_kb(pid, "VmHWM:");
  std::printf("repair of a 60-minute two-track session (%.1f MB of FLAC)\n", static_cast<double>(bytes) / 1048576.0);
  std::printf("  start to repaired manifest   %7.2f s   (aim < 10 s on 2 cores)\n", seconds);
  std::printf("  resident peak over idle      %7.1f MB  (aim < 64 MB)\n", (peak_kb - idle_kb) / 1024.0);
  std::printf("  slowest /health of %d        %7.1f ms\n", health_calls, worst_health_ms);
  backend.stop();
  return 0;
}

}  // namespace
}  // namespace brelvo

int main() {
  try {
    return brelvo::run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
}
