// Task queue figures: one import of 1,000 suggestions (with and without a session, whose
// near-duplicate search compares each suggestion with the session's cards), listing a queue of
// 10,000 tasks, and the merge ratio of two 2,000-character texts.
#include "common/files.h"
#include "common/ids.h"
#include "common/similarity.h"
#include "tasks/queue_store.h"

#include <benchmark/benchmark.h>

#include <random>

namespace brelvo {
namespace {

const char* const kWords[] = {"send",   "the",    "budget", "to",      "finance", "review", "deck",    "before",
                              "friday", "call",   "vendor", "about",   "renewal", "update", "roadmap", "draft",
                              "notes",  "for",    "team",   "meeting", "book",    "room",   "offsite", "berlin",
                              "check",  "travel", "costs",  "licence", "fees",    "design", "tools",   "hardware"};

std::string sentence(std::mt19937& rng, std::size_t min_chars) {
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string out;
  while (out.size() < min_chars) {
    if (!out.empty()) out += ' ';
    out += kWords[pick(rng)];
  }
  return out;
}

json suggestions(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(json{{"task", sentence(rng, 40) + " #" + std::to_string(i)},
                       {"owner", "owner " + std::to_string(i % 7)},
                       {"context", sentence(rng, 80)},
                       {"tags", json::array({"follow-up"})},
                       {"evidence", json::array({sentence(rng, 60)})}});
  return out;
}

fs::path fresh_dir() {
  fs::path dir = fs::temp_directory_path() / ("brelvo-bench-" + random_hex(6));
  fs::create_directories(dir);
  return dir;
}

void BM_ImportThousand(benchmark::State& state) {
  bool with_session = state.range(0) != 0;
  json batch = suggestions(1000, 7);
  fs::path dir = fresh_dir();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir / "out");
    QueueStore store(dir / "out" / "queue.json");
    state.ResumeTiming();
    auto added = store.import_extraction(batch, std::string("recording"),
                                         with_session ? std::optional<std::string>("20240501-100000") : std::nullopt);
    benchmark::DoNotOptimize(added);
  }
  fs::remove_all(dir);
  state.SetLabel(with_session ? "one session" : "no session");
}
BENCHMARK(BM_ImportThousand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ListTenThousand(benchmark::State& state) {
  fs::path dir = fresh_dir();
  QueueStore store(dir / "queue.json");
  store.import_extraction(suggestions(10000, 11), std::string("api"));
  bool serialise = state.range(0) != 0;
  for (auto _ : state) {
    auto tasks = store.all();
    if (serialise) {
      json list = json::array();
      for (const auto& t : tasks) list.push_back(t.to_dict());
      std::string body = dumps(json{{"tasks", list}}, {.indent = -1, .ensure_ascii = false});
      benchmark::DoNotOptimize(body);
    }
    benchmark::DoNotOptimize(tasks);
  }
  fs::remove_all(dir);
  state.SetLabel(serialise ? "all() + JSON answer" : "all()");
}
BENCHMARK(BM_ListTenThousand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MergeRatio2000(benchmark::State& state) {
  std::mt19937 rng(3);
  std::string a = sentence(rng, 2000).substr(0, 2000);
  // The second text shares most of the first, with edits spread through it.
  std::string b = a;
  std::uniform_int_distribution<std::size_t> at(0, b.size() - 10);
  for (int i = 0; i < 40; ++i) b.replace(at(rng), 5, sentence(rng, 5).substr(0, 5));
  std::u32string ua(a.begin(), a.end()), ub(b.begin(), b.end());
  double ratio = 0;
  for (auto _ : state) {
    ratio = similarity_ratio(ua, ub);
    benchmark::DoNotOptimize(ratio);
  }
  state.counters["ratio"] = ratio;
}
BENCHMARK(BM_MergeRatio2000)->Unit(benchmark::kMicrosecond);

void BM_NearDuplicateTest2000(benchmark::State& state) {
  std::mt19937 rng(5);
  Task a, b;
  a.task = sentence(rng, 2000).substr(0, 2000);
  b.task = sentence(rng, 2000).substr(0, 2000);
  a.evidence = {sentence(rng, 100)};
  b.evidence = {sentence(rng, 100)};
  for (auto _ : state) benchmark::DoNotOptimize(is_near_duplicate(a, b));
}
BENCHMARK(BM_NearDuplicateTest2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelvo

BENCHMARK_MAIN();
