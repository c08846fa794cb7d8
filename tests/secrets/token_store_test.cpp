#include "secrets/token_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <thread>

namespace brelvo {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A credential store driven by the test: what it holds, and how it fails.
struct ScriptedCredentials : CredentialStore {
  std::map<std::string, std::string> items;
  std::set<std::string> locked;
  bool read_error = false, write_error = false, delete_error = false;
  std::string refusal;  // what write_refusal answers

  Lookup<std::string> read(const std::string& a) override {
    if (read_error || locked.count(a)) return Lookup<std::string>::failed();
    auto it = items.find(a);
    return it == items.end() ? Lookup<std::string>::none() : Lookup<std::string>::of(it->second);
  }
  Write write(const std::string& a, const std::string& s) override {
    if (locked.count(a)) return Write::locked_item;
    if (write_error) return Write::failed;
    items[a] = s;
    return Write::stored;
  }
  Delete remove(const std::string& a) override {
    if (delete_error || locked.count(a)) return Delete::failed;
    return items.erase(a) ? Delete::deleted : Delete::absent;
  }
  std::string write_refusal(const std::string&) override { return refusal; }
};

TEST(TokenStoreFile, CreatesAPrivateFileAndRoundTrips) {
  TempDir dir;
  fs::path file = dir / "new" / "cfg" / "mcp-tokens.json";
  TokenStore store(file, nullptr, "no credential store");
  EXPECT_EQ(store.backend(), "file");
  EXPECT_TRUE(store.get("srv").absent());
  EXPECT_FALSE(store.set("", json::object()));
  EXPECT_FALSE(store.set_secret("", "x"));
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(store.set("srv", json{{"tokens", {{"access_token", "at-ü"}}}}));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_NE(read_text(file).find("\\u00fc"), std::string::npos);  // ASCII only
  EXPECT_TRUE(store.has_tokens("srv"));
  EXPECT_FALSE(store.has_tokens("other"));

  ASSERT_TRUE(store.set_secret("openai", ""));
  EXPECT_TRUE(store.read_secret("openai").absent());
  ASSERT_TRUE(store.set_secret("openai", "sk-1"));
  EXPECT_EQ(store.read_secret("openai").value, "sk-1");
  EXPECT_EQ(store.get_secret("openai"), "sk-1");

  // A second store on the same path sees the same entries.
  TokenStore again(file, nullptr);
  EXPECT_EQ(again.read_secret("openai").value, "sk-1");
  EXPECT_TRUE(again.delete_secret("openai"));
  EXPECT_TRUE(store.read_secret("openai").absent());
  EXPECT_TRUE(again.delete_secret("never-there"));
}

TEST(TokenStoreFile, EmptyBrokenAndWideFiles) {
  TempDir dir;
  fs::path file = dir / "mcp-tokens.json";
  TokenStore store(file, nullptr);
  write_text(file, "");
  EXPECT_TRUE(store.get("a").absent());

  std::vector<json> warnings;
  store.set_warn([&](const std::string& event, const json& fields) {
    EXPECT_EQ(event, "secret_file_unreadable");
    warnings.push_back(fields);
  });
  auto copies = [&] {
    std::map<std::string, std::string> out;  // name to bytes
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("mcp-tokens.json.corrupt-")) {
        EXPECT_EQ(mode_of(e.path()), 0600u);
        out[e.path().filename().string()] = read_text(e.path());
      }
    return out;
  };
  // A damaged file is never replaced: writes fail, naming it, and its bytes are copied once.
  const std::string cut = R"({"llm-key:store-content-key": {"secret": "k"}, "srv": {"tok)";
  for (const std::string& broken : {cut, std::string("[1, 2]"), cut}) {
    write_text(file, broken);
    EXPECT_TRUE(store.get("a").unavailable()) << broken;
    EXPECT_TRUE(store.read_secret("store-content-key").unavailable());
    EXPECT_FALSE(store.has_tokens("a"));
    EXPECT_FALSE(store.set("a", json{{"x", 1}}));
    EXPECT_FALSE(store.set_secret("openai", "sk-2"));
    EXPECT_FALSE(store.remove("srv"));
    EXPECT_EQ(read_text(file), broken);
    std::string why = store.file_refusal();
    EXPECT_NE(why.find(file.string()), std::string::npos) << why;
    EXPECT_NE(why.find(".corrupt-"), std::string::npos) << why;
  }
  auto kept = copies();
  ASSERT_EQ(kept.size(), 2u) << "the cut file came back: no second copy";
  std::set<std::string> bytes;
  for (const auto& [name, content] : kept) bytes.insert(content);
  EXPECT_EQ(bytes, (std::set<std::string>{cut, "[1, 2]"}));
  EXPECT_EQ(warnings.size(), 3u);  // each time the damage is found anew, copied or not
  EXPECT_EQ(warnings[2]["kept_as"], warnings[0]["kept_as"]);
  // Another store on the path shares what was kept.
  TokenStore other(file, nullptr);
  EXPECT_FALSE(other.set("a", json::object()));
  EXPECT_EQ(copies().size(), 2u);

  // Repaired: everything the file held is there again, and writes go through.
  write_text(file, R"({"llm-key:store-content-key": {"secret": "k"}})");
  EXPECT_EQ(store.file_refusal(), "");
  EXPECT_EQ(store.read_secret("store-content-key").value, "k");
  ASSERT_TRUE(store.set("a", json{{"x", 1}}));
  json repaired = parse_json(read_text(file));
  EXPECT_EQ(repaired.size(), 2u);
  EXPECT_EQ(repaired["a"], (json{{"x", 1}}));
  EXPECT_EQ(repaired["llm-key:store-content-key"], (json{{"secret", "k"}}));

  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(store.set("b", json::object()));
  EXPECT_EQ(mode_of(file), 0600u);

  // A folder that cannot be made: the write fails, nothing is reported stored.
  write_text(dir / "blocker", "a file, not a folder");
  TokenStore blocked(dir / "blocker" / "mcp-tokens.json", nullptr);
  EXPECT_FALSE(blocked.set("a", json::object()));
}

