// GET /metrics with 500 saved sessions and a 2,000-file model cache, and POST /diagnostics/export
// with 20 MiB of logs and a 10 MiB audit trail, against the real backend. Prints the figures;
// asserts nothing.
#include "common/clock.h"
#include "support/test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace std::chrono;
using brelvo::json;
using brelvo::testing::BackendProcess;
using brelvo::testing::TempDir;
using brelvo::testing::write_text;
namespace fs = std::filesystem;

namespace {

// `bytes` of JSON lines of the diagnostics-log shape.
std::string log_lines(std::size_t bytes, const std::string& day) {
  std::string out;
  // The size is checked before each line is added, so the text ends on a whole line and overshoots
  // `bytes` by less than one line. The 4096 bytes the callers subtract absorb that: a log file
  // asked for at 2 MiB less 4096 stays under 2 MiB.
  for (int i = 0; out.size() < bytes; ++i)
    out += "{\"ts\": \"" + day +
           "T10:00:00.000Z\", \"level\": \"info\", \"source\": \"service\", \"event\": "
           "\"request_done\", \"fields\": {\"path\": \"/tasks\", \"n\": " +
           std::to_string(i) + "}}\n";
  return out;
}

// Takes its own copy, so sorting leaves the caller's run order alone. `ms` must hold at least one
// value.
void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  // Indexes round down: 30 runs read positions 15 and 27 of the sorted times, 5 runs read 2 and 4,
  // so with 5 the p90 is the maximum.
  std::printf("%s: median %.1f ms, p90 %.1f ms, max %.1f ms (%zu runs)\n", what, ms[ms.size() / 2],
              ms[ms.size() * 9 / 10], ms.back(), ms.size());
}

}  // namespace

int main() {
  TempDir tmp;
  fs::path data = tmp / "data";
  for (int s = 0; s < 500; ++s) {
    char id[32];
    std::snprintf(id, sizeof id, "20260101-%06d", s);
    for (const char* suffix : {".txt", ".json", "-mic-001.flac", "-system-001.flac"})
      write_text(data / (std::string(id) + suffix), std::string(1024, 'x'));
  }
  fs::path hub = tmp / "hf" / "hub";
  // Each round adds a blob and a link to it, so 1,000 rounds make the 2,000 entries, split evenly
  // between the two repositories by odd and even `f`.
  for (int f = 0; f < 1000; ++f) {
    fs::path repo = hub / (f % 2 ? "models--ggerganov--whisper.cpp" : "models--mlx-community--parakeet-tdt-0.6b-v3");
    std::string blob = "b" + std::to_string(f);
    write_text(repo / "blobs" / blob, std::string(512, 'x'));
    fs::create_directories(repo / "snapshots" / "c1");
    // A relative target resolves from the link's own directory, so two steps up from snapshots/c1
    // reach the repository that holds blobs.
    fs::create_symlink("../../blobs/" + blob, repo / "snapshots" / "c1" / ("file" + std::to_string(f)));
  }

  fs::path logs = tmp / "logs";
  auto now = system_clock::now();
  // Ten consecutive UTC days back from today give ten distinct names, about 2 MiB each.
  for (int d = 0; d < 10; ++d) {
    std::string day = brelvo::utc_date(now - hours(24) * d);
    write_text(logs / ("diagnostics-" + day + ".jsonl"), log_lines((2u << 20) - 4096, day));
  }
  write_text(data / "audit.log", log_lines((10u << 20) - 4096, "2026-01-01"));

  BackendProcess backend(
      {.env = {{"HF_HOME", (tmp / "hf").string()}, {"HOME", tmp.path().string()}, {"BRELVO_LOG_DIR", logs.string()}},
       .config_json = brelvo::dumps_pretty(json{{"queue_path", (data / "queue.json").string()}})});

  std::vector<double> metrics_ms;
  for (int i = 0; i < 30; ++i) {
    auto t0 = steady_clock::now();
    auto r = backend.get("/metrics");
    // The time is taken before the status check, so printing a failure is not measured, though a
    // failed request still counts among the figures.
    metrics_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (r.status != 200) std::fprintf(stderr, "metrics failed: %d\n", r.status);
  }
  report("GET /metrics, 500 sessions, 2000-file model cache", metrics_ms);

  std::vector<double> export_ms;
  for (int i = 0; i < 5; ++i) {
    auto t0 = steady_clock::now();
    auto r = backend.request("POST", "/diagnostics/export");
    export_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (r.status != 200) std::fprintf(stderr, "export failed: %d %s\n", r.status, r.body.c_str());
  }
  report("POST /diagnostics/export, 20 MiB of logs, 10 MiB audit trail", export_ms);
  backend.stop();
  return 0;
}
