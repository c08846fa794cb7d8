// The real backend with mail stored encrypted, then its secrets file torn or removed: no new
// content key is made over encrypted mail, sync waits with the reason on the account's card
// instead of storing mail in the clear, the feed leaves unreadable rows out and counts them, and
// once the file is put back the old mail reads again and sync goes on.
#include "common/files.h"
#include "support/require.h"
#include "support/secret_service_session.h"
#include "support/test_support.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace brelvo::testing::content_key {
namespace {

// Items of store.db, and how many of them hold a content value in the clear (tag 0x00).
struct StoredItems {
  int all = 0;
  int clear = 0;
  bool operator==(const StoredItems&) const = default;
};

std::ostream& operator<<(std::ostream& out, const StoredItems& s) {
  return out << "{all " << s.all << ", clear " << s.clear << "}";
}

StoredItems stored_items(const fs::path& db) {
  StoredItems out;
  sqlite3* handle = nullptr;
  // Opened without SQLITE_OPEN_CREATE, so a missing store.db fails here instead of being made
  // empty and counted as no items. This is a connection of its own, used also while a backend is
  // running on the same file.
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // The OR yields 1 or 0 per row, so a mail that is clear in both subject and body counts once;
  // two rows with one of them clear give {2, 1}. SUM over an empty table is NULL, which COALESCE
  // turns into 0.
  EXPECT_EQ(sqlite3_prepare_v2(handle,
                               "SELECT COUNT(*), COALESCE(SUM(substr(subject, 1, 1) = x'00' OR substr(body, 1, 1) = "
                               "x'00'), 0) FROM items",
                               -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(handle);
  if (sqlite3_step(st) == SQLITE_ROW) out = {sqlite3_column_int(st, 0), sqlite3_column_int(st, 1)};
  sqlite3_finalize(st);
  sqlite3_close(handle);
  return out;
}

// `ts` is the mail's number, and the sync cursor follows it: 2.0 after mail(2), 3.0 after mail(3).
// mail(3) repeats the first two mails under the same ids, so only `m3` is new to an account that
// already has mail(2).
json mail(int count) {
  json items = json::array();
  for (int k = 1; k <= count; ++k)
    items.push_back({{"capability", "email"},
                     {"source_id", "m" + std::to_string(k)},
                     {"ts", k},
                     {"subject", "Mail " + std::to_string(k)},
                     {"body", "Body " + std::to_string(k)}});
  return items;
}

std::vector<fs::path> kept_copies(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("mcp-tokens.json.corrupt-")) out.push_back(entry.path());
  return out;
}

std::vector<std::string> subjects(const json& feed) {
  std::vector<std::string> out;
  for (const auto& item : feed["items"]) out.push_back(item.value("subject", ""));
  return out;
}

// The email capability's state on the instance's card once a sync run has ended after `before`.
json synced_state(const BackendProcess& b, const json& before, const std::string& id = "f1") {
  // `before` must be read ahead of this call, since the end of a run shows only as a difference
  // from it; a run that leaves the same state times out. A first sync passes nullptr: until the
  // card has an email entry the lookup gives null, which equals it.
  EXPECT_EQ(b.post("/sync/" + id, json::object()).status, 200);
  json state;
  EXPECT_TRUE(wait_until(
      [&] {
        state = b.get("/integrations/" + id + "/health").json_body()["capabilities"]["email"];
        return state != before;
      },
      std::chrono::seconds(60)))
      << state;
  return state;
}

enum class Damage { torn, removed, torn_then_removed, keyring_entry_removed };

struct Case {
  const char* name;
  Damage damage;
};

// Two mails synced and stored encrypted; the secrets damaged; a third mail waits; the secrets
// put back; all three read, none ever stored in the clear.
void run_case(const Case& c, std::map<std::string, std::string> env, const fs::path& config,
              const std::function<std::optional<std::string>()>& keyring_key = {}) {
  // A failed ASSERT below leaves only this function, so the caller's loop goes on to its next
  // case; the trace names the case in the failure message.
  SCOPED_TRACE(c.name);
  const fs::path tokens = config / "mcp-tokens.json";
  const fs::path db = config / "store.db";
  std::string key;
  {
    // The inner block ends this backend before the secrets are touched, so the next one starts
    // with the damage already in place.
    BackendProcess backend(BackendProcess::Options{.env = env});
    auto made = backend.post(
        "/integrations",
        {{"provider", "fake"}, {"instance_id", "f1"}, {"capabilities", {"email"}}, {"config", {{"items", mail(2)}}}});
    ASSERT_EQ(made.status, 200) << made.body;
    ASSERT_EQ(synced_state(backend, nullptr)["cursor"], "2.0");
    EXPECT_EQ(backend.stop(), 0);
  }
  ASSERT_EQ(stored_items(db), (StoredItems{2, 0}));
  std::string good;
  // `keyring_key` is empty by default and would throw when called, so a case of this kind has to
  // pass it. An absent key becomes an empty string, which the ASSERT stops.
  if (c.damage == Damage::keyring_entry_removed) {
    key = keyring_key().value_or("");
    ASSERT_FALSE(key.empty());
  } else {
    good = read_text(tokens);
    key = parse_json(good)["llm-key:store-content-key"]["secret"];
  }
  // Half of a JSON object lacks its closing brace, so the file no longer parses.
  const std::string cut = good.substr(0, good.size() / 2);
  switch (c.damage) {
    case Damage::torn:
      write_text(tokens, cut);
      break;
    case Damage::torn_then_removed: {
      write_text(tokens, cut);
      BackendProcess once(BackendProcess::Options{.env = env});  // keeps a copy of the torn file
      EXPECT_EQ(once.stop(), 0);
      fs::remove(tokens);
      break;
    }
    case Damage::removed:
      fs::remove(tokens);
      break;
    case Damage::keyring_entry_removed: {
      ChildProcess clear(
          {.argv = {"/usr/bin/secret-tool", "clear", "service", "brelvo-mcp", "username", "llm-key:store-content-key"},
           .env = env,
           .log_dir = config / "secret-tool"});
      ASSERT_EQ(clear.wait(std::chrono::seconds(60)), 0) << clear.stderr_text();
      ASSERT_EQ(keyring_key(), std::nullopt);
      break;
    }
  }

  BackendProcess backend(BackendProcess::Options{.env = env});
  // Taken before the PATCH, so that a run reported at any time after it counts as a change.
  json before = backend.get("/integrations/f1/health").json_body()["capabilities"]["email"];
  ASSERT_EQ(backend.request("PATCH", "/integrations/f1", dumps_compact(json{{"config", {{"items", mail(3)}}}})).status,
            200);
  json waiting = synced_state(backend, before);
  EXPECT_EQ(waiting["status"], "error") << waiting;
  // The cursor must not move while sync waits. At 3.0 it would claim the third mail as done
  // although it was never stored.
  EXPECT_EQ(waiting["cursor"], "2.0");
  json card = backend.get("/integrations/f1").json_body()["health"];
  EXPECT_EQ(card["status"], "error");
  const std::string detail = card.value("detail", "");
  EXPECT_NE(detail.find("sync waits"), std::string::npos) << detail;
  EXPECT_NE(detail.find(tokens.string()), std::string::npos) << detail;
  // This searches the whole message, paths included, so any word containing `remove`, even
  // `removed`, fails it.
  EXPECT_EQ(detail.find("remove"), std::string::npos) << detail;
  if (c.damage == Damage::torn || c.damage == Damage::torn_then_removed) {
    auto copies = kept_copies(config);
    // One copy in both cases: for the torn file the backend now running made it; for the file torn
    // and then removed the short run did, and this backend found no file to copy.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies[0]), cut);
    EXPECT_NE(detail.find(copies[0].string()), std::string::npos) << detail;
  }
  if (c.damage != Damage::torn) {
    EXPECT_NE(detail.find("no new key"), std::string::npos) << detail;
  }

  auto feed = backend.get("/integrations/items?instance_id=f1");
  ASSERT_EQ(feed.status, 200) << feed.body;
  EXPECT_TRUE(feed.json_body()["items"].empty()) << feed.body;
  // The two stored mails cannot be read and the third was not stored, so the count is 2 and not 3.
  EXPECT_EQ(feed.json_body()["unreadable"], 2);
  EXPECT_EQ(stored_items(db), (StoredItems{2, 0}));
  // No key was made to replace the one the mail needs.
  if (c.damage == Damage::torn) {
    // The torn file has to stay as it is, byte for byte. In the other cases a file may have been
    // written since, but it must hold no entry for this key.
    EXPECT_EQ(read_text(tokens), cut);
  } else if (fs::exists(tokens)) {
    EXPECT_FALSE(parse_json(read_text(tokens)).contains("llm-key:store-content-key"));
  }
  if (c.damage == Damage::keyring_entry_removed) {
    EXPECT_EQ(keyring_key(), std::nullopt);
  }

  // Put back (whole, by rename) while the backend runs: the next sync and read find the key.
  write_file_atomic(tokens,
                    c.damage == Damage::keyring_entry_removed
                        ? dumps_pretty(json{{"llm-key:store-content-key", {{"secret", key}}}})
                        : good,
                    WriteOptions{.owner_only = true});
  json resumed = synced_state(backend, waiting);
  EXPECT_EQ(resumed["status"], "ok") << resumed;
  EXPECT_EQ(resumed["cursor"], "3.0");
  feed = backend.get("/integrations/items?instance_id=f1");
  ASSERT_EQ(feed.status, 200) << feed.body;
  EXPECT_EQ(subjects(feed.json_body()), (std::vector<std::string>{"Mail 3", "Mail 2", "Mail 1"}));
  EXPECT_EQ(feed.json_body()["unreadable"], 0);
  EXPECT_EQ(backend.stop(), 0);
  EXPECT_EQ(stored_items(db), (StoredItems{3, 0}));
  EXPECT_EQ(parse_json(read_text(tokens))["llm-key:store-content-key"]["secret"], key);
}

// `count` mails of a second account, told apart by their subjects.
json other_mail(int count) {
  // Only the subjects change; the source ids are the same as the first account's. The final count
  // of six items thus also shows that equal ids in two accounts do not overwrite each other.
  json items = mail(count);
  for (auto& item : items) item["subject"] = "Other " + item["subject"].get<std::string>();
  return items;
}

std::map<std::string, std::string> file_mode_env(const TempDir& shared) {
  // The runtime folder is new and empty, so no session bus socket is found in it and the secrets
  // go to mcp-tokens.json, where the tests read and damage them. The paths point into `shared`,
  // which must outlive the backends using them.
  fs::create_directories(shared / "runtime");
  return {{"BRELVO_CONFIG", (shared / "config.json").string()},
          {"DBUS_SESSION_BUS_ADDRESS", ""},
          {"XDG_RUNTIME_DIR", (shared / "runtime").string()}};
}

TEST(ContentKeyProcess, ATornOrRemovedSecretsFileLosesNoMailAndStoresNoneInTheClear) {
  for (const Case& c : {Case{"torn", Damage::torn}, Case{"removed", Damage::removed},
                        Case{"torn, then removed as the old advice said", Damage::torn_then_removed}}) {
    // A new folder for each case: the check for exactly one kept copy would fail on copies left by
    // an earlier one.
    TempDir shared;
    run_case(c, file_mode_env(shared), shared.path());
  }
}

TEST(ContentKeyProcess, AKeyRemovedFromTheKeyringIsNotMadeAgain) {
  BRELVO_REQUIRE_COMPONENT(SecretServiceSession::tools_present(), SecretServiceSession::missing_tools());
  SecretServiceSession session;
  TempDir shared;
  auto env = session.env();
  env["BRELVO_CONFIG"] = (shared / "config.json").string();
  run_case(Case{"keyring entry removed", Damage::keyring_entry_removed}, env, shared.path(),
           [&]() -> std::optional<std::string> {
             // No entry gives nullopt, which run_case expects after the removal; an entry without
             // a `secret` throws instead, so a malformed entry is not taken for a missing one.
             auto text = session.lookup("llm-key:store-content-key");
             if (!text) return std::nullopt;
             return parse_json(*text).at("secret").get<std::string>();
           });
}

// A well-formed key that is not the one the mail was written with (another install's file, a
// hand-repaired copy): nothing is written with it, both accounts wait with their cursors, and
// once the right file is back every mail of both reads.
TEST(ContentKeyProcess, AWrongKeyIsRefusedLikeAMissingOne) {
  TempDir shared;
  const auto env = file_mode_env(shared);
  const fs::path tokens = shared / "mcp-tokens.json";
  const fs::path db = shared / "store.db";
  const std::vector<std::pair<std::string, std::function<json(int)>>> accounts = {{"f1", mail}, {"f2", other_mail}};
  {
    BackendProcess backend(BackendProcess::Options{.env = env});
    for (const auto& [id, items] : accounts) {
      auto made = backend.post(
          "/integrations",
          {{"provider", "fake"}, {"instance_id", id}, {"capabilities", {"email"}}, {"config", {{"items", items(2)}}}});
      ASSERT_EQ(made.status, 200) << made.body;
      ASSERT_EQ(synced_state(backend, nullptr, id)["cursor"], "2.0");
    }
    EXPECT_EQ(backend.stop(), 0);
  }
  ASSERT_EQ(stored_items(db), (StoredItems{4, 0}));
  const std::string good = read_text(tokens);
  json changed = parse_json(good);
  std::string key = changed["llm-key:store-content-key"]["secret"];
  // 32 bytes in base64 take 44 characters, the last one padding. The change below turns `A` into
  // `B` and anything else into `A`, so the result differs from the real key whatever character
  // stood there, while length and alphabet stay valid.
  ASSERT_EQ(key.size(), 44u);
  // One character of the signing half: still 32 bytes of URL-safe base64.
  key[5] = key[5] == 'A' ? 'B' : 'A';
  changed["llm-key:store-content-key"]["secret"] = key;
  write_file_atomic(tokens, dumps_pretty(changed), WriteOptions{.owner_only = true});

  BackendProcess backend(BackendProcess::Options{.env = env});
  for (const auto& [id, items] : accounts) {
    SCOPED_TRACE(id);
    json before = backend.get("/integrations/" + id + "/health").json_body()["capabilities"]["email"];
    ASSERT_EQ(
        backend.request("PATCH", "/integrations/" + id, dumps_compact(json{{"config", {{"items", items(3)}}}})).status,
        200);
    json waiting = synced_state(backend, before, id);
    EXPECT_EQ(waiting["status"], "error") << waiting;
    EXPECT_EQ(waiting["cursor"], "2.0");
    json card = backend.get("/integrations/" + id).json_body()["health"];
    EXPECT_EQ(card["status"], "error");
    const std::string detail = card.value("detail", "");
    EXPECT_NE(detail.find("does not open the encrypted mail"), std::string::npos) << detail;
    EXPECT_NE(detail.find("sync waits"), std::string::npos) << detail;
    EXPECT_NE(detail.find(tokens.string()), std::string::npos) << detail;
  }
  auto feed = backend.get("/integrations/items");
  ASSERT_EQ(feed.status, 200) << feed.body;
  EXPECT_TRUE(feed.json_body()["items"].empty()) << feed.body;
  // The request names no instance, so the feed covers both accounts: two unreadable mails of each
  // make 4.
  EXPECT_EQ(feed.json_body()["unreadable"], 4);
  EXPECT_NE(feed.json_body().value("unreadable_reason", "").find("does not open"), std::string::npos) << feed.body;
  EXPECT_EQ(stored_items(db), (StoredItems{4, 0})) << "nothing written with the wrong key";

  write_file_atomic(tokens, good, WriteOptions{.owner_only = true});
  for (const auto& [id, items] : accounts) {
    SCOPED_TRACE(id);
    // Read anew for each account, because synced_state needs that account's own state from just
    // before its next run.
    json waiting = backend.get("/integrations/" + id + "/health").json_body()["capabilities"]["email"];
    json resumed = synced_state(backend, waiting, id);
    EXPECT_EQ(resumed["status"], "ok") << resumed;
    EXPECT_EQ(resumed["cursor"], "3.0");
  }
  feed = backend.get("/integrations/items");
  ASSERT_EQ(feed.status, 200) << feed.body;
  std::vector<std::string> read = subjects(feed.json_body());
  // Both accounts use the times 1 to 3, so the order of mails with equal times is left open;
  // sorting makes the comparison rest on the subjects alone.
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read,
            (std::vector<std::string>{"Mail 1", "Mail 2", "Mail 3", "Other Mail 1", "Other Mail 2", "Other Mail 3"}));
  EXPECT_EQ(feed.json_body()["unreadable"], 0);
  EXPECT_EQ(backend.stop(), 0);
  EXPECT_EQ(stored_items(db), (StoredItems{6, 0}));
}

}  // namespace
}  // namespace brelvo::testing::content_key
