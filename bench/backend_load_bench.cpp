// Load on the real backend: 16 clients on GET /tasks with 1,000 tasks for a while (median, p99,
// errors, resident memory after the burst and after an idle minute), the same with 200 idle
// connections held open, and GET /tasks with 10,000 tasks against serving the same bytes from
// the same transport with no work behind them.
//   bench_backend_load [--seconds N] [--idle-seconds N]
#include "bench_tasks.h"
#include "server/http_server.h"
#include "support/test_support.h"

#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brelvo;
using Clock = std::chrono::steady_clock;

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

// Keeps `count` connections open that never send a byte, reopening those the server closes.
class IdleConnections {
 public:
  IdleConnections(int port, int count) : port_(port) {
    for (int i = 0; i < count; ++i) fds_.push_back(testing::connect_loopback(port));
    thread_ = std::thread([this] {
      while (!stop_) {
        std::vector<pollfd> p;
        for (int fd : fds_) p.push_back({fd, POLLIN, 0});
        ::poll(p.data(), p.size(), 50);
        for (std::size_t i = 0; i < p.size(); ++i)
          if (p[i].revents) {
            ::close(fds_[i]);
            fds_[i] = testing::connect_loopback(port_);
            ++reopened;
          }
      }
    });
  }
  ~IdleConnections() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::atomic<int> reopened{0};

 private:
  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Burst {
  std::vector<double> ms;
  int errors = 0;
};

Burst burst(const testing::BackendProcess& backend, int clients, double seconds) {
  std::vector<Burst> per(clients);
  std::vector<std::thread> threads;
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      while (Clock::now() < until) {
        auto t0 = Clock::now();
        auto r = backend.get("/tasks");
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (r.status == 200) {
          per[c].ms.push_back(ms);
        } else {
          ++per[c].errors;
        }
      }
    });
  for (auto& t : threads) t.join();
  Burst all;
  for (auto& b : per) {
    all.ms.insert(all.ms.end(), b.ms.begin(), b.ms.end());
    all.errors += b.errors;
  }
  std::sort(all.ms.begin(), all.ms.end());
  return all;
}

double pct(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

void load_run(const char* title, double seconds, int idle_seconds, int idle_connections) {
  testing::BackendProcess backend;
  bench::import_tasks(backend, 1000);
  pid_t pid = backend.process().pid();
  double before = rss_mb(pid);
  std::unique_ptr<IdleConnections> idle;
  if (idle_connections > 0) idle = std::make_unique<IdleConnections>(backend.port(), idle_connections);
  Burst b = burst(backend, 16, seconds);
  double after = rss_mb(pid);
  idle.reset();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  double rested = rss_mb(pid);
  std::printf(
      "%s: %zu requests in %.0f s, median %.1f ms, p99 %.1f ms, max %.1f ms, errors %d; RSS %.1f MB before, "
      "%.1f MB after, %.1f MB after %d s idle\n",
      title, b.ms.size(), seconds, pct(b.ms, 0.5), pct(b.ms, 0.99), b.ms.empty() ? 0 : b.ms.back(), b.errors, before,
      after, rested, idle_seconds);
  std::fflush(stdout);
}

void large_list_run() {
  testing::BackendProcess backend;
  bench::import_tasks(backend, 10000);
  std::vector<double> first, warm;
  std::string body;
  for (int i = 0; i < 33; ++i) {
    auto t0 = Clock::now();
    auto r = backend.get("/tasks");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    (i < 3 ? first : warm).push_back(ms);
    body = r.body;
  }
  std::sort(warm.begin(), warm.end());

  // The same bytes from the same transport, with nothing to compute.
  HttpServer fixed(
      [&body](Request) {
        Response r;
        r.body = body;
        return r;
      },
      {}, {});
  int port = fixed.bind("127.0.0.1", 0);
  std::thread serving([&] { fixed.serve(); });
  std::vector<double> bytes;
  for (int i = 0; i < 33; ++i) {
    auto t0 = Clock::now();
    testing::http_request(port, "GET", "/tasks");
    bytes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  fixed.stop();
  serving.join();
  std::sort(bytes.begin() + 3, bytes.end());
  double bytes_median = bytes[3 + (bytes.size() - 3) / 2];
  std::printf(
      "GET /tasks with 10,000 tasks (%.1f MB): first requests %.1f / %.1f / %.1f ms, warm median %.1f ms; "
      "the same bytes served alone: %.1f ms (ratio %.2f); RSS after %.1f MB\n",
      static_cast<double>(body.size()) / 1e6, first[0], first[1], first[2], pct(warm, 0.5), bytes_median,
      pct(warm, 0.5) / bytes_median, rss_mb(backend.process().pid()));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  int idle_seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idle_seconds = std::atoi(argv[i + 1]);
  }
  large_list_run();
  load_run("16 clients, GET /tasks, 1,000 tasks", seconds, idle_seconds, 0);
  load_run("the same with 200 idle connections open", seconds, idle_seconds, 200);
  return 0;
}
