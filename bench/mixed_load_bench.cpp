// Reads while tasks are written: clients on the real backend, most of them cycling through
// GET /tasks, /health, GET /sessions and /health, the rest editing tasks (PATCH, one queue
// write each), for a while; then the same against a bare server that answers each route with
// the same bytes from the backend's own transport and does nothing else. Prints p50/p99 per route
// and the requests answered per second for every backend given and for the bare server, side by
// side. Then the health check while the metrics walk a data folder of many files: a few clients
// asking for /metrics without pause, others for /health.
//   bench_mixed_load [--seconds N] [--clients N] [--writers N] [--tasks N] [--sessions N]
//                    [--interval-ms N] [--metrics-files N] [--metrics-clients N]
//                    [--backend NAME=PROGRAM]...   (default: the backend of this build)
#include "bench_tasks.h"
#include "bench_timing.h"
#include "server/http_server.h"
#include "support/test_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brelvo;
using bench::Clock;
using bench::ms_since;

struct Args {
  double seconds = 60;
  int clients = 64;
  int writers = -1;  // default: one client in eight
  int tasks = 1000;
  int sessions = 50;
  int interval_ms = 100;  // each client's pause after an answer, as a polling screen would
  int metrics_files = 40000;
  int metrics_clients = 6;
  std::vector<std::pair<std::string, std::string>> backends;  // name, program ("" = this build's)
};

enum Kind { kTasks, kHealth, kSessions, kWrite, kKinds };
constexpr const char* kNames[kKinds] = {"GET /tasks", "/health", "GET /sessions", "PATCH /tasks/{id}"};

// `n` finished sessions of a short transcript and a labelled manifest.
void seed_sessions(const fs::path& data, int n) {
  fs::create_directories(data);
  for (int i = 0; i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20240101-%02d%02d00", 8 + i / 60, i % 60);
    std::ofstream(data / ("transcript-" + std::string(id) + ".txt"))
        << "[10:00:00] You: item " << i << " is on the agenda for today\n";
    std::ofstream(data / ("session-" + std::string(id) + ".json"))
        << dumps_pretty(json{{"id", id}, {"label", "Meeting " + std::to_string(i)}});
  }
}

// One request; returns its status (0 when it failed).
using Send = std::function<int(const std::string& method, const std::string& path, const std::string& body)>;

struct Figures {
  std::vector<double> ms[kKinds];
  int errors = 0;
  double seconds = 0;  // how long the load ran
};

// The health check beside metrics requests that walk the data folder.
struct MetricsFigures {
  std::vector<double> health_ms, metrics_ms;
  int errors = 0;
};

// `n` small files in a folder of the data folder: what the metrics add up on every call.
void seed_files(const fs::path& data, int n) {
  const fs::path folder = data / "kept-files";
  fs::create_directories(folder);
  for (int i = 0; i < n; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".bin")) << "x";
}

Figures run_load(const Args& args, const std::vector<std::string>& ids, const Send& send) {
  int writers = args.writers >= 0 ? args.writers : args.clients / 8;
  std::vector<Figures> per(static_cast<std::size_t>(args.clients));
  std::vector<std::thread> threads;
  auto until = Clock::now() + std::chrono::duration<double>(args.seconds);
  for (int c = 0; c < args.clients; ++c)
    threads.emplace_back([&, c] {
      static constexpr Kind kCycle[] = {kTasks, kHealth, kSessions, kHealth};
      Figures& f = per[static_cast<std::size_t>(c)];
      bool writer = c < writers;
      for (std::size_t n = static_cast<std::size_t>(c); Clock::now() < until; ++n) {
        Kind kind = writer ? kWrite : kCycle[n % 4];
        auto t0 = Clock::now();
        int status = 0;
        if (kind == kWrite) {
          const std::string& id = ids[(n * 7919) % ids.size()];
          status = send("PATCH", "/tasks/" + id, dumps_compact(json{{"owner", "Owner " + std::to_string(n)}}));
        } else {
          status = send("GET", kind == kTasks ? "/tasks" : kind == kHealth ? "/health" : "/sessions", "");
        }
        double ms = ms_since(t0);
        if (status == 200)
          f.ms[kind].push_back(ms);
        else
          ++f.errors;
        std::this_thread::sleep_for(std::chrono::milliseconds(args.interval_ms));
      }
    });
  const auto started = until - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(args.seconds));
  for (auto& t : threads) t.join();
  Figures all;
  all.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (auto& f : per) {
    for (int k = 0; k < kKinds; ++k) all.ms[k].insert(all.ms[k].end(), f.ms[k].begin(), f.ms[k].end());
    all.errors += f.errors;
  }
  return all;
}

