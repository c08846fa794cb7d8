// The real backend removing a Microsoft instance while a sync run of it waits on Graph: the
// removal waits for the run, and nothing the run fetched, nor its cursor or sign-in, is left for
// a new instance of the same id.
#include "connectors/msgraph_connector.h"
#include "fakes/fake_microsoft.h"
#include "secrets/token_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

namespace brelvo::testing {
namespace {

using Reply = FakeMicrosoft::Reply;

// The id runs through the subject, body, conversation and link, so messages from different pages
// can be told apart; time and sender are the same for all.
json mail(const std::string& id) {
  return json{{"id", id},
              {"receivedDateTime", "2026-12-01T10:00:00Z"},
              {"subject", "Subject " + id},
              {"from", {{"emailAddress", {{"name", "Ann"}, {"address", "ann@example.com"}}}}},
              {"body", {{"contentType", "text"}, {"content", "Body " + id}}},
              {"conversationId", "conv-" + id},
              {"webLink", "https://outlook.example/" + id}};
}

// The first column of the first row of `sql` on the backend's store file.
std::string scalar(const fs::path& db_path, const std::string& sql) {
  // Stays empty if the open, the query or the first step fails. A COUNT that finds nothing gives
  // "0" instead, so a check against "0" can't pass on a failed query.
  sqlite3* db = nullptr;
  std::string out;
  // A read-only open doesn't create a missing file, so a wrong path fails here instead of yielding
  // an empty database.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The backend process uses the same file, so a lock it holds is waited out for up to 5
    // seconds.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // The statement has to go first, since sqlite3_close refuses while one is open. Both calls
    // accept null, so the failure paths can share them.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The order of steps carries this test: the sync must be stuck on its last page before the DELETE
// is sent, and the page is let go once the backend reports that the removal waits. The checks then
// look at the store, the item list and the token file, and once more after the same id is added
// again.
TEST(GraphRemoval, DeletingDuringASyncRunLeavesNothingOfTheInstance) {
  FakeMicrosoft ms;
  TempDir dir;
  const fs::path config_dir = dir / "config";
  fs::create_directories(dir / "runtime");
  {
    // Signed in already: tokens Graph accepts, stored where the backend's file mode reads them.
    TokenStore secrets(config_dir / "mcp-tokens.json", nullptr, "tests");
    // 4'000'000'000 in epoch seconds lies in the year 2096, so the token doesn't expire during the
    // test and no refresh has to be scripted.
    ASSERT_TRUE(secrets.set("graph-token:g9", json{{"tokens",
                                                    {{"access_token", "at-g9"},
                                                     {"refresh_token", "rt-g9"},
                                                     {"expires_at", 4'000'000'000.0},
                                                     {"scope", nullptr}}}}));
  }
  // The fake didn't issue this token, so it has to be told to accept it.
  ms.accept_token("at-g9");
  write_text(config_dir / "config.json",
             dumps_compact(json{{"provider_auth", {{"msgraph", {{"client_id", "app-123"}, {"tenant", "common"}}}}}}));

  const std::string first = std::string("/v1.0/me/mailFolders/inbox/messages/delta?$select=") + GRAPH_MAIL_FIELDS;
  // Three linked pages with one message each. Only the last carries a deltaLink, so a run held at
  // p3 has two pages fetched and no new cursor yet.
  ms.script(first, Reply{200, {{"value", {mail("m1")}}, {"@odata.nextLink", ms.graph_base() + "/mail/p2"}}});
  ms.script("/v1.0/mail/p2", Reply{200, {{"value", {mail("m2")}}, {"@odata.nextLink", ms.graph_base() + "/mail/p3"}}});
  ms.script("/v1.0/mail/p3",
            Reply{200, {{"value", {mail("m3")}}, {"@odata.deltaLink", ms.graph_base() + "/mail/delta?t=1"}}});
  // Set before the backend starts, so the run can't slip past this page.
  ms.hold("/v1.0/mail/p3");

  BackendProcess backend({.env = {{"BRELVO_CONFIG", (config_dir / "config.json").string()},
                                  {"BRELVO_MS_AUTHORITY", ms.authority()},
                                  {"BRELVO_GRAPH_BASE", ms.graph_base()},
                                  {"DBUS_SESSION_BUS_ADDRESS", ""},
                                  {"XDG_RUNTIME_DIR", (dir / "runtime").string()}}});
  const fs::path db = config_dir / "store.db";
  const json instance{{"instance_id", "g9"}, {"provider", "msgraph"}, {"capabilities", {"email"}}};
  ASSERT_EQ(backend.post("/integrations", instance).status, 200);
  ASSERT_EQ(backend.post("/sync/g9", json::object()).status, 200);
  ASSERT_TRUE(ms.wait_held("/v1.0/mail/p3", std::chrono::seconds(60)));

  HttpResult removed;
  // The DELETE doesn't return until the run has ended, so it needs its own thread. The thread
  // writes removed, which is read only after the join.
  std::thread remover([&] { removed = backend.request("DELETE", "/integrations/g9"); });
  bool waits = wait_until(
      [&] {
        for (const auto& line : backend.diagnostics_lines())
          if (line.value("event", "") == "integration_remove_waits" && line["fields"].value("id", "") == "g9")
            return true;
        return false;
      },
      std::chrono::seconds(30));
  // Released even if the wait timed out, because the removal could otherwise stay blocked and the
  // join with it. The result is checked after the join: leaving the test earlier would destroy a
  // joinable thread, which terminates the program.
  ms.release("/v1.0/mail/p3");
  remover.join();
  EXPECT_TRUE(waits) << "the removal did not wait for the run";
  ASSERT_EQ(removed.status, 200) << removed.body;

  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM items WHERE instance_id = 'g9'"), "0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sync_state WHERE instance_id = 'g9'"), "0");
  EXPECT_EQ(parse_json(backend.get("/integrations/items").body)["items"], json::array());
  EXPECT_FALSE(TokenStore(config_dir / "mcp-tokens.json", nullptr, "tests").get("graph-token:g9").found());

  ASSERT_EQ(backend.post("/integrations", instance).status, 200);
  // The new instance may have a state row of its own, but a cursor in it could only come from the
  // removed one.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sync_state WHERE instance_id = 'g9' AND cursor IS NOT NULL"), "0");
  EXPECT_EQ(parse_json(backend.get("/integrations/items").body)["items"], json::array());
  EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace brelvo::testing
