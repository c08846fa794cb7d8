// Where GET /sessions spends its time on a library of 10,000 sessions with summaries and Ask
// threads (or, --light, the small manifests of sessions without them): the whole request on the
// real backend (first and warm, and the first after a start on the library: at once, and once
// the backend has read it), and the same steps in this process on the same folder: the listing
// (fresh and through a warm manifest cache), the storage walk, building the answer and writing
// its text; and how much of the answer the summary and Ask texts are. --answer FILE keeps the
// first answer, to compare two builds' answers byte for byte.
//   bench_sessions_route [--sessions N] [--rounds N] [--backend PROGRAM] [--light] [--answer FILE]
#include "bench_timing.h"
#include "sessions/session_files.h"
#include "sessions/session_index.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace brelvo;
using bench::Clock;
using bench::ms_since;

std::string words(std::size_t n, unsigned seed) {
  std::string out;
  while (out.size() < n) {
    seed = seed * 1103515245u + 12345u;
    out += "word" + std::to_string(seed % 1000) + " ";
  }
  out.resize(n);
  return out;
}

// `n` sessions of a transcript, two audio blocks and a manifest with a label, a summary and a
// two-question Ask thread, each written when its meeting ended.
void seed(const fs::path& data, int n, bool light) {
  fs::create_directories(data);
  for (int i = 0; i < n; ++i) {
    const std::time_t start = 1704067200 + static_cast<std::time_t>(i) * 3600;
    std::tm tm{};
    ::gmtime_r(&start, &tm);
    char id[32];
    std::strftime(id, sizeof id, "%Y%m%d-%H%M%S", &tm);
    std::ofstream(data / ("transcript-" + std::string(id) + ".txt")) << words(20000, i);
    std::ofstream(data / ("recording-" + std::string(id) + "-you.flac")) << std::string(4096, 'x');
    std::ofstream(data / ("recording-" + std::string(id) + "-others.flac")) << std::string(4096, 'x');
    json ask = json::array();
    for (int q = 0; q < 2; ++q)
      ask.push_back({{"question", "What did we decide about item " + std::to_string(q) + "?"},
                     {"answer", words(600, i * 7 + q)},
                     {"scope", "session"},
                     {"created_at", "2024-01-01T10:00:00.000Z"}});
    json manifest = {{"id", id},
                     {"label", "Meeting " + std::to_string(i)},
                     {"summary", {{"text", words(1500, i)}, {"meeting", "Weekly planning"}}},
                     {"ask", std::move(ask)}};
    if (light)
      manifest = {{"id", id},
                  {"duration_seconds", 1800},
                  {"turns", {{"total", 40 + i % 50}, {"by_speaker", {{"You", 20}, {"Others", 20 + i % 50}}}}},
                  {"words_total", 4000}};
    const fs::path path = data / ("session-" + std::string(id) + ".json");
    std::ofstream(path) << dumps_pretty(manifest);
    const struct timespec times[2] = {{start + 3600, 0}, {start + 3600, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

// The route's answer built from a listing, as the route builds it (sessions here all carry labels).
// Taken by value: the route builds from its own listing.
std::string answer_text(std::vector<SessionEntry> sessions, const StorageUsage& usage) {
  json list = json::array();
  for (auto& s : sessions) {
    json label = s.meta ? s.meta->value("label", json(nullptr)) : json(nullptr);
    json entry = std::move(s).to_json();
    entry["label"] = std::move(label);
    entry["meeting"] = nullptr;
    list.push_back(std::move(entry));
  }
  return dumps(json{{"sessions", std::move(list)}, {"storage", usage.to_json()}},
               {.indent = -1, .ensure_ascii = false});
}

// Keeps the compiler from dropping a result that is only measured.
template <typename T>
void benchmark_keep(const T& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

// The median of `fn`'s own figure when it gives one, else of its whole time.
template <typename Fn>
double median_ms(int rounds, Fn&& fn) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    if constexpr (std::is_same_v<decltype(fn()), double>) {
      times.push_back(fn());
    } else {
      fn();
      times.push_back(ms_since(t));
    }
  }
  return bench::percentile(times, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 10000, rounds = 7;
  bool light = false;
  std::string answer_file;
  testing::BackendProcess::Options options;
  for (int i = 1; i < argc; ++i) {
    const bool valued = i + 1 < argc;
    if (std::strcmp(argv[i], "--light") == 0) light = true;
    if (!valued) continue;
    if (std::strcmp(argv[i], "--sessions") == 0) sessions = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--backend") == 0) options.binary = argv[i + 1];  // another build, to compare
    if (std::strcmp(argv[i], "--answer") == 0) answer_file = argv[i + 1];
  }
  testing::BackendProcess backend(options);
  const fs::path data = backend.data_dir();
  seed(data, sessions, light);

  auto t = Clock::now();
  testing::HttpResult first = backend.get("/sessions");
  const double first_ms = ms_since(t);
  if (first.status != 200) {
    std::fprintf(stderr, "GET /sessions: %d\n", first.status);
    return 1;
  }
  const double warm_ms = median_ms(rounds, [&] {
    if (backend.get("/sessions").status != 200) std::exit(1);
  });

  // A start on the library, as a user's day begins: the first opening as soon as the backend
  // answers (waiting for its reading of the library when that is not done yet), then, after
  // another start, once it has logged that reading (this build's index, or an older build's
  // warmed manifest cache).
  auto restart = [&] {
    backend.stop();
    backend.start_again();
  };
  restart();
  t = Clock::now();
  testing::HttpResult at_start = backend.get("/sessions");
  const double at_start_ms = ms_since(t);
  auto read_lines = [&] {
    std::size_t n = 0;
    for (const json& line : backend.diagnostics_lines()) {
      const std::string event = line.value("event", "");
      n += event == "session_index_scanned" || event == "session_listing_warmed";
    }
    return n;
  };
  const std::size_t reads_before = read_lines();
  restart();
  const auto started = Clock::now();
  testing::wait_until([&] { return read_lines() > reads_before; }, std::chrono::minutes(5));
  const double read_ms = ms_since(started);
  t = Clock::now();
  testing::HttpResult after_read = backend.get("/sessions");
  const double after_read_ms = ms_since(t);
  if (at_start.body != first.body || after_read.body != first.body) {
    std::fprintf(stderr, "GET /sessions after a start answered differently\n");
    return 1;
  }
  if (!answer_file.empty()) std::ofstream(answer_file, std::ios::binary) << first.body;

  // The backend's resident size with the library listed (its manifests held when cached).
  double backend_rss_mb = 0;
  {
    std::istringstream status(testing::read_text("/proc/" + std::to_string(backend.process().pid()) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) backend_rss_mb = std::atof(line.c_str() + 6) / 1024.0;
  }

  std::vector<SessionEntry> listed;
  const double fresh_ms = median_ms(rounds, [&] { listed = list_sessions(data); });
  ManifestCache cache;
  list_sessions(data, cache);
  const double cached_ms = median_ms(rounds, [&] { listed = list_sessions(data, cache); });
  SessionIndex index;
  index.start(data);
  index.list(data);  // waits for its scan
  const double index_ms = median_ms(rounds, [&] { benchmark_keep(index.list(data)); });
  StorageUsage usage;
  const double storage_ms = median_ms(rounds, [&] { usage = storage_usage(data); });
  std::string text;
  const double build_ms = median_ms(rounds, [&] {
    std::vector<SessionEntry> own = listed;  // a fresh listing's place; its copy is not the route's cost
    auto t = Clock::now();
    text = answer_text(std::move(own), usage);
    return ms_since(t);
  });

  // The answer without the summary and Ask texts, for their share of it.
  for (auto& s : listed)
    if (s.meta) {
      s.meta->erase("summary");
      s.meta->erase("ask");
    }
  const std::size_t without = answer_text(listed, usage).size();

  std::printf("sessions                         %d (load %s)\n", sessions,
              testing::read_text("/proc/loadavg").substr(0, 14).c_str());
  std::printf("GET /sessions, first             %8.1f ms\n", first_ms);
  std::printf("GET /sessions, warm (median)     %8.1f ms\n", warm_ms);
  std::printf("GET /sessions, at once on start  %8.1f ms\n", at_start_ms);
  std::printf("GET /sessions, once library read %8.1f ms (read %.0f ms after the start)\n", after_read_ms, read_ms);
  std::printf("  listing, every manifest read   %8.1f ms\n", fresh_ms);
  std::printf("  listing, warm manifest cache   %8.1f ms\n", cached_ms);
  std::printf("  storage walk                   %8.1f ms\n", storage_ms);
  std::printf("  listing from the index         %8.1f ms\n", index_ms);
  std::printf("  answer built and written       %8.1f ms (from walked entries)\n", build_ms);

  std::printf("backend resident after listing   %8.1f MB\n", backend_rss_mb);
  std::printf("answer                           %8.2f MB (%zu bytes; in-process text %zu)\n",
              static_cast<double>(first.body.size()) / 1e6, first.body.size(), text.size());
  std::printf("  summary and Ask texts          %8.1f %%\n",
              100.0 * static_cast<double>(text.size() - without) / static_cast<double>(text.size()));
  return 0;
}
