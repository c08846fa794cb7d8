// Time from process start to the first successful GET /health, and GET /health latency under
// 8 concurrent clients on loopback. Prints the figures; asserts nothing.
#include "support/test_support.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace std::chrono;
using brelvo::testing::BackendProcess;

int main() {
  std::vector<double> startup_ms;
  for (int run = 0; run < 10; ++run) {
    auto t0 = steady_clock::now();
    BackendProcess backend;
    startup_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    backend.stop();
  }
  std::sort(startup_ms.begin(), startup_ms.end());
  std::printf("start to first /health: median %.1f ms, min %.1f ms, max %.1f ms (10 runs)\n", startup_ms[5],
              startup_ms[0], startup_ms[9]);

  BackendProcess backend;
  const int clients = 8, per_client = 2000;
  std::vector<std::vector<double>> lat(clients);
  auto t0 = steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", backend.port());
      client.set_keep_alive(true);
      for (int i = 0; i < per_client; ++i) {
        auto s = steady_clock::now();
        auto res = client.Get("/health");
        if (!res || res->status != 200) std::fprintf(stderr, "request failed\n");
        lat[c].push_back(duration<double, std::micro>(steady_clock::now() - s).count());
      }
    });
  for (auto& t : threads) t.join();
  double total_s = duration<double>(steady_clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[static_cast<size_t>(p * (all.size() - 1))]; };
  std::printf("GET /health, %d clients x %d (keep-alive): median %.0f us, p99 %.0f us, %.0f req/s\n", clients,
              per_client, pct(0.5), pct(0.99), all.size() / total_s);
  backend.stop();
  return 0;
}
