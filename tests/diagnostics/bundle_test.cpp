#include "diagnostics/bundle.h"
#include "diagnostics/zip_reader.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace brelvo {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(BundleRedaction, BlanksEveryServerSecretAndNothingElse) {
  json config = {
      {"dry_run", true},
      {"mcp_servers", json::array({
                          {{"name", "jira"},
                           {"url", "https://anna:pw-123@mcp.example:8443/sse?token=tk-1&mode=full#top"},
                           {"args", json::array({"--api-key", "ak-1", "--Client_Secret=cs-1", "--port", "8080",
                                                 "--auth-token", "at-1", "-v", "--password"})},
                           {"env", {{"K", "v"}, {"N", 5}}},
                           {"headers", {{"Authorization", "x"}}}},
                          {{"name", "plain"}, {"command", "tool"}, {"args", json::array({"--port=1", 7})}},
                          "not a server",
                      })},
  };
  json expected = config;
  json& first = expected["mcp_servers"][0];
  first["url"] = "https://[redacted]@mcp.example:8443/sse?token=[redacted]&mode=[redacted]#top";
  first["args"] = json::array({"--api-key", "[redacted]", "--Client_Secret=[redacted]", "--port", "8080",
                               "--auth-token", "[redacted]", "-v", "--password"});
  first["env"] = {{"K", "[redacted]"}, {"N", "[redacted]"}};
  first["headers"] = {{"Authorization", "[redacted]"}};
  EXPECT_EQ(redacted_config(config), expected);
}

TEST(BundleRedaction, UrlCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://mcp.example/sse", "https://mcp.example/sse"},
      {"https://user@mcp.example", "https://[redacted]@mcp.example"},
      {"http://a:b@h/p?x=1&&y=&z", "http://[redacted]@h/p?x=[redacted]&&y=[redacted]&[redacted]"},
      {"https://h/p?next=a@b", "https://h/p?next=[redacted]"},
      {"https://h/p#k=v", "https://h/p#k=v"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redacted_url(in), out) << in;
}

TEST(BundleRedaction, MemberGate) {
  for (const char* name : {"mcp-tokens.json", "logs/mcp-tokens.json", "crash/backend-runtime.json", "store.db",
                           "logs/store.db-wal", "store.db.bak"})
    EXPECT_FALSE(bundle_member_content(name, "{}", {})) << name;
  EXPECT_FALSE(bundle_member_content("config.json", "{broken", {}));
  // A log folder that is the configuration folder holds the configuration too.
  EXPECT_EQ(bundle_member_content("logs/config.json", R"({"mcp_servers": [{"env": {"K": "v"}}]})", {}),
            dumps_pretty(json{{"mcp_servers", json::array({{{"env", {{"K", "[redacted]"}}}}})}}));

  const std::string clean = "{\"event\":\"a\",\"level\":\"info\",\"source\":\"shell\",\"ts\":\"t\"}";
  const std::string content = clean + "\n" + "{\"event\": \"b\", \"fields\": {\"api_key\": \"sk-live\", \"n\": 1}}\n" +
                              "not json, holds TOKEN123 \n" + "{\"event\": \"cut";
  auto out = bundle_member_content("logs/frontend-fallback.jsonl", content, {"TOKEN123", ""});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, clean + "\n" + "{\"event\": \"b\", \"fields\": {\"api_key\": \"[redacted]\", \"n\": 1}}\n" +
                      "not json, holds [redacted] \n" + "{\"event\": \"cut");

  // Lines of other members are not parsed, but the secrets still go.
  std::string raw = "{\"password\": \"p\"} TOKEN123";
  EXPECT_EQ(bundle_member_content("logs/engine.log", raw, {"TOKEN123"}), "{\"password\": \"p\"} [redacted]");
  EXPECT_EQ(bundle_member_content("audit.log.1", "{\"event\": \"x\", \"secret\": 1}\n", {}),
            "{\"event\": \"x\", \"secret\": \"[redacted]\"}\n");
}

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config_dir());
    fs::create_directories(log_dir() / "crash");
    fs::create_directories(data_dir());
    write_text(log_dir() / "diagnostics-2026-01-02.jsonl", "{\"event\": \"one\"}\n");
    write_text(log_dir() / "desktop-shell.jsonl", "{\"event\":\"two\"}\n");
    write_text(log_dir() / "engine.log", "engine says hi\n");
    write_text(log_dir() / "mcp-tokens.json", "{\"t\": \"tok\"}");
    write_text(log_dir() / "store.db", "sqlite");
    write_text(log_dir() / "crash" / "r1", "{\"kind\": \"panic\"}");
    write_text(log_dir() / "crash" / "r1.ack", "");
    write_text(data_dir() / "audit.log", "{\"ts\": \"t\", \"event\": \"x\"}\n");
    write_text(data_dir() / "audit.log.1", "{\"ts\": \"t\", \"event\": \"old\"}\n");
    fs::create_symlink(data_dir() / "audit.log", log_dir() / "linked.jsonl");
  }

  fs::path config_dir() const { return tmp_ / "config"; }
  fs::path log_dir() const { return tmp_ / "logs"; }
  fs::path data_dir() const { return tmp_ / "out"; }
  fs::path out_dir() const { return tmp_ / "exports"; }

  BundleRequest request() const {
    BundleRequest r;
    r.config_dir = config_dir();
    r.data_dir = data_dir();
    r.config = json{{"dry_run", true}};
    r.version = "3.0.2";
    r.output_dir = out_dir();
    r.log_dir = log_dir();
    r.crash_dir = log_dir() / "crash";
    return r;
  }

  TempDir tmp_;
};

