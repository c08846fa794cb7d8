// Cost of listing a data folder with many saved sessions (every manifest is read on each call).
#include "sessions/manifest.h"
#include "sessions/session_files.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>

namespace {

// A temporary data folder with `n` sessions of a transcript, two audio blocks and a manifest.
class Folder {
 public:
  explicit Folder(int n) {
    char tmpl[] = "/tmp/brelvo-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    for (int i = 0; i < n; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "2024%02d%02d-%02d%02d00", 1 + i / 600 % 12, 1 + i / 24 % 25, i % 24, i % 60);
      std::ofstream(path_ / ("transcript-" + std::string(id) + ".txt")) << "[10:00:00] You: hello\n";
      std::ofstream(path_ / ("recording-" + std::string(id) + "-you.flac")) << std::string(4096, 'x');
      std::ofstream(path_ / ("recording-" + std::string(id) + "-others.flac")) << std::string(4096, 'x');
      brelvo::write_manifest(path_, id,
                             {{"id", id}, {"label", "Meeting"}, {"summary", {{"text", std::string(800, 's')}}}});
    }
  }
  ~Folder() { brelvo::fs::remove_all(path_); }
  const brelvo::fs::path& path() const { return path_; }

 private:
  brelvo::fs::path path_;
};

void BM_ListSessions(benchmark::State& state) {
  Folder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(brelvo::list_sessions(folder.path()));
}
BENCHMARK(BM_ListSessions)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_StorageUsage(benchmark::State& state) {
  Folder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(brelvo::storage_usage(folder.path()));
}
BENCHMARK(BM_StorageUsage)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
