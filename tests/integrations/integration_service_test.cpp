// The integration service called directly (not through a request), over a served application's
// real stores: creates of one id from many threads at once store it once.
#include "served_app.h"

#include <gtest/gtest.h>

#include <thread>

namespace brelvo::testing {
namespace {

TEST(IntegrationService, ConcurrentCreatesOfOneIdStoreItOnce) {
  TempDir dir;
  ServedApp app(dir.path());
  IntegrationService& svc = *app.state().integrations;
  constexpr int kThreads = 8, kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "shared-" + std::to_string(round);
    std::atomic<int> made{0}, refused{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        NewInstance given;
        given.instance.provider = "fake";
        given.instance.display_name = "try " + std::to_string(i);
        given.instance_id = id;
        while (!go) std::this_thread::yield();
        try {
          svc.create(given);
          ++made;
        } catch (const InstanceExists&) {
          ++refused;
        }
      });
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(made, 1) << id;
    EXPECT_EQ(refused, kThreads - 1) << id;
  }
  EXPECT_EQ(app.state().connector_store->list_instances().size(), static_cast<std::size_t>(kRounds));
  auto audits = app.audit_lines();
  EXPECT_EQ(std::count_if(audits.begin(), audits.end(),
                          [](const json& line) { return line.value("event", "") == "integration_added"; }),
            kRounds);
}

}  // namespace
}  // namespace brelvo::testing
