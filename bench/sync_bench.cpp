// Sync figures: a first sync of 10,000 items of the `fake` provider through `run_instance` into
// an encrypted store.db (items per second, peak resident memory of the process), and
// `format_briefs` of 2,000 briefs.
#include "common/files.h"
#include "connectors/fake_connector.h"
#include "store/fernet.h"
#include "store/store.h"
#include "sync/digests.h"
#include "sync/sync_engine.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

namespace brelvo {
namespace {

// The path depends only on the process id, so each iteration gets the same folder, and the removal
// in the destructor is what makes the next sync a first one again. Declare it before the store and
// the engine: locals are destroyed in reverse order, so the folder goes last.
struct BenchDir {
  fs::path path = fs::temp_directory_path() / ("brelvo-sync-bench-" + std::to_string(::getpid()));
  BenchDir() { fs::create_directories(path); }
  ~BenchDir() { fs::remove_all(path); }
};

// Linux gives ru_maxrss in KiB, hence the division. It is a high-water mark for the whole process
// and never falls, so it includes the item list built for the benchmark.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_FirstSync10kFakeItems(benchmark::State& state) {
  const int n = 10000;
  // Built once, outside the timed loop: about 10 MB of bodies from 50 different senders, with
  // timestamps 1 to 10,000.
  json items = json::array();
  for (int k = 0; k < n; ++k)
    items.push_back({{"capability", "email"},
                     {"source_id", "m" + std::to_string(k)},
                     {"ts", k + 1},
                     {"author", "sender" + std::to_string(k % 50) + "@example.com"},
                     {"subject", "Subject line number " + std::to_string(k)},
                     {"body", std::string(1024, 'b')}});
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    std::string key = Fernet::generate_key();
    auto cipher = std::make_shared<ColumnCipher>([key](std::string&) { return std::optional<std::string>(key); });
    auto store = std::shared_ptr<Store>(open_store(dir.path / "store.db", cipher));
    ConnectorInstance instance;
    instance.instance_id = "bench";
    instance.provider = "fake";
    instance.capabilities = {"email"};
    instance.config = json{{"items", items}};
    std::string id = store->upsert_instance(instance).instance_id;
    SyncEngine engine(SyncEngineOptions{.store = store});
    state.ResumeTiming();
    InstanceReport report = engine.run_instance(id);
    state.PauseTiming();
    // ok() is tested first, so at(0), the single "email" capability, is read only from a
    // successful report.
    if (!report.ok() || report.capabilities.at(0).added != n) state.SkipWithError("the sync did not store every item");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
// Rates are taken from wall-clock time, so time spent waiting on the disk or on other threads
// counts in items per second.
BENCHMARK(BM_FirstSync10kFakeItems)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FormatBriefs2000(benchmark::State& state) {
  std::vector<ItemBrief> briefs;
  // Every third brief is a calendar one and only those carry the optional number, 0 to 6. Times
  // start at the value passed to format_briefs and go up a minute per brief.
  for (int k = 0; k < 2000; ++k)
    briefs.push_back(ItemBrief{k % 3 == 0 ? "calendar" : "email", "Sender " + std::to_string(k),
                               "Subject " + std::to_string(k), 1781078400.0 + k * 60, std::string(300, 's'),
                               std::string(200, 'p'), k % 3 == 0 ? std::optional<std::int64_t>(k % 7) : std::nullopt});
  for (auto _ : state) benchmark::DoNotOptimize(format_briefs(briefs, 1781078400.0));
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_FormatBriefs2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelvo

BENCHMARK_MAIN();