TEST_F(Bundle, MembersInOrderDeflatedOwnerOnly) {
  write_text(config_dir() / "usage-stats.json", "{\"counters\": {}}");
  fs::path path = build_bundle(request());
  EXPECT_EQ(path.parent_path(), out_dir());
  EXPECT_TRUE(path.filename().string().starts_with("brelvo-logs-")) << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the bundle is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_dir()), fs::directory_iterator()), 1);

  auto members = testing::read_zip(path.string());
  EXPECT_EQ(testing::member_names(members),
            (std::vector<std::string>{"manifest.json", "system.json", "config.json", "usage-stats.json",
                                      "logs/desktop-shell.jsonl", "logs/diagnostics-2026-01-02.jsonl",
                                      "logs/engine.log", "crash/r1", "crash/r1.ack", "audit.log", "audit.log.1"}));
  for (const auto& m : members) {
    EXPECT_EQ(m.method, ZIP_CM_DEFLATE) << m.name;
    if (m.name.starts_with("logs/")) {
      EXPECT_EQ(m.content, testing::read_text(log_dir() / m.name.substr(5)));
    }
    if (m.name.starts_with("crash/")) {
      EXPECT_EQ(m.content, testing::read_text(log_dir() / m.name));
    }
    if (m.name.starts_with("audit.log")) {
      EXPECT_EQ(m.content, testing::read_text(data_dir() / m.name));
    }
  }
  json manifest = parse_json(members[0].content);
  EXPECT_EQ(manifest["schema"], 1);
  EXPECT_TRUE(manifest["created_at"].get<std::string>().ends_with("+00:00"));
  json system = parse_json(members[1].content);
  EXPECT_EQ(system["app_version"], "3.0.2");
  for (const char* key : {"runtime_version", "platform", "machine", "locale", "created_at"})
    EXPECT_TRUE(system[key].is_string() && !system[key].get<std::string>().empty()) << key;
  EXPECT_EQ(members[2].content, dumps_pretty(json{{"dry_run", true}}));
}

TEST_F(Bundle, EachFileIsReadWhenAddedSoALaterDeletionCostsOnlyThatFile) {
  // While the engine log is being added, the desktop program removes its own log (already in
  // the archive) and the old audit generation (not yet read).
  BundleRequest r = request();
  r.before_read = [&](const std::string& member) {
    if (member == "logs/engine.log") {
      fs::remove(log_dir() / "desktop-shell.jsonl");
      fs::remove(data_dir() / "audit.log.1");
    }
  };
  auto members = testing::read_zip(build_bundle(r).string());
  auto names = testing::member_names(members);
  EXPECT_EQ(std::count(names.begin(), names.end(), "logs/desktop-shell.jsonl"), 1);
  EXPECT_EQ(members[3].content, "{\"event\":\"two\"}\n");
  EXPECT_EQ(std::count(names.begin(), names.end(), "audit.log.1"), 0);
  EXPECT_EQ(names.back(), "audit.log");
}

TEST_F(Bundle, MissingFoldersAddNothing) {
  BundleRequest r = request();
  r.log_dir = tmp_ / "no-logs";
  r.crash_dir = tmp_ / "no-crash";
  r.data_dir = tmp_ / "no-data";
  EXPECT_EQ(testing::member_names(testing::read_zip(build_bundle(r).string())),
            (std::vector<std::string>{"manifest.json", "system.json", "config.json"}));
}

TEST_F(Bundle, AFailedExportLeavesNoFile) {
  write_text(tmp_ / "blocker", "a file where the folder should be");
  BundleRequest r = request();
  r.output_dir = tmp_ / "blocker" / "exports";
  EXPECT_THROW(build_bundle(r), BundleError);
  EXPECT_FALSE(fs::exists(tmp_ / "blocker" / "exports"));
}

TEST_F(Bundle, LandsInDownloadsWhenThereIsOne) {
  testing::ScopedEnv home("HOME", tmp_.path().string());
  EXPECT_EQ(default_bundle_dir(config_dir()), config_dir());
  fs::create_directories(tmp_ / "Downloads");
  EXPECT_EQ(default_bundle_dir(config_dir()), tmp_ / "Downloads");
}

}  // namespace
}  // namespace brelvo
