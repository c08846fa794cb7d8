#include "usage_stats/usage_stats.h"

#include "common/clock.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

namespace brelvo {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

json read_json(const fs::path& p) {
  return parse_json(read_text(p));
}

TEST(UsageStats, WithoutConsentNoFileIsCreatedOrTouched) {
  TempDir dir;
  const fs::path file = dir / "usage-stats.json";
  UsageStats stats(file, [] { return false; });
  stats.increment("app_opens");
  EXPECT_FALSE(fs::exists(file));
  write_text(file, "{\"install_id\": \"x\", \"since\": \"2024-01-01\", \"counters\": {\"app_opens\": 4}}");
  stats.increment("app_opens");
  EXPECT_EQ(read_json(file)["counters"]["app_opens"], 4);
}

TEST(UsageStats, FirstStepCreatesTheRecord) {
  TempDir dir;
  const fs::path file = dir / "config" / "usage-stats.json";
  UsageStats stats(file, [] { return true; });
  stats.increment("recordings_started");
  const std::string text = read_text(file);
  const json record = parse_json(text);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record.size(), 3u);
  const std::string id = record["install_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(record["since"], utc_date(std::chrono::system_clock::now()));
  EXPECT_EQ(record["counters"], json({{"recordings_started", 1}}));
  EXPECT_EQ(text, dumps_pretty(record)) << "indented by two spaces";
}

TEST(UsageStats, StepsAddUpAndKeepTheInstallId) {
  TempDir dir;
  const fs::path file = dir / "usage-stats.json";
  UsageStats stats(file, [] { return true; });
  stats.increment("tasks_extracted", 2);
  const std::string id = read_json(file)["install_id"];
  stats.increment("tasks_extracted", 3);
  stats.increment("quick_notes_summary");
  const json record = read_json(file);
  EXPECT_EQ(record["install_id"], id);
  EXPECT_EQ(record["counters"]["tasks_extracted"], 5);
  EXPECT_EQ(record["counters"]["quick_notes_summary"], 1);
}

TEST(UsageStats, ExistingFilesTable) {
  struct Case {
    const char* name;
    const char* content;
    bool replaced;       // a fresh record with the counter at 1
    bool left_alone;     // the file stays byte for byte
    std::int64_t value;  // counter after the step when neither
  };
  const Case cases[] = {
      {"empty object", "{}", true, false, 0},
      {"blank install id", R"({"install_id": "", "counters": {"app_opens": 9}})", true, false, 0},
      {"broken JSON", "{\"install_id\": ", false, true, 0},
      {"not an object", "[1, 2]", false, true, 0},
      {"counter is text", R"({"install_id": "abc", "since": "2020-01-01", "counters": {"app_opens": "7"}})", false,
       true, 0},
      {"counters not an object", R"({"install_id": "abc", "counters": []})", false, true, 0},
      {"kept as it is", R"({"install_id": "abc", "since": "2020-01-01", "counters": {"app_opens": 7}, "x": 1})", false,
       false, 8},
      {"no counters yet", R"({"install_id": "abc", "since": "2020-01-01"})", false, false, 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path file = dir / "usage-stats.json";
    write_text(file, c.content);
    UsageStats stats(file, [] { return true; });
    stats.increment("app_opens");
    const std::string after = read_text(file);
    if (c.left_alone) {
      EXPECT_EQ(after, c.content) << c.name;
      continue;
    }
    const json record = parse_json(after);
    if (c.replaced) {
      EXPECT_NE(record["install_id"], "") << c.name;
      EXPECT_EQ(record["counters"], json({{"app_opens", 1}})) << c.name;
    } else {
      EXPECT_EQ(record["install_id"], "abc") << c.name;
      EXPECT_EQ(record["since"], "2020-01-01") << c.name;
      EXPECT_EQ(record["counters"]["app_opens"], c.value) << c.name;
    }
  }
}

TEST(UsageStats, ConsentIsReadAtEachCall) {
  TempDir dir;
  const fs::path file = dir / "usage-stats.json";
  std::atomic<bool> consent = false;
  UsageStats stats(file, [&] { return consent.load(); });
  stats.increment("app_opens");
  EXPECT_FALSE(fs::exists(file));
  consent = true;
  stats.increment("app_opens");
  EXPECT_EQ(read_json(file)["counters"]["app_opens"], 1);
}

TEST(UsageStats, ResetDeletesTheFileAndANewOneGetsANewId) {
  TempDir dir;
  const fs::path file = dir / "usage-stats.json";
  UsageStats stats(file, [] { return true; });
  stats.reset();  // no file: nothing, no failure
  stats.increment("app_opens");
  const std::string id = read_json(file)["install_id"];
  stats.reset();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(stats.snapshot(), json::object());
  stats.increment("app_opens");
  EXPECT_NE(read_json(file)["install_id"], id);
  EXPECT_EQ(stats.snapshot()["counters"]["app_opens"], 1);
}

TEST(UsageStats, UnwritableFolderLosesTheStepSilently) {
  TempDir dir;
  write_text(dir / "blocker", "a file where the folder should be");
  UsageStats stats(dir / "blocker" / "usage-stats.json", [] { return true; });
  EXPECT_NO_THROW(stats.increment("app_opens"));
  EXPECT_EQ(stats.snapshot(), json::object());
}

TEST(UsageStats, ConcurrentStepsAreAllCounted) {
  TempDir dir;
  const fs::path file = dir / "usage-stats.json";
  UsageStats stats(file, [] { return true; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) stats.increment("session_asks");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_json(file)["counters"]["session_asks"], 100);
}

}  // namespace
}  // namespace brelvo
