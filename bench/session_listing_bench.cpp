// Cost of listing a data folder with many saved sessions: every manifest read on each call, or
// through a warm manifest cache.
#include "sessions/manifest.h"
#include "sessions/session_files.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#include <fstream>

namespace {

// A session id `i` minutes after 2024-01-01 00:00: distinct for any count.
std::string session_id(int i) {
  std::time_t t = 1704067200 + static_cast<std::time_t>(i) * 60;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char id[32];
  std::strftime(id, sizeof id, "%Y%m%d-%H%M%S", &tm);
  return id;
}

// A temporary data folder with `n` sessions of a transcript, two audio blocks and a manifest
// (written plainly: the folder is set up, not measured).
class Folder {
 public:
  explicit Folder(int n) {
    char tmpl[] = "/tmp/brelvo-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // As deep as a user's data folder: resolving a path costs one step per part.
    path_ = root_ / "home" / "user" / ".local" / "share" / "brelvo";
    brelvo::fs::create_directories(path_);
    for (int i = 0; i < n; ++i) {
      std::string id = session_id(i);
      std::ofstream(path_ / ("transcript-" + id + ".txt")) << "[10:00:00] You: hello\n";
      std::ofstream(path_ / ("recording-" + id + "-you.flac")) << std::string(4096, 'x');
      std::ofstream(path_ / ("recording-" + id + "-others.flac")) << std::string(4096, 'x');
      brelvo::json manifest = {{"id", id}, {"label", "Meeting"}, {"summary", {{"text", std::string(800, 's')}}}};
      std::ofstream(brelvo::manifest_path(path_, id)) << brelvo::dumps_pretty(manifest);
      // Written when the session ended, as in a user's library, not a moment before the listing.
      const struct timespec times[2] = {{1704067200 + i * 60L, 0}, {1704067200 + i * 60L, 0}};
      ::utimensat(AT_FDCWD, brelvo::manifest_path(path_, id).c_str(), times, 0);
    }
  }
  ~Folder() { brelvo::fs::remove_all(root_); }
  const brelvo::fs::path& path() const { return path_; }

 private:
  brelvo::fs::path root_;
  brelvo::fs::path path_;
};

void BM_ListSessions(benchmark::State& state) {
  Folder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto sessions = brelvo::list_sessions(folder.path());
    if (sessions.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("sessions missing from the list");
    benchmark::DoNotOptimize(sessions);
  }
}
BENCHMARK(BM_ListSessions)->Arg(50)->Arg(500)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same through a manifest cache, warm: the walk and a status per file, no manifest read.
void BM_ListSessionsCached(benchmark::State& state) {
  Folder folder(static_cast<int>(state.range(0)));
  brelvo::ManifestCache cache;
  brelvo::list_sessions(folder.path(), cache);
  for (auto _ : state) {
    auto sessions = brelvo::list_sessions(folder.path(), cache);
    if (sessions.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("sessions missing from the list");
    benchmark::DoNotOptimize(sessions);
  }
}
BENCHMARK(BM_ListSessionsCached)->Arg(500)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StorageUsage(benchmark::State& state) {
  Folder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(brelvo::storage_usage(folder.path()));
}
BENCHMARK(BM_StorageUsage)->Arg(500)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
