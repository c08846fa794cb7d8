// DELETE /tasks/{id} on the real backend with no removed ids on record and with 100,000: the
// median time of one request and the bytes the backend writes for it (`wchar` of
// /proc/{pid}/io: files, the log line and the answer). Prints the figures; asserts nothing.
// Usage: bench_task_delete [backend program] (default: the one this build made).
#include "common/ids.h"
#include "support/test_support.h"
#include "tasks/queue_store.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace brelvo;
using brelvo::testing::BackendProcess;
using brelvo::testing::TempDir;

namespace {

long long written_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("wchar:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : "";
  const int tasks = 200;
  for (std::size_t removed : {std::size_t{0}, std::size_t{100000}}) {
    TempDir data;
    const fs::path queue = data / "out" / "queue.json";
    {
      // Tasks of a recording (an api task would not be recorded), without a session so that none
      // merges with another.
      QueueStore store(queue);
      json batch = json::array();
      for (int i = 0; i < tasks; ++i)
        batch.push_back(json{{"task", "follow up on item " + std::to_string(i)}, {"owner", "ann"}});
      store.import_extraction(batch, std::string("recording"));
    }
    if (removed) {
      json ids = json::array();
      for (std::size_t i = 0; i < removed; ++i) ids.push_back(random_hex(8));
      write_file_atomic(queue.parent_path() / "queue-removed.json", dumps_pretty(ids), {.owner_only = true});
    }
    BackendProcess backend(
        BackendProcess::Options{.config_json = dumps_compact(json{{"queue_path", queue.string()}}), .binary = binary});
    std::vector<std::string> ids;
    json listed = backend.get("/tasks").json_body();
    for (const auto& t : listed["tasks"]) ids.push_back(t["id"]);
    std::vector<double> ms, bytes;
    for (const auto& id : ids) {
      long long before = written_bytes(backend.process().pid());
      auto t0 = std::chrono::steady_clock::now();
      auto r = backend.request("DELETE", "/tasks/" + id);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      bytes.push_back(static_cast<double>(written_bytes(backend.process().pid()) - before));
      if (r.status != 200) std::fprintf(stderr, "DELETE answered %d: %s\n", r.status, r.body.c_str());
    }
    std::printf(
        "DELETE /tasks/{id}, %zu removed ids on record, queue of %d down to 0: median %.2f ms, median %.0f "
        "bytes written (%zu requests)\n",
        removed, tasks, median(ms), median(bytes), ms.size());
    backend.stop();
  }
  return 0;
}
