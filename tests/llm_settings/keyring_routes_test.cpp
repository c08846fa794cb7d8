// The real backend against a real Secret Service (gnome-keyring on a private session bus), and
// against a bus on which no Secret Service answers.
#include "llm_settings/route_env.h"
#include "store/store.h"
#include "support/require.h"
#include "support/secret_service_session.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

using testing::BackendProcess;
using testing::SecretServiceSession;
using testing::TempDir;

using testing::kKey;

// Tests create their session in the body and not as a fixture member, because members are
// constructed before SetUp and the tool check there has to come first.
class KeyringRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    BRELVO_REQUIRE_COMPONENT(SecretServiceSession::tools_present(), SecretServiceSession::missing_tools());
  }

  // A backend on the keyring, keeping its configuration in `config_dir` across restarts.
  static std::unique_ptr<BackendProcess> start(SecretServiceSession& session, const fs::path& config_dir) {
    // The configuration file is rewritten on each start, so what carries over between runs in the
    // same directory is the stored secrets and other files. The key in the environment gives a
    // visible fallback: with no stored key, the reported source becomes "env".
    auto env = session.env();
    env["BRELVO_CONFIG"] = (config_dir / "config.json").string();
    env["OPENAI_API_KEY"] = "sk-from-env";
    testing::write_text(config_dir / "config.json", R"({"llm": {"provider": "openai", "model": "gpt-test"}})");
    return std::make_unique<BackendProcess>(BackendProcess::Options{.env = env});
  }

  // Reads the keyring through the session and not through the backend, so a test can confirm what
  // was really stored. The prefix applies to every name, the store's content key included. No
  // entry gives nullopt, while an entry without a `secret` field throws.
  static std::optional<std::string> stored_secret(SecretServiceSession& session, const std::string& name) {
    auto text = session.lookup("llm-key:" + name);
    if (!text) return std::nullopt;
    return parse_json(*text).at("secret").get<std::string>();
  }

  // Looks at the lines available at the time of the call, so an absence check means something only
  // after the action that would have logged the event.
  static bool logged(const BackendProcess& b, const std::string& event) {
    for (const auto& line : b.diagnostics_lines())
      if (line["event"] == event) return true;
    return false;
  }
};

TEST_F(KeyringRoutes, KeysGoToTheKeyringOnly) {
  SecretServiceSession session;
  TempDir config;
  auto backend = start(session, config.path());
  json before = backend->get("/config/llm").json_body();
  EXPECT_EQ(before["key_storage_backend"], "keyring");

  // The provider is sent as " OpenAI " and looked up below as "openai", so the route has to trim
  // and lower-case it before naming the entry.
  auto put =
      backend->request("PUT", "/config/llm/key", dumps_compact(json{{"provider", " OpenAI "}, {"api_key", kKey}}));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json_body()["key_storage_backend"], "keyring");
  EXPECT_EQ(put.json_body()["key_storage_file"], nullptr);
  EXPECT_EQ(stored_secret(session, "openai"), kKey);

  json after = backend->get("/config/llm").json_body();
  EXPECT_EQ(after["api_key_present"], true);
  // The source reads "keychain" for a stored key, while key_storage_backend tells where such keys
  // are kept.
  EXPECT_EQ(after["api_key_source"], "keychain");

  ASSERT_EQ(backend->request("DELETE", "/config/llm/key?provider=openai").status, 200);
  EXPECT_EQ(stored_secret(session, "openai"), std::nullopt);
  EXPECT_EQ(backend->get("/config/llm").json_body()["api_key_source"], "env");
  // Stopping comes before the file searches, so they see what the process left behind after it
  // finished.
  EXPECT_EQ(backend->stop(), 0);  // a clean exit with the keyring in use

  EXPECT_FALSE(fs::exists(config / "mcp-tokens.json"));
  // Both the configuration directory and the backend's own directory are searched, since a copy of
  // the key in either would break the rule that it lives in the keyring alone.
  EXPECT_TRUE(testing::files_containing(config.path(), kKey).empty());
  EXPECT_TRUE(testing::files_containing(backend->dir(), kKey).empty());
  EXPECT_FALSE(logged(*backend, "store_content_key_unavailable"));
  EXPECT_FALSE(logged(*backend, "secret_store_file_mode"));
}

