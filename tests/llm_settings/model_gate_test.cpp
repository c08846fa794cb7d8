// A hung model holds only a few of the backend's HTTP workers: with 30 model tests waiting on
// replies the fake keeps back, the rest are refused as busy, and other routes still answer.
#include "common/text.h"
#include "fakes/fake_llm_server.h"
#include "llm_settings/route_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brelvo {
namespace {

using testing::BackendProcess;
using testing::FakeLlmServer;
using testing::HttpResult;
using testing::RecordedRequest;
using testing::TempDir;
namespace oa = testing::openai_replies;

// Completion replies wait here until released.
struct HeldReplies {
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool released = false;

  testing::FakeReply hold() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return oa::chat("ok");
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
  int held() {
    std::lock_guard lock(mutex);
    return released ? 0 : waiting;
  }
};

TEST(ModelGate, HeldModelRepliesLeaveTheOtherRoutesAnswering) {
  constexpr int kRequests = 30;
  auto held = std::make_shared<HeldReplies>();
  FakeLlmServer llm(FakeLlmServer::Flavor::OpenAI);
  llm.set_handler([held](const RecordedRequest&) { return held->hold(); });
  // Released before the fake stops, whatever the test's outcome.
  struct Release {
    std::shared_ptr<HeldReplies> held;
    ~Release() { held->release(); }
  } release_at_end{held};

  TempDir env_dir;
  BackendProcess backend(BackendProcess::Options{
      .env = testing::no_session_bus(env_dir),
      .config_json = dumps_compact(
          json{{"llm", {{"provider", "openai_compatible"}, {"model", "m"}, {"base_url", llm.base_url()}}}})});

  std::vector<HttpResult> answers(kRequests);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i)
    clients.emplace_back([&, i] {
      answers[i] = backend.request("POST", "/config/llm/test");
      ++answered;
    });
  // Every test is either waiting on the model or already refused.
  bool settled = testing::wait_until([&] { return held->held() > 0 && held->held() + answered == kRequests; },
                                     std::chrono::seconds(60));
  const int waiting = held->held();
  HttpResult health = backend.get("/health");
  HttpResult tasks = backend.get("/tasks");
  const int still_waiting = held->held();
  held->release();
  for (auto& t : clients) t.join();

  ASSERT_TRUE(settled) << "held " << held->waiting << ", answered " << answered;
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(tasks.status, 200) << tasks.body;
  EXPECT_EQ(still_waiting, waiting) << "the other routes answered only after the model";
  EXPECT_LT(waiting, 24 / 2) << "the model held most of the workers";
  int busy = 0, tested = 0;
  for (const auto& a : answers) {
    if (a.status == 503) {
      ++busy;
      EXPECT_EQ(a.json_body()["detail"], "the language model is busy \u2014 try again shortly");
    } else {
      EXPECT_EQ(a.status, 200) << a.body;
      ++tested;
    }
  }
  EXPECT_EQ(tested, waiting);
  EXPECT_EQ(busy, kRequests - waiting);
  EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace brelvo