struct Row {
  std::string name;
  Figures figures;
  MetricsFigures metrics;
};

// `metrics_clients` clients asking for /metrics without pause and four asking for /health with
// the usual pause, for half the load's time.
MetricsFigures run_metrics_load(const Args& args, const Send& send) {
  const int health_clients = 4;
  std::vector<MetricsFigures> per(static_cast<std::size_t>(args.metrics_clients + health_clients));
  std::vector<std::thread> threads;
  auto until = Clock::now() + std::chrono::duration<double>(args.seconds / 2);
  for (int c = 0; c < args.metrics_clients + health_clients; ++c)
    threads.emplace_back([&, c] {
      MetricsFigures& f = per[static_cast<std::size_t>(c)];
      const bool metrics = c < args.metrics_clients;
      while (Clock::now() < until) {
        auto t0 = Clock::now();
        int status = send("GET", metrics ? "/metrics" : "/health", "");
        (metrics ? f.metrics_ms : f.health_ms).push_back(ms_since(t0));
        f.errors += status != 200;
        if (!metrics) std::this_thread::sleep_for(std::chrono::milliseconds(args.interval_ms));
      }
    });
  for (auto& t : threads) t.join();
  MetricsFigures all;
  for (auto& f : per) {
    all.health_ms.insert(all.health_ms.end(), f.health_ms.begin(), f.health_ms.end());
    all.metrics_ms.insert(all.metrics_ms.end(), f.metrics_ms.begin(), f.metrics_ms.end());
    all.errors += f.errors;
  }
  return all;
}

