// Integration routes on loopback with 10,000 stored items, their summaries and 500 linked tasks:
// the feed's largest page, and a briefing request over 2,000 of today's items until its job runs.
#include "bench_timing.h"
#include "fakes/fake_llm_server.h"
#include "served_app.h"

#include <cstdio>
#include <vector>

using namespace brelvo;
using bench::Clock;
using bench::ms_since;
using bench::percentile;

namespace {

// Fills a served app with mail items, summaries and tasks, then times two kinds of request one
// after another and prints the median and p95 of each. The app's clock is fixed before the items
// are made, because their timestamps are counted back from the same value. The digest requests
// leave jobs behind that call the fake language model, so main waits for those calls before it
// tears anything down.
void report(const char* what, const std::vector<double>& times) {
  std::printf("%s: median %.2f ms, p95 %.2f ms (%zu runs)\n", what, percentile(times, 0.5), percentile(times, 0.95),
              times.size());
}

}  // namespace

int main() {
  // Declared before the app and so destroyed after it: the model server is still there while the
  // app shuts down.
  testing::FakeLlmServer llm(testing::FakeLlmServer::Flavor::OpenAI);
  testing::TempDir dir;
  AppConfig config;
  config.llm.provider = "openai_compatible";
  config.llm.model = "fake-model";
  config.llm.base_url = llm.base_url();
  testing::ServedApp app(dir.path(), config);
  const double now = 1.8e9;
  app.set_now(now);
  Store& store = *app.state().connector_store;

  json suggestions = json::array();
  // Item 8000 is dated 20,000 seconds before now and item 9999 only 10 seconds, while items below
  // 8000 lie at least three days back.
  for (int k = 0; k < 10000; ++k) {
    Item i;
    i.instance_id = "inbox";
    i.provider = "fake";
    i.capability = "email";
    i.source_id = "m" + std::to_string(k);
    // The newest 2,000 are within today's briefing window.
    i.ts = k >= 8000 ? now - 10 * (10000 - k) : now - 86400 * 3 - k;
    i.author = "sender" + std::to_string(k % 50) + "@example.com";
    i.subject = "Subject line of message " + std::to_string(k);
    i.body = std::string(600, 'x') + " https://example.com/" + std::to_string(k);
    i.url = "https://mail.example/m" + std::to_string(k);
    Item stored = store.upsert_item(i);
    store.add_summary(Summary{.body = "Summary of message " + std::to_string(k), .item_id = stored.item_id});
    // Every twentieth item gives a suggestion, 500 in all, with the item's own URL as its link.
    if (k % 20 == 0) suggestions.push_back({{"task", "Follow up " + std::to_string(k)}, {"link", *i.url}});
  }
  app.state().store->import_extraction(suggestions, "sync");

  std::vector<double> feed;
  for (int run = 0; run < 60; ++run) {
    const auto t = Clock::now();
    auto r = app.get("/integrations/items?limit=200");
    feed.push_back(ms_since(t));
    // A failed answer is reported on stderr, but its time stays in the sample.
    if (r.status != 200) std::fprintf(stderr, "feed answered %d\n", r.status);
  }
  report("GET /integrations/items?limit=200 (10,000 items, 500 tasks)", feed);

  std::vector<double> digest;
  for (int run = 0; run < 20; ++run) {
    const auto t = Clock::now();
    auto r = app.post("/integrations/digest", json::object());
    digest.push_back(ms_since(t));
    if (r.json_body().value("status", "") != "running") std::fprintf(stderr, "digest answered %s\n", r.body.c_str());
  }
  report("POST /integrations/digest over 2,000 items until the job runs", digest);
  // The 20 matches the number of posts above, so change both together. After 120 seconds the
  // program goes on regardless.
  testing::wait_until([&] { return llm.completion_requests().size() >= 20; }, std::chrono::seconds(120));
  return 0;
}
