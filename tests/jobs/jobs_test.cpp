#include "jobs/job_service.h"
#include "llm/model_failure.h"
#include "server/http.h"
#include "services/session_service.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace brelvo {
namespace {

using namespace std::chrono_literals;

bool finished(const LLMJobs& jobs, const std::string& id) {
  auto job = jobs.get(id);
  return job && job->status != "running";
}

// A gate that job functions wait on, so a test decides when they finish.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST(LLMJobs, RunningThenDoneWithTheResultFieldsAtTopLevel) {
  LLMJobs jobs;
  auto gate = std::make_shared<Gate>();
  std::string id = jobs.start([gate] {
    gate->wait();
    return json{{"ok", true}, {"summary", "short"}};
  });
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(jobs.get(id)->poll_answer(), (json{{"status", "running"}, {"progress", 0.0}}));
  EXPECT_EQ(dumps_compact(jobs.get(id)->poll_answer()), "{\"status\": \"running\", \"progress\": 0.0}");
  gate->release();
  ASSERT_TRUE(testing::wait_until([&] { return finished(jobs, id); }, 30s));
  EXPECT_EQ(jobs.get(id)->poll_answer(), (json{{"status", "done"}, {"ok", true}, {"summary", "short"}}));
  EXPECT_FALSE(jobs.get(id)->progress.has_value());
  EXPECT_FALSE(jobs.get("0000000000000000").has_value());
}

TEST(LLMJobs, FailuresBecomeErrorRecords) {
  LLMJobs jobs(job_failure_status);
  struct Case {
    std::function<json()> work;
    json answer;
  };
  const Case cases[] = {
      {[]() -> json { throw HttpError(503, "engine cannot load it"); },
       json{{"status", "error"}, {"error", "engine cannot load it"}, {"code", 503}}},
      {[]() -> json { throw std::runtime_error("plain failure"); },
       json{{"status", "error"}, {"error", "plain failure"}}},
      {[]() -> json { throw 42; }, json{{"status", "error"}, {"error", "unknown error"}}},
      {[]() -> json { return nullptr; }, json{{"status", "done"}}},
  };
  for (const auto& c : cases) {
    std::string id = jobs.start(c.work, "test-job");
    ASSERT_TRUE(testing::wait_until([&] { return finished(jobs, id); }, 30s));
    EXPECT_EQ(jobs.get(id)->poll_answer(), c.answer);
  }
}

// The application's jobs: a refusal or a failed model call keeps its status as the code; other
// typed failures (a busy session, a file error) stay without one, as they always were.
TEST(LLMJobs, TheApplicationsFailureStatusGivesCodesToRefusalsOnly) {
  LLMJobs jobs(job_failure_status);
  struct Case {
    std::function<json()> work;
    json answer;
  };
  const Case cases[] = {
      {[]() -> json { throw SessionRefused(404, "no saved transcript for this session"); },
       json{{"status", "error"}, {"error", "no saved transcript for this session"}, {"code", 404}}},
      {[]() -> json { throw ModelCallFailed(413, "too long"); },
       json{{"status", "error"}, {"error", "too long"}, {"code", 413}}},
      {[]() -> json { throw HttpError(409, "refused"); },
       json{{"status", "error"}, {"error", "refused"}, {"code", 409}}},
      {[]() -> json { throw SessionBusy("the session is busy"); },
       json{{"status", "error"}, {"error", "the session is busy"}}},
      {[]() -> json { throw FileError("write", "disk full"); }, json{{"status", "error"}, {"error", "disk full"}}},
  };
  for (const auto& c : cases) {
    std::string id = jobs.start(c.work, "test-job");
    ASSERT_TRUE(testing::wait_until([&] { return finished(jobs, id); }, 30s));
    EXPECT_EQ(jobs.get(id)->poll_answer(), c.answer);
  }
}

TEST(LLMJobs, ProgressIsClampedAndOnlyForTheCallingJob) {
  LLMJobs jobs(job_failure_status);
  auto gate = std::make_shared<Gate>();
  auto step = std::make_shared<std::atomic<int>>(0);
  std::string id = jobs.start([gate, step] {
    LLMJobs::report(1.7);
    ++*step;
    gate->wait();
    return json::object();
  });
  ASSERT_TRUE(testing::wait_until([&] { return step->load() == 1; }, 30s));
  EXPECT_EQ(jobs.get(id)->progress, 1.0);
  LLMJobs::report(0.5);  // not a job thread: nothing changes
  EXPECT_EQ(jobs.get(id)->progress, 1.0);
  gate->release();
  ASSERT_TRUE(testing::wait_until([&] { return finished(jobs, id); }, 30s));

  std::string low = jobs.start([] {
    LLMJobs::report(-0.2);
    throw HttpError(413, "too long");
    return json::object();
  });
  ASSERT_TRUE(testing::wait_until([&] { return finished(jobs, low); }, 30s));
  EXPECT_EQ(jobs.get(low)->code, 413);

  auto gate2 = std::make_shared<Gate>();
  auto reported = std::make_shared<std::atomic<bool>>(false);
  std::string neg = jobs.start([gate2, reported] {
    LLMJobs::report(-0.2);
    *reported = true;
    gate2->wait();
    return json::object();
  });
  ASSERT_TRUE(testing::wait_until([&] { return reported->load(); }, 30s));
  EXPECT_EQ(jobs.get(neg)->progress, 0.0);
  gate2->release();
  ASSERT_TRUE(testing::wait_until([&] { return finished(jobs, neg); }, 30s));
}

TEST(LLMJobs, KeepsAtMostSixtyFourJobs) {
  LLMJobs jobs;
  auto gate = std::make_shared<Gate>();
  auto first_done = std::make_shared<std::atomic<bool>>(false);
  std::string first = jobs.start([gate, first_done] {
    gate->wait();
    *first_done = true;
    return json{{"late", true}};
  });
  std::vector<std::string> rest;
  for (int i = 0; i < 64; ++i) rest.push_back(jobs.start([] { return json{{"n", 1}}; }));
  // The first job was dropped while still running; its later outcome is discarded.
  EXPECT_FALSE(jobs.get(first).has_value());
  gate->release();
  ASSERT_TRUE(testing::wait_until([&] { return first_done->load(); }, 30s));
  for (const auto& id : rest) ASSERT_TRUE(testing::wait_until([&] { return finished(jobs, id); }, 30s));
  EXPECT_FALSE(jobs.get(first).has_value());
  EXPECT_EQ(jobs.get(rest.front())->poll_answer()["status"], "done");
}

TEST(LLMJobs, AJobMayOutliveItsTable) {
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    LLMJobs jobs;
    jobs.start([gate, ended] {
      gate->wait();
      LLMJobs::report(0.5);
      *ended = true;
      return json::object();
    });
  }
  gate->release();
  EXPECT_TRUE(testing::wait_until([&] { return ended->load(); }, 30s));
}

}  // namespace
}  // namespace brelvo