TEST_F(KeyringRoutes, ALockedKeyringRefusesChangesAndKeepsTheKey) {
  SecretServiceSession session;
  TempDir config;
  auto backend = start(session, config.path());
  ASSERT_EQ(
      backend->request("PUT", "/config/llm/key", dumps_compact(json{{"provider", "openai"}, {"api_key", kKey}})).status,
      200);
  // Locking after the PUT leaves a stored key that the running backend can no longer reach or
  // change.
  session.lock();

  auto del = backend->request("DELETE", "/config/llm/key?provider=openai");
  EXPECT_EQ(del.status, 503);
  EXPECT_NE(del.json_body()["detail"].get<std::string>().find("could not be removed"), std::string::npos);
  auto put = backend->request("PUT", "/config/llm/key",
                              dumps_compact(json{{"provider", "openai"}, {"api_key", "sk-while-locked"}}));
  // The refused key is not diverted to the file either, as the check for mcp-tokens.json at the
  // end shows.
  EXPECT_EQ(put.status, 503);
  // Unavailable reads as no stored key: the environment's key is used meanwhile.
  EXPECT_EQ(backend->get("/config/llm").json_body()["api_key_source"], "env");
  backend->stop();

  session.restart_unlocked();
  // Unlocking brings back the original key, so neither the failed DELETE nor the failed PUT had a
  // delayed effect.
  EXPECT_EQ(stored_secret(session, "openai"), kKey);
  EXPECT_FALSE(fs::exists(config / "mcp-tokens.json"));
}

TEST_F(KeyringRoutes, ABackendStartedWhileLockedMakesNoNewContentKey) {
  SecretServiceSession session;
  TempDir config;
  // This short first run exists to make the content key, which is then read straight from the
  // keyring.
  start(session, config.path())->stop();
  auto key = stored_secret(session, "store-content-key");
  ASSERT_TRUE(key);
  // Each call gives a new cipher that hands out the saved key. The key is captured by reference,
  // so it has to outlive the stores that use it.
  auto cipher = [&] { return std::make_shared<ColumnCipher>([&](std::string&) { return key; }); };
  {
    // The inner block closes this store before the next backend is started on the same directory.
    Store store(config / "store.db", cipher());
    for (int i = 0; i < 5; ++i) {
      Item it;
      it.instance_id = "i1";
      it.provider = "graph";
      it.capability = "mail";
      it.source_id = "m" + std::to_string(i);
      it.ts = i;
      it.subject = "subject " + std::to_string(i);
      store.upsert_item(it);
    }
  }

  // A replacement key made while the old one is unreachable would leave the five existing rows
  // undecryptable, so the backend has to report the problem and go without.
  session.lock();
  auto locked = start(session, config.path());
  EXPECT_TRUE(logged(*locked, "store_content_key_unavailable"));
  EXPECT_NE(locked->process().stderr_text().find("no content key"), std::string::npos);
  locked->stop();

  session.restart_unlocked();
  EXPECT_EQ(stored_secret(session, "store-content-key"), key);
  auto again = start(session, config.path());
  EXPECT_FALSE(logged(*again, "store_content_key_unavailable"));
  again->stop();
  Store store(config / "store.db", cipher());
  auto items = store.list_items();
  ASSERT_EQ(items.size(), 5u);
  // The expected subject comes from the item's own id, "m3" giving "subject 3", so the check does
  // not depend on the order of the list.
  for (const auto& it : items) EXPECT_EQ(it.subject, "subject " + it.source_id.substr(1));
}