TEST(TokenStoreFile, ConcurrentWritersFromSeveralStoresLoseNothing) {
  TempDir dir;
  fs::path file = dir / "mcp-tokens.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      TokenStore store(file, nullptr);  // each thread its own store on one path
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(store.set_secret("t" + std::to_string(t) + "-" + std::to_string(i), "v"));
    });
  }
  for (auto& th : threads) th.join();
  json all = parse_json(read_text(file));
  EXPECT_EQ(all.size(), 80u);
}

TEST(TokenStoreKeyring, FallsBackToTheFileAndTellsAbsentFromUnavailable) {
  TempDir dir;
  fs::path file = dir / "mcp-tokens.json";
  auto creds = std::make_unique<ScriptedCredentials>();
  ScriptedCredentials* c = creds.get();
  TokenStore store(file, std::move(creds));
  EXPECT_EQ(store.backend(), "keyring");

  ASSERT_TRUE(store.set_secret("openai", "in-keyring"));
  EXPECT_EQ(parse_json(c->items.at("llm-key:openai")), (json{{"secret", "in-keyring"}}));
  EXPECT_FALSE(fs::exists(file));

  // A refused keyring write lands in the file and is found again.
  c->write_error = true;
  ASSERT_TRUE(store.set_secret("anthropic", "in-file"));
  EXPECT_EQ(store.read_secret("anthropic").value, "in-file");
  c->write_error = false;

  // Both places: the keyring wins.
  c->items["llm-key:anthropic"] = dumps_compact(json{{"secret", "keyring-wins"}});
  EXPECT_EQ(store.read_secret("anthropic").value, "keyring-wins");

  // A read error with no file entry is unavailable, never absent.
  c->read_error = true;
  EXPECT_TRUE(store.read_secret("openai").unavailable());
  EXPECT_TRUE(store.get("srv").unavailable());
  EXPECT_FALSE(store.has_tokens("srv"));
  c->read_error = false;

  // Delete removes the name from both places.
  EXPECT_TRUE(store.delete_secret("anthropic"));
  EXPECT_FALSE(c->items.count("llm-key:anthropic"));
  EXPECT_FALSE(parse_json(read_text(file)).contains("llm-key:anthropic"));
  EXPECT_TRUE(store.read_secret("anthropic").absent());
}

