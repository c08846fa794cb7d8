// The real backend: an instance of the `fake` provider added to its store.db with sqlite3 syncs
// at the first tick after start, and its items get the fake model's summary and their tasks.
#include "common/text.h"
#include "fakes/fake_llm_server.h"
#include "support/require.h"
#include "support/test_support.h"
#include "sync_test_util.h"

#include <gtest/gtest.h>

#include <regex>

namespace brelvo {
namespace {

using testing::BackendProcess;
using testing::ChildProcess;
using testing::FakeLlmServer;
using testing::RecordedRequest;
using testing::TempDir;
namespace oa = testing::openai_replies;

// The exit code is checked with EXPECT, so a failed query marks the test failed but still returns
// whatever was printed. Trimming drops sqlite3's closing newline, which lets callers compare with
// plain text such as "3.0"; a query without rows gives "".
std::string sqlite(const fs::path& db, const std::string& sql, const fs::path& logs) {
  fs::create_directories(logs);
  ChildProcess p({.argv = {testing::sqlite3_program(), db.string(), sql}, .log_dir = logs});
  EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.stderr_text();
  return trim(p.stdout_text());
}

TEST(BackendSync, AFakeInstanceSyncsAtTheFirstTickAndIsEnriched) {
  testing::SecretServiceSession* session = testing::keyring_session();
  BRELVO_REQUIRE_COMPONENT(session != nullptr, testing::SecretServiceSession::missing_tools());
  BRELVO_REQUIRE_COMPONENT(!testing::sqlite3_program().empty(), "/usr/bin/sqlite3");

  FakeLlmServer llm(FakeLlmServer::Flavor::OpenAI);
  // The two kinds of request differ only in their system message: the summary one contains the
  // phrase tested here, and everything else counts as task extraction. The task repeats the mail's
  // subject, so "Subject: Mail 2" yields "Answer Mail 2" and the three mails give three distinct
  // tasks.
  llm.set_handler([](const RecordedRequest& r) {
    json body = r.json_body();
    std::string system = body["messages"][0]["content"];
    std::string user = body["messages"][1]["content"];
    if (system.find(" Summarize this email") != std::string::npos) return oa::chat("The fake's summary.");
    // The match refers into the searched string, so that string must be a named local that
    // outlives it.
    std::smatch m;
    std::string subject = std::regex_search(user, m, std::regex("Subject: ([^\n]*)")) ? m[1].str() : "?";
    return oa::chat(dumps_compact(json::array({json{{"task", "Answer " + subject}}})));
  });

  TempDir config;
  fs::path db = config / "store.db";
  auto env = session->env();
  env["BRELVO_CONFIG"] = (config / "config.json").string();
  testing::write_text(
      config / "config.json",
      dumps_compact(
          json{{"llm", {{"provider", "openai_compatible"}, {"model", "fake-model"}, {"base_url", llm.base_url()}}}}));
  {
    // This run only creates the database and its tables. It has to end before the row is inserted,
    // so that the next start finds the instance already there.
    BackendProcess first(BackendProcess::Options{.env = env});
    ASSERT_EQ(first.stop(), 0);
  }
  ASSERT_TRUE(fs::exists(db));

  json items = json::array();
  for (int k = 1; k <= 3; ++k)
    items.push_back({{"capability", "email"},
                     {"source_id", "m" + std::to_string(k)},
                     {"ts", k},
                     {"author", "ana@example.com"},
                     {"subject", "Mail " + std::to_string(k)},
                     {"body", "Please reply."},
                     {"url", "https://mail.example/m" + std::to_string(k)}});
  std::string config_text = dumps_compact(json{{"items", items}});
  std::string quoted;
  // Doubling each single quote keeps the JSON inside one SQL string literal: it's becomes it''s.
  for (char c : config_text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  sqlite(db,
         "INSERT INTO connector_instances (instance_id, provider, display_name, capabilities, sync_interval_min, "
         "config, created_at, updated_at) VALUES ('fake-1', 'fake', 'Fake', '[\"email\"]', 10, '" +
             quoted + "', 1.0, 1.0);",
         config / "sql-insert");

  BackendProcess second(BackendProcess::Options{.env = env});
  // The first tick comes 30 seconds after the start.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        // The expected cursor equals the highest ts of the items, 3, as a floating-point number.
        // Until the sync has stored its state the query returns another value or "", and the wait
        // goes on.
        return sqlite(db, "SELECT cursor FROM sync_state WHERE instance_id = 'fake-1';", config / "sql") == "3.0";
      },
      std::chrono::seconds(180)));
  fs::path queue = second.data_dir() / "queue.json";
  // The queue file may not exist yet while the backend is still working, which counts as zero
  // tasks. Both the link and the instance must match, so tasks from elsewhere would not be
  // counted.
  auto tasks_with_links = [&] {
    if (!fs::exists(queue)) return 0;
    int n = 0;
    for (const auto& t : parse_json(testing::read_text(queue)))
      if (t.value("link", "").rfind("https://mail.example/m", 0) == 0 && t.value("instance_id", "") == "fake-1") ++n;
    return n;
  };
  // Tasks and summaries are waited for separately from the cursor, because a stored cursor does
  // not show that enrichment has finished.
  ASSERT_TRUE(testing::wait_until([&] { return tasks_with_links() == 3; }, std::chrono::seconds(120)))
      << testing::read_text(queue);
  ASSERT_TRUE(testing::wait_until([&] { return sqlite(db, "SELECT COUNT(*) FROM summaries;", config / "sql") == "3"; },
                                  std::chrono::seconds(60)));
  EXPECT_EQ(second.stop(), 0);

  // The store is opened here only after the backend has exited, so the checks read its final
  // state.
  auto store = testing::keyring_store(db);
  auto stored = store->list_items();
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& item : stored) {
    auto summaries = store->summaries_for(item.item_id, std::nullopt);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].body, "The fake's summary.");
    EXPECT_EQ(summaries[0].model, "fake-model");
  }
  EXPECT_EQ(store->get_sync_state("fake-1", "email")->status, "ok");
}

}  // namespace
}  // namespace brelvo
