// Figures of the desktop program's engine module and bundle export: the time of a start whose
// engine listens at once; the CPU the output pumps spend on 200 MB of engine output (and that no
// line is lost); the time and peak memory of an export with 20 MiB of logs.
#include "lib/bundle_export.h"
#include "lib/engine.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

#include <sys/resource.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

using namespace brelvo;
using namespace brelvo::shell;
using namespace std::chrono_literals;

namespace {

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::size_t count_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  std::size_t n = 0;
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    n += static_cast<std::size_t>(std::count(buf.data(), buf.data() + in.gcount(), '\n'));
  return n;
}

}  // namespace

int main() {
  testing::TempDir tmp;
  const fs::path logs = tmp.path() / "logs", config = tmp.path() / "config", app = tmp.path() / "app";
  fs::create_directories(logs);
  fs::create_directories(config);
  fs::create_directories(app);
  testing::ScopedEnv env({{"HOME", tmp.path().string()},
                          {"BRELVO_LOG_DIR", logs.string()},
                          {"BRELVO_CONFIG", (config / "config.json").string()},
                          {"BRELVO_ENGINE_BIN", FAKE_ENGINE_PROGRAM_BIN},
                          {"FAKE_ENGINE_CONTROL", (tmp.path() / "control.json").string()}});
  EngineContext context;
  context.app_data = app;
  EngineOptions options;
  options.ready_deadline = 600s;  // the flood comes before the engine listens
  EngineModule engine(context, options);

  // A start whose engine listens at once: spawn, first connection, publication.
  testing::write_text(tmp.path() / "control.json", "{}");
  std::vector<double> starts;
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = engine.start();
    auto t1 = std::chrono::steady_clock::now();
    if (!std::holds_alternative<EngineInfo>(r)) {
      std::fprintf(stderr, "start failed: %s\n", std::get<std::string>(r).c_str());
      return 1;
    }
    starts.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    engine.kill();
  }
  std::sort(starts.begin(), starts.end());
  std::printf("start_engine (listening at once): median %.1f ms, max %.1f ms over %zu starts\n",
              starts[starts.size() / 2], starts.back(), starts.size());

  // 200 MB through the pumps before the engine listens.
  const long long flood = 200LL * 1000 * 1000;
  testing::write_text(tmp.path() / "control.json", "{\"flood_bytes\":" + std::to_string(flood) + "}");
  double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  auto r = engine.start();
  if (!std::holds_alternative<EngineInfo>(r)) {
    std::fprintf(stderr, "flood start failed: %s\n", std::get<std::string>(r).c_str());
    return 1;
  }
  const std::size_t expected = static_cast<std::size_t>(flood / 100);
  testing::wait_until([&] { return fs::file_size(logs / "engine.log") >= static_cast<std::uintmax_t>(flood); }, 600s);
  auto t1 = std::chrono::steady_clock::now();
  double cpu = cpu_seconds() - cpu0;
  std::size_t lines = count_lines(logs / "engine.log");
  std::printf("pumps, 200 MB of output: %.2f s wall, %.2f s CPU of this process, %zu of %zu lines in engine.log%s\n",
              std::chrono::duration<double>(t1 - t0).count(), cpu, lines, expected,
              lines == expected ? "" : " (LINES LOST)");
  engine.kill();
  fs::remove(logs / "engine.log");

  // Export with 20 MiB of logs (JSON lines, which pass the redaction).
  std::string line =
      R"({"event":"bench","fields":{"detail":"a line of the diagnostics log"},"level":"info","ts":"2026-01-01T00:00:00.000Z"})"
      "\n";
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += line;
  for (int i = 0; i < 20; ++i) testing::write_text(logs / ("bench-" + std::to_string(i) + ".jsonl"), chunk);
  testing::write_text(config / "config.json", R"({"queue_path":"./out/queue.json"})");
  BundleExportContext ctx{config, logs, logs / "crash", app, {"no-such-secret"}, {}};
  long rss0 = peak_rss_kib();
  auto e0 = std::chrono::steady_clock::now();
  auto written = export_bundle(ctx);
  auto e1 = std::chrono::steady_clock::now();
  if (!std::holds_alternative<fs::path>(written)) {
    std::fprintf(stderr, "export failed: %s\n", std::get<std::string>(written).c_str());
    return 1;
  }
  std::printf("export of 20 MiB of logs: %.2f s, peak resident %ld MiB (before: %ld MiB), bundle %.1f MiB\n",
              std::chrono::duration<double>(e1 - e0).count(), peak_rss_kib() / 1024, rss0 / 1024,
              static_cast<double>(fs::file_size(std::get<fs::path>(written))) / (1 << 20));
  return 0;
}