// Each entry's place is where it really went: a refused keyring write lands in the file, says why
// in one warning (never with the secret), and later stores on the same file see it there.
TEST(TokenStoreKeyring, EachEntryKnowsItsPlaceAndWhy) {
  struct Case {
    const char* name;
    bool write_error;
    std::string refusal;
    SecretPlace place;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"the keyring takes it", false, "", {"keyring", ""}, false},
      {"no default collection",
       true,
       "the keyring has no default collection",
       {"file", "the keyring has no default collection"},
       true},
      {"a refusal without a reason", true, "", {"file", "the keyring refused the write"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path file = dir / "mcp-tokens.json";
    auto creds = std::make_unique<ScriptedCredentials>();
    ScriptedCredentials* scripted = creds.get();
    TokenStore store(file, std::move(creds));
    std::vector<std::pair<std::string, json>> warnings;
    store.set_warn([&](const std::string& event, const json& fields) { warnings.emplace_back(event, fields); });
    scripted->write_error = c.write_error;
    scripted->refusal = c.refusal;
    ASSERT_TRUE(store.set_secret("openai", "sk-place-secret"));
    EXPECT_EQ(store.place_of("llm-key:openai"), c.place);
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].first, "secret_store_fallback");
      EXPECT_EQ(warnings[0].second,
                (json{{"name", "llm-key:openai"}, {"reason", c.place.why}, {"path", file.string()}}));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    // A later store on the same places finds the entry where it is.
    scripted->write_error = false;
    scripted->refusal.clear();
    auto again_creds = std::make_unique<ScriptedCredentials>();
    again_creds->items = scripted->items;
    TokenStore again(file, std::move(again_creds));
    EXPECT_EQ(again.place_of("llm-key:openai").where, c.place.where);
    // Removed, it is where a new write would go.
    ASSERT_TRUE(store.delete_secret("openai"));
    EXPECT_EQ(store.place_of("llm-key:openai"), (SecretPlace{"keyring", ""}));
    scripted->refusal = "the keyring has no default collection";
    EXPECT_EQ(store.place_of("llm-key:openai"), (SecretPlace{"file", "the keyring has no default collection"}));
    EXPECT_EQ(store.place_of(""), (SecretPlace{"file", "the keyring has no default collection"}));
  }
  TempDir dir;
  TokenStore file_mode(dir / "mcp-tokens.json", nullptr, "no D-Bus session bus");
  EXPECT_EQ(file_mode.place_of("llm-key:openai"), (SecretPlace{"file", "no D-Bus session bus"}));
}

TEST(TokenStoreKeyring, ALockedItemIsUnavailableAndIsNeitherShadowedNorReportedDeleted) {
  TempDir dir;
  fs::path file = dir / "mcp-tokens.json";
  auto creds = std::make_unique<ScriptedCredentials>();
  ScriptedCredentials* c = creds.get();
  TokenStore store(file, std::move(creds));
  ASSERT_TRUE(store.set_secret("openai", "old"));
  c->locked.insert("llm-key:openai");

  EXPECT_TRUE(store.read_secret("openai").unavailable());
  EXPECT_FALSE(store.set_secret("openai", "new"));
  EXPECT_FALSE(fs::exists(file));  // no file entry for the locked item to shadow later
  EXPECT_FALSE(store.delete_secret("openai"));

  c->locked.clear();
  EXPECT_EQ(store.read_secret("openai").value, "old");
}

TEST(TokenStore, ReservedNames) {
  for (const char* name : {"llm-key:openai", "graph-token:x", "llm-key:"})
    EXPECT_TRUE(TokenStore::is_reserved_name(name)) << name;
  for (const char* name : {"jira", "store-content-key", "llm-keyx"})
    EXPECT_FALSE(TokenStore::is_reserved_name(name)) << name;
}

}  // namespace
}  // namespace brelvo
