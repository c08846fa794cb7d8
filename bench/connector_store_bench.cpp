// Connector store figures: 10,000 items (2 KiB subject and body, both encrypted) upserted one by
// one, listing them all, summaries for 2,000 item ids, and Fernet encryption and decryption per KiB.
#include "common/files.h"
#include "store/store.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <random>

namespace brelvo {
namespace {

std::string text_of(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string out(n, ' ');
  for (auto& c : out) c = static_cast<char>(letter(rng));
  return out;
}

std::shared_ptr<ColumnCipher> fixed_cipher() {
  std::string key = Fernet::generate_key();
  return std::make_shared<ColumnCipher>([key](std::string&) { return std::optional<std::string>(key); });
}

struct BenchDir {
  fs::path path = fs::temp_directory_path() / ("brelvo-store-bench-" + std::to_string(::getpid()));
  BenchDir() { fs::create_directories(path); }
  ~BenchDir() { fs::remove_all(path); }
};

Item item_at(int i, const std::string& subject, const std::string& body) {
  Item it;
  it.instance_id = "bench";
  it.provider = "graph";
  it.capability = "mail";
  it.source_id = "src-" + std::to_string(i);
  it.ts = i;
  it.subject = subject;
  it.body = body;
  return it;
}

void BM_Upsert10kItems(benchmark::State& state) {
  const std::string subject = text_of(2048, 1), body = text_of(2048, 2);
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    Store store(dir.path / "store.db", fixed_cipher());
    state.ResumeTiming();
    for (int i = 0; i < 10000; ++i) store.upsert_item(item_at(i, subject, body));
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Upsert10kItems)->Unit(benchmark::kMillisecond)->Iterations(1);

struct Filled {
  BenchDir dir;
  std::unique_ptr<Store> store;
  std::vector<std::string> ids;
  Filled() {
    store = std::make_unique<Store>(dir.path / "store.db", fixed_cipher());
    const std::string subject = text_of(2048, 1), body = text_of(2048, 2);
    for (int i = 0; i < 10000; ++i) ids.push_back(store->upsert_item(item_at(i, subject, body)).item_id);
    for (int i = 0; i < 2000; i += 2) {
      Summary s;
      s.item_id = ids[static_cast<size_t>(i)];
      s.body = text_of(512, static_cast<std::uint32_t>(i));
      store->add_summary(s);
    }
  }
};

Filled& filled() {
  static Filled f;
  return f;
}

void BM_List10kItems(benchmark::State& state) {
  Store& store = *filled().store;
  for (auto _ : state) benchmark::DoNotOptimize(store.list_items());
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_List10kItems)->Unit(benchmark::kMillisecond);

void BM_SummariesFor2000Items(benchmark::State& state) {
  Filled& f = filled();
  std::vector<std::string> ids(f.ids.begin(), f.ids.begin() + 2000);
  for (auto _ : state) benchmark::DoNotOptimize(f.store->summaries_for_items(ids));
}
BENCHMARK(BM_SummariesFor2000Items)->Unit(benchmark::kMillisecond);

void BM_FernetEncryptKiB(benchmark::State& state) {
  Fernet f(Fernet::generate_key());
  const std::string kib = text_of(1024, 3);
  for (auto _ : state) benchmark::DoNotOptimize(f.encrypt(kib));
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_FernetEncryptKiB);

void BM_FernetDecryptKiB(benchmark::State& state) {
  Fernet f(Fernet::generate_key());
  const std::string token = f.encrypt(text_of(1024, 3));
  for (auto _ : state) benchmark::DoNotOptimize(f.decrypt(token));
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_FernetDecryptKiB);

}  // namespace
}  // namespace brelvo

BENCHMARK_MAIN();
