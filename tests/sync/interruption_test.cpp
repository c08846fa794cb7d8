// A sync killed (SIGKILL) at random moments, again and again: after each kill Debian's sqlite3
// finds the file sound, items are unique and all from the source, the cursor never runs ahead
// of the items it covers, and the next run resumes from it; a last run completes the set.
#include "support/require.h"
#include "support/test_support.h"
#include "sync_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace brelvo {
namespace {

using testing::ChildProcess;
using testing::TempDir;

constexpr int kTotal = 300;
constexpr int kPage = 10;

std::vector<std::string> sqlite_lines(const fs::path& db, const std::string& sql, const fs::path& logs) {
  static int runs = 0;
  fs::path log_dir = logs / ("sqlite-" + std::to_string(++runs));
  fs::create_directories(log_dir);
  ChildProcess p({.argv = {testing::sqlite3_program(), db.string(), sql}, .log_dir = log_dir});
  auto status = p.wait(std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << p.stderr_text();
  std::vector<std::string> lines;
  std::istringstream in(p.stdout_text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string source_id(int k) {
  char id[16];
  std::snprintf(id, sizeof id, "s%04d", k);
  return id;
}

TEST(Interruption, KilledSyncsLoseNothingAndResume) {
  BRELVO_REQUIRE_COMPONENT(testing::keyring_session() != nullptr, testing::SecretServiceSession::missing_tools());
  BRELVO_REQUIRE_COMPONENT(!testing::sqlite3_program().empty(), "/usr/bin/sqlite3");
  TempDir dir;
  fs::path db = dir / "store.db";
  std::string instance_id;
  {
    auto store = testing::keyring_store(db);
    ConnectorInstance i;
    i.instance_id = "paging-1";
    i.provider = "paging";
    i.capabilities = {"email"};
    instance_id = store->upsert_instance(i).instance_id;
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::optional<std::string> cursor;  // as stored before each run
  int kills = 0;
  for (int round = 0; round < 15; ++round) {
    fs::path logs = dir / ("run-" + std::to_string(round));
    fs::create_directories(logs);
    ChildProcess child(
        {.argv = {SYNC_INTERRUPT_CHILD, db.string(), instance_id, std::to_string(kTotal), std::to_string(kPage)},
         .log_dir = logs});
    // A random moment: after a random number of pages were asked for, plus up to 2 ms of the
    // next one's writing (the sleep is the kill point, not a wait for anything).
    int pages = std::uniform_int_distribution<int>(0, 6)(random);
    ASSERT_TRUE(testing::wait_until(
        [&] {
          std::string out = child.stdout_text();
          return !child.running() || static_cast<int>(std::count(out.begin(), out.end(), '\n')) > pages;
        },
        std::chrono::seconds(60)))
        << "round " << round << ": the sync neither paged on nor ended; " << child.stderr_text();
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(random)));
    if (child.running()) {
      child.signal(SIGKILL);
      ++kills;
    }
    child.wait(std::chrono::seconds(30));

    std::string out = child.stdout_text();
    if (out.rfind("page ", 0) == 0) {
      // The run began where the stored cursor pointed.
      std::string first = out.substr(5, out.find('\n') - 5);
      EXPECT_EQ(first, cursor.value_or("0")) << "round " << round;
    }

    EXPECT_EQ(sqlite_lines(db, "PRAGMA integrity_check;", logs), std::vector<std::string>{"ok"});
    EXPECT_TRUE(
        sqlite_lines(db, "SELECT instance_id, source_id FROM items GROUP BY 1, 2 HAVING COUNT(*) > 1;", logs).empty());
    auto ids = sqlite_lines(db, "SELECT source_id FROM items ORDER BY source_id;", logs);
    std::set<std::string> stored(ids.begin(), ids.end());
    for (const auto& id : stored) {
      int k = std::stoi(id.substr(1));
      EXPECT_TRUE(k >= 0 && k < kTotal && source_id(k) == id) << id;
    }
    auto cursors = sqlite_lines(db, "SELECT cursor FROM sync_state WHERE capability = 'email';", logs);
    cursor = cursors.empty() || cursors[0].empty() ? std::nullopt : std::optional<std::string>(cursors[0]);
    int covered = cursor ? std::stoi(*cursor) : 0;
    for (int k = 0; k < covered; ++k)
      ASSERT_TRUE(stored.count(source_id(k))) << "cursor " << covered << " ahead of " << k;
    if (covered == kTotal) break;
  }
  EXPECT_GT(kills, 0);

  fs::path logs = dir / "final";
  fs::create_directories(logs);
  ChildProcess last(
      {.argv = {SYNC_INTERRUPT_CHILD, db.string(), instance_id, std::to_string(kTotal), std::to_string(kPage)},
       .log_dir = logs});
  ASSERT_EQ(last.wait(std::chrono::seconds(120)), 0) << last.stderr_text();
  EXPECT_EQ(sqlite_lines(db, "SELECT COUNT(*), COUNT(DISTINCT source_id) FROM items;", logs),
            std::vector<std::string>{"300|300"});
  EXPECT_EQ(sqlite_lines(db, "SELECT cursor, status FROM sync_state;", logs), std::vector<std::string>{"300|ok"});
  auto store = testing::keyring_store(db);
  auto items = store->list_items();
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kTotal));
  EXPECT_EQ(items.front().subject, "Interrupted secret s0000");
}

}  // namespace
}  // namespace brelvo
