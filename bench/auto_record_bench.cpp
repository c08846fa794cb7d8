// One calendar auto-record tick over 100 calendar items with 50 KB bodies: the store listing, the
// join-link scan of the bodies that may matter and the decision (every linked meeting has already
// fired, so nothing starts); and the scan of one body alone. Either every item starts inside the
// tick's window, or they are a quarter of an hour apart, as in a busy day, with one inside it.
#include "common/files.h"
#include "services/auto_record.h"
#include "store/store.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <random>

namespace brelvo {
namespace {

constexpr double NOW = 1'800'000'000.0;

std::string words(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string out;
  while (out.size() < n) {
    for (int i = 0; i < 7; ++i) out += static_cast<char>(letter(rng));
    out += ' ';
  }
  out.resize(n);
  return out;
}

struct Calendar {
  explicit Calendar(bool encrypted = true, bool spread = false);
  fs::path dir = fs::temp_directory_path() / ("brelvo-auto-record-bench-" + std::to_string(::getpid()));
  std::unique_ptr<Store> store;
  std::set<std::string> fired;
  std::unique_ptr<DiagLog> diag;
  std::unique_ptr<AuditLog> audit;
  void fill(bool encrypted, bool spread) {
    fs::create_directories(dir);
    const std::string key = Fernet::generate_key();
    auto cipher = encrypted
                      ? std::make_shared<ColumnCipher>([key](std::string&) { return std::optional<std::string>(key); })
                      : std::make_shared<ColumnCipher>(KeyProvider{}, true);
    store = std::make_unique<Store>(dir / "store.db", cipher);
    diag = std::make_unique<DiagLog>(dir / "logs");
    audit = std::make_unique<AuditLog>(dir / "audit.log");
    for (int i = 0; i < 100; ++i) {
      Item it;
      it.instance_id = "bench";
      it.provider = "graph";
      it.capability = "calendar";
      it.source_id = "event-" + std::to_string(i);
      it.ts = spread ? NOW - 1800 + i * 900 : NOW - 60 + i;
      it.subject = "Meeting " + std::to_string(i);
      // Half carry a join link at the very end of the body, the others none.
      it.body = words(50 * 1024, static_cast<std::uint32_t>(i)) +
                (i % 2 ? std::string(" https://teams.microsoft.com/l/meetup-join/19%3a/0") : std::string());
      const std::string id = store->upsert_item(it).item_id;
      if (i % 2) fired.insert(id);
    }
  }
  ~Calendar();
};

Calendar::Calendar(bool encrypted, bool spread) {
  fill(encrypted, spread);
}
Calendar::~Calendar() {
  store.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// First argument 1: bodies encrypted as in a real store; 0: a plaintext store, for the share of
// the decryption. Second argument 0: every item inside the window; 1: a quarter of an hour apart.
void BM_AutoRecordTick100Items50KB(benchmark::State& state) {
  Calendar calendar(state.range(0) != 0, state.range(1) != 0);
  AppConfig config;
  config.auto_record_calendar = true;
  int starts = 0;
  AutoRecorder recorder{.status =
                            [] {
                              return json{{"state", "idle"}};
                            },
                        .start =
                            [&](const recording::RecordingOptions&) {
                              ++starts;
                              return json{{"state", "starting"}};
                            }};
  for (auto _ : state) {
    maybe_auto_record(NOW, config, *calendar.store, recorder, calendar.fired, {*calendar.diag, *calendar.audit});
  }
  if (starts != 0) state.SkipWithError("a tick started a recording");
}
BENCHMARK(BM_AutoRecordTick100Items50KB)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond);

// The join-link scan of one 50 KB body without a link.
void BM_ScanOnly(benchmark::State& state) {
  const std::string body = words(50 * 1024, 1);
  for (auto _ : state) benchmark::DoNotOptimize(detect_meeting_link(body));
}
BENCHMARK(BM_ScanOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelvo

BENCHMARK_MAIN();