// A keyring daemon started on a new home has no "default" collection, and making one needs its
// own prompt: the key goes to the file, and every answer says so and names it.
TEST_F(KeyringRoutes, AKeyringWithoutADefaultCollectionKeepsTheKeyInTheNamedFile) {
  SecretServiceSession session(true, SecretServiceSession::Keyring::bare);
  TempDir config;
  auto backend = start(session, config.path());
  const std::string file = (config / "mcp-tokens.json").string();

  json before = backend->get("/config/llm").json_body();
  // The file is reported before any key is saved, so a user can learn where a key would go.
  EXPECT_EQ(before["key_storage_backend"], "file");
  EXPECT_EQ(before["key_storage_file"], file);
  EXPECT_EQ(backend->get("/config/mcp").json_body()["token_backend"], "file");

  auto put = backend->request("PUT", "/config/llm/key", dumps_compact(json{{"provider", "openai"}, {"api_key", kKey}}));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json_body()["key_storage_backend"], "file");
  EXPECT_EQ(put.json_body()["key_storage_file"], file);
  // The file uses the same entry name and the same `secret` field as the keyring.
  EXPECT_EQ(parse_json(testing::read_text(config / "mcp-tokens.json"))["llm-key:openai"]["secret"], kKey);
  EXPECT_EQ(session.lookup("llm-key:openai"), std::nullopt);

  json after = backend->get("/config/llm").json_body();
  // The source is still "keychain" although the key sits in the file, so it cannot be used to tell
  // the two places apart.
  EXPECT_EQ(after["api_key_source"], "keychain");
  EXPECT_EQ(after["key_storage_backend"], "file");
  EXPECT_EQ(after["key_storage_file"], file);

  // The flag is needed because the checks inside the loop would pass silently if no line matched.
  // Lines about other secrets are skipped by name.
  bool fell_back = false;
  for (const auto& line : backend->diagnostics_lines()) {
    if (line["event"] != "secret_store_fallback" || line["fields"]["name"] != "llm-key:openai") continue;
    fell_back = true;
    EXPECT_EQ(line["fields"]["reason"], "the keyring has no default collection");
    EXPECT_EQ(line["fields"]["path"], file);
  }
  EXPECT_TRUE(fell_back);
  EXPECT_EQ(backend->stop(), 0);
  // The configuration directory is not searched here, because its token file is meant to hold the
  // key.
  EXPECT_TRUE(testing::files_containing(backend->dir(), kKey).empty());
  // Nothing was made in the keyring: no collection but its in-memory session one.
  EXPECT_EQ(session.collections().find("/collection/login"), std::string::npos) << session.collections();
}

// A restart finds the key in the file where the last run put it.
TEST_F(KeyringRoutes, ABareKeyringsFileKeyIsFoundThereAfterARestart) {
  SecretServiceSession session(true, SecretServiceSession::Keyring::bare);
  TempDir config;
  auto first = start(session, config.path());
  ASSERT_EQ(
      first->request("PUT", "/config/llm/key", dumps_compact(json{{"provider", "openai"}, {"api_key", kKey}})).status,
      200);
  first->stop();
  // The second start rewrites config.json but leaves mcp-tokens.json alone, so the key can only
  // come from the earlier run.
  auto again = start(session, config.path());
  json answer = again->get("/config/llm").json_body();
  EXPECT_EQ(answer["api_key_source"], "keychain");
  EXPECT_EQ(answer["key_storage_backend"], "file");
  again->stop();
}

// With no service on the bus the backend logs secret_store_file_mode, the event that must be
// absent when the keyring works.
TEST_F(KeyringRoutes, ABusWithoutASecretServiceMeansFileMode) {
  SecretServiceSession bus_only(false);
  TempDir config;
  auto backend = start(bus_only, config.path());
  EXPECT_EQ(backend->get("/config/llm").json_body()["key_storage_backend"], "file");
  ASSERT_EQ(
      backend->request("PUT", "/config/llm/key", dumps_compact(json{{"provider", "openai"}, {"api_key", kKey}})).status,
      200);
  EXPECT_EQ(parse_json(testing::read_text(config / "mcp-tokens.json"))["llm-key:openai"]["secret"], kKey);
  EXPECT_TRUE(logged(*backend, "secret_store_file_mode"));
  backend->stop();
}

}  // namespace
}  // namespace brelvo