void print(const Args& args, const std::vector<Row>& rows) {
  int writers = args.writers >= 0 ? args.writers : args.clients / 8;
  std::printf(
      "\n%d clients (%d editing tasks, the others reading), %d ms pause after each answer, %.0f s, %d tasks, "
      "%d sessions\n",
      args.clients, writers, args.interval_ms, args.seconds, args.tasks, args.sessions);
  std::printf("%-12s", "");
  for (int k = 0; k < kKinds; ++k) std::printf(" | %-26s", kNames[k]);
  std::printf(" | errors | requests/s\n%-12s", "");
  for (int k = 0; k < kKinds; ++k) std::printf(" | %8s %8s %8s", "count", "p50 ms", "p99 ms");
  std::printf(" |        |\n");
  for (const auto& row : rows) {
    std::printf("%-12s", row.name.c_str());
    std::size_t answered = 0;
    for (int k = 0; k < kKinds; ++k) {
      const auto& v = row.figures.ms[k];
      answered += v.size();
      std::printf(" | %8zu %8.2f %8.2f", v.size(), bench::percentile(v, 0.5), bench::percentile(v, 0.99));
    }
    std::printf(" | %6d | %10.1f\n", row.figures.errors,
                row.figures.seconds > 0 ? static_cast<double>(answered) / row.figures.seconds : 0.0);
  }
  std::printf("\n/health beside %d clients asking for /metrics without pause, %d files in the data folder\n",
              args.metrics_clients, args.metrics_files);
  std::printf("%-12s | %8s %8s %8s | %8s %8s %8s | errors\n", "", "/health", "p50 ms", "p99 ms", "/metrics", "p50 ms",
              "p99 ms");
  for (const auto& row : rows) {
    const auto& h = row.metrics.health_ms;
    const auto& m = row.metrics.metrics_ms;
    std::printf("%-12s | %8zu %8.2f %8.2f | %8zu %8.1f %8.1f | %d\n", row.name.c_str(), h.size(),
                bench::percentile(h, 0.5), bench::percentile(h, 0.99), m.size(), bench::percentile(m, 0.5),
                bench::percentile(m, 0.99), row.metrics.errors);
  }
  std::fflush(stdout);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--seconds") a.seconds = std::atof(value.c_str());
    if (name == "--clients") a.clients = std::atoi(value.c_str());
    if (name == "--writers") a.writers = std::atoi(value.c_str());
    if (name == "--tasks") a.tasks = std::max(1, std::atoi(value.c_str()));
    if (name == "--sessions") a.sessions = std::atoi(value.c_str());
    if (name == "--interval-ms") a.interval_ms = std::atoi(value.c_str());
    if (name == "--metrics-files") a.metrics_files = std::atoi(value.c_str());
    if (name == "--metrics-clients") a.metrics_clients = std::atoi(value.c_str());
    if (name == "--backend") {
      auto eq = value.find('=');
      if (eq == std::string::npos)
        a.backends.emplace_back(value, value);
      else
        a.backends.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    }
  }
  if (a.backends.empty()) a.backends.emplace_back("backend", "");
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parse(argc, argv);
  std::vector<Row> rows;
  std::string bodies[kKinds + 1];  // and the metrics
  for (const auto& [name, program] : args.backends) {
    testing::BackendProcess::Options options;
    options.binary = program;
    testing::BackendProcess backend(options);
    std::vector<std::string> ids = bench::import_tasks(backend, args.tasks);
    seed_sessions(backend.data_dir(), args.sessions);
    if (bodies[kTasks].empty()) {
      bodies[kTasks] = backend.get("/tasks").body;
      bodies[kHealth] = backend.get("/health").body;
      bodies[kSessions] = backend.get("/sessions").body;
      bodies[kWrite] = backend.get("/tasks/" + ids.front()).body;
    }
    std::fprintf(stderr, "%s: %zu tasks, GET /tasks answers %zu bytes; loading for %.0f s\n", name.c_str(), ids.size(),
                 bodies[kTasks].size(), args.seconds);
    const Send send = [&](const std::string& method, const std::string& path, const std::string& body) {
      return backend.request(method, path, body).status;
    };
    Figures f = run_load(args, ids, send);
    seed_files(backend.data_dir(), args.metrics_files);
    if (bodies[kKinds].empty()) bodies[kKinds] = backend.get("/metrics").body;
    std::fprintf(stderr, "%s: /health beside /metrics over %d files for %.0f s\n", name.c_str(), args.metrics_files,
                 args.seconds / 2);
    MetricsFigures m = run_metrics_load(args, send);
    rows.push_back({name, std::move(f), std::move(m)});
  }

  // The same bytes per route from the backend's own transport with nothing behind it.
  HttpServer bare(
      [&bodies](Request req) {
        Response res;
        Kind kind = req.method == "PATCH"     ? kWrite
                    : req.path == "/tasks"    ? kTasks
                    : req.path == "/sessions" ? kSessions
                                              : kHealth;
        res.body = req.path == "/metrics" ? bodies[kKinds] : bodies[kind];
        return res;
      },
      {}, {});
  int port = bare.bind("127.0.0.1", 0);
  std::thread serving([&] { bare.serve(); });
  std::vector<std::string> ids;
  for (int i = 0; i < args.tasks; ++i) ids.push_back(std::to_string(1000000 + i));
  std::fprintf(stderr, "bare server: loading for %.0f s\n", args.seconds);
  const Send send = [&](const std::string& method, const std::string& path, const std::string& body) {
    return testing::http_request(port, method, path, body).status;
  };
  Figures f = run_load(args, ids, send);
  MetricsFigures m = run_metrics_load(args, send);
  rows.push_back({"bare server", std::move(f), std::move(m)});
  bare.stop();
  serving.join();

  print(args, rows);
  return 0;
}
