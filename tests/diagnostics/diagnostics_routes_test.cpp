#include "common/clock.h"
#include "common/text.h"
#include "diagnostics/zip_reader.h"
#include "support/small_disk.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

namespace brelvo {
namespace {

using testing::BackendProcess;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(parse_json(line));
  return out;
}

std::vector<std::string> regular_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && !e.is_symlink()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string log_line(const std::string& level, const std::string& source, const std::string& event,
                     const std::string& extra = "") {
  return "{\"event\":\"" + event + "\"," + extra + "\"level\":\"" + level + "\",\"source\":\"" + source +
         "\",\"ts\":\"" + utc_now_iso() + "\"}\n";
}

TEST(DiagnosticsExport, WritesTheBundleWithEverySecretBlanked) {
  TempDir home;  // no Downloads folder: the bundle lands beside config.json
  json config = {
      {"mcp_servers",
       json::array({
           {{"name", "shape"}, {"command", "tool"}, {"env", {{"K", "v"}}}, {"headers", {{"Authorization", "x"}}}},
           {{"name", "jira"},
            {"url", "https://anna:URLPASS-5b1@mcp.example/sse?token=URLTOKEN-77c"},
            {"args", json::array({"--api-key", "ARGKEY-3d2", "--token=ARGTOKEN-9e1"})},
            {"env", {{"JIRA_TOKEN", "ENVSECRET-a41"}}},
            {"headers", {{"X-Api", "HDRSECRET-c08"}}}},
       })},
      {"llm", {{"base_url", "https://me:LLMURLPASS-4c7@llm.example/v1?api-key=LLMURLKEY-d19"}}}};
  // No session bus: the key goes to the owner-only fallback file, never to a real keyring.
  BackendProcess backend(
      {.env = {{"HOME", home.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
       .config_json = dumps_pretty(config)});
  const std::string token = backend.token();
  const fs::path logs = backend.log_dir();
  auto stored = backend.request("PUT", "/config/llm/key", R"({"provider": "openai", "api_key": "LLMKEY-6e2"})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  const std::string clean_shell = log_line("info", "shell", "app_start");
  write_text(logs / "desktop-shell.jsonl",
             clean_shell + log_line("warn", "shell", "proxy_failed", "\"fields\":{\"url\":\"Bearer " + token + "\"},"));
  write_text(logs / "frontend-fallback.jsonl",
             log_line("info", "frontend", "saved", "\"fields\":{\"api_key\":\"FRONTKEY-1f3\"},"));
  write_text(logs / "engine.log", "GET /api with Authorization: Bearer " + token + "\n");
  write_text(logs / "mcp-tokens.json", "{\"jira\": \"MCPTOKEN-0aa\"}");
  write_text(logs / "crash" / "r1", "{\"kind\": \"panic\"}\n");
  write_text(backend.data_dir() / "audit.log.1", "{\"ts\": \"2026-01-01T00:00:00\", \"event\": \"old\"}\n");
  ASSERT_EQ(backend.request("DELETE", "/notes").status, 200);
  std::vector<std::string> log_files = regular_names(logs);

  auto r = backend.request("POST", "/diagnostics/export");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["ok"], true);
  fs::path path = r.json_body()["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), backend.config_path().parent_path());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto members = testing::read_zip(path.string());
  std::vector<std::string> expected = {"manifest.json", "system.json", "config.json"};
  for (const auto& name : log_files)
    if (name != "mcp-tokens.json") expected.push_back("logs/" + name);
  for (const char* name : {"crash/r1", "audit.log", "audit.log.1"}) expected.push_back(name);
  EXPECT_EQ(testing::member_names(members), expected);

  const std::string planted[] = {"URLPASS-5b1",   "URLTOKEN-77c",   "ARGKEY-3d2",    "ARGTOKEN-9e1",
                                 "ENVSECRET-a41", "HDRSECRET-c08",  "FRONTKEY-1f3",  "MCPTOKEN-0aa",
                                 "LLMKEY-6e2",    "LLMURLPASS-4c7", "LLMURLKEY-d19", token};
  for (const auto& m : members) {
    EXPECT_EQ(m.method, ZIP_CM_DEFLATE) << m.name;
    for (const auto& secret : planted) EXPECT_EQ(m.content.find(secret), std::string::npos) << m.name << ": " << secret;
    if (m.name == "crash/r1" || m.name == "audit.log.1") {
      EXPECT_EQ(m.content, read_text(m.name == "crash/r1" ? logs / m.name : backend.data_dir() / m.name));
    } else if (m.name == "audit.log" || m.name.starts_with("logs/diagnostics-")) {
      // Both grow after the export (its own audit and log lines).
      std::string file = read_text(m.name == "audit.log" ? backend.data_dir() / m.name : logs / m.name.substr(5));
      EXPECT_TRUE(file.starts_with(m.content)) << m.name;
      EXPECT_FALSE(m.content.empty()) << m.name;
    } else if (m.name == "logs/desktop-shell.jsonl") {
      EXPECT_TRUE(m.content.starts_with(clean_shell));
      EXPECT_NE(m.content.find("Bearer [redacted]"), std::string::npos);
    } else if (m.name == "config.json") {
      json servers = parse_json(m.content)["mcp_servers"];
      EXPECT_EQ(servers[0]["env"], (json{{"K", "[redacted]"}}));
      EXPECT_EQ(servers[0]["headers"], (json{{"Authorization", "[redacted]"}}));
      EXPECT_EQ(servers[1]["args"], json::array({"--api-key", "[redacted]", "--token=[redacted]"}));
      EXPECT_EQ(parse_json(m.content)["llm"]["base_url"], "https://[redacted]@llm.example/v1?api-key=[redacted]");
    }
  }
  EXPECT_EQ(json_lines(read_text(backend.data_dir() / "audit.log")).back()["event"], "diagnostics_exported");
  auto diag = backend.diagnostics_lines();
  EXPECT_TRUE(std::any_of(diag.begin(), diag.end(), [](const json& l) { return l["event"] == "bundle_exported"; }));
}

// A full disk where the bundle goes: the answer names the bundle and the lack of space, never the
// hidden file the bundle is first written to.
TEST(DiagnosticsExport, AFullDiskIsNamedWithTheBundleNotItsTemporaryFile) {
  TempDir work;
  testing::SmallDisk disk(work.path());
  BRELVO_REQUIRE_SMALL_DISK(disk);
  fs::create_directories(work / "home");  // no Downloads folder: the bundle goes beside config.json
  BackendProcess backend({.env = {{"BRELVO_CONFIG", (disk.mount() / "config.json").string()},
                                  {"HOME", (work / "home").string()},
                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
                          .wrapper = disk.wrapper()});
  disk.fill();
  auto r = backend.request("POST", "/diagnostics/export");
  EXPECT_EQ(r.status, 500) << r.body;
  const std::string detail = r.json_body().value("detail", "");
  EXPECT_TRUE(detail.starts_with("could not write the bundle: write " + (disk.mount() / "brelvo-logs-").string()))
      << detail;
  EXPECT_TRUE(detail.ends_with(".zip: No space left on device")) << detail;
  EXPECT_EQ(detail.find(".tmp-"), std::string::npos) << detail;
  for (const auto& entry : fs::directory_iterator(disk.outside(disk.mount())))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".brelvo-logs-")) << entry.path();

  disk.release();
  EXPECT_EQ(backend.request("POST", "/diagnostics/export").status, 200);
  EXPECT_EQ(backend.stop(), 0);
}

class DiagnosticsRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new TempDir();
    backend = new BackendProcess(
        {.env = {{"HOME", home->path().string()}}, .config_json = R"({"diagnostics": {"usage_stats_enabled": true}})"});
  }
  static void TearDownTestSuite() {
    backend->stop();
    delete backend;
    delete home;
  }
  static testing::HttpResult send(const std::string& method, const std::string& path, const json& body) {
    return backend->request(method, path, dumps_compact(body));
  }
  static json logs(const std::string& query) {
    auto r = backend->get("/diagnostics/logs?" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body()["entries"];
  }
  static json settings() { return backend->get("/config/diagnostics").json_body(); }
  static json put_settings(bool usage, std::optional<int> retention = std::nullopt) {
    json body = {{"usage_stats_enabled", usage}, {"crash_prompt_enabled", false}, {"verbose", false}};
    if (retention) body["retention_days"] = *retention;
    auto r = send("PUT", "/config/diagnostics", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return settings();
  }

  static TempDir* home;
  static BackendProcess* backend;
};

TempDir* DiagnosticsRoutes::home = nullptr;
BackendProcess* DiagnosticsRoutes::backend = nullptr;

TEST_F(DiagnosticsRoutes, FrontendEntriesAreCutAndKeptApart) {
  json entries = json::array();
  for (int i = 0; i < 150; ++i) entries.push_back(json{{"event", "bulk_" + std::to_string(i)}});
  ASSERT_EQ(send("POST", "/diagnostics/log", json{{"entries", entries}}).status, 200);
  json bulk = logs("limit=1000&q=bulk_");
  ASSERT_EQ(bulk.size(), 100u);
  EXPECT_EQ(bulk.front()["event"], "bulk_0");
  EXPECT_EQ(bulk.back()["event"], "bulk_99");

  std::string long_event;
  for (int i = 0; i < 200; ++i) long_event += "é";
  ASSERT_EQ(
      send("POST", "/diagnostics/log",
           json{{"entries", json::array({json{{"event", long_event}}, json{{"event", "odd_level"}, {"level", "fatal"}},
                                         json{{"event", "own_source"}, {"fields", {{"source", "x"}}}}})}})
          .status,
      200);
  json frontend = logs("source=frontend&limit=20");
  ASSERT_GE(frontend.size(), 3u);
  json recent(frontend.end() - 3, frontend.end());
  EXPECT_EQ(code_point_count(recent[0]["event"].get<std::string>()), 120u);
  EXPECT_EQ(recent[1]["level"], "info");
  EXPECT_EQ(recent[2]["source"], "frontend");
  EXPECT_EQ(recent[2]["fields"], (json{{"source", "x"}}));

  for (const auto& body : {json{{"entries", json::array({json{{"level", "info"}}})}}, json{{"entries", "x"}},
                           json{{"entries", nullptr}}, json::object()})
    EXPECT_EQ(send("POST", "/diagnostics/log", body).status, 422) << body.dump();
}

TEST_F(DiagnosticsRoutes, FiltersReachAllThreeKindsOfFile) {
  const fs::path dir = backend->log_dir();
  write_text(dir / "desktop-shell.jsonl",
             log_line("error", "shell", "shell_broke") + log_line("info", "shell", "shell_fine"));
  write_text(dir / "frontend-fallback.jsonl",
             log_line("error", "frontend", "fallback_broke") + log_line("info", "frontend", "fallback_fine"));
  ASSERT_EQ(send("POST", "/diagnostics/log",
                 json{{"entries", json::array({json{{"event", "ui_broke"}, {"level", "error"}}})}})
                .status,
            200);
  auto events = [](const json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["event"]);
    return out;
  };
  json errors = logs("level=error&limit=1000");
  for (const auto& e : errors) EXPECT_EQ(e["level"], "error") << e.dump();
  for (const char* name : {"shell_broke", "fallback_broke", "ui_broke"}) {
    auto names = events(errors);
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  json frontend = logs("source=frontend&limit=1000");
  auto names = events(frontend);
  for (const auto& e : frontend) EXPECT_EQ(e["source"], "frontend");
  EXPECT_NE(std::find(names.begin(), names.end(), "fallback_fine"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "ui_broke"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "shell_fine"), names.end());
}

TEST_F(DiagnosticsRoutes, VerboseSessionLetsDebugLinesThrough) {
  auto debug_line = [](const std::string& event) {
    return json{{"entries", json::array({json{{"event", event}, {"level", "debug"}}})}};
  };
  ASSERT_EQ(send("POST", "/diagnostics/log", debug_line("quiet_debug")).status, 200);
  ASSERT_EQ(send("POST", "/diagnostics/verbose-session", json{{"enabled", true}}).status, 200);
  ASSERT_EQ(send("POST", "/diagnostics/log", debug_line("loud_debug")).status, 200);
  ASSERT_EQ(send("POST", "/diagnostics/verbose-session", json{{"enabled", false}}).status, 200);
  EXPECT_EQ(logs("q=quiet_debug").size(), 0u);
  EXPECT_EQ(logs("q=loud_debug").size(), 1u);
  for (const auto& body : {json::object(), json{{"enabled", nullptr}}})
    EXPECT_EQ(send("POST", "/diagnostics/verbose-session", body).status, 422) << body.dump();
}

TEST_F(DiagnosticsRoutes, AuditLimitsAreClamped) {
  std::string lines;
  for (int i = 0; i < 1100; ++i)
    lines += "{\"ts\": \"2026-01-01T00:00:00\", \"event\": \"filler\", \"n\": " + std::to_string(i) + "}\n";
  testing::write_text(backend->data_dir() / "audit.log", lines);
  const std::pair<const char*, std::size_t> cases[] = {
      {"/audit?limit=0", 1}, {"/audit?limit=5000", 1000}, {"/audit", 200}, {"/audit?limit=7", 7}};
  for (const auto& [path, count] : cases) {
    auto r = backend->get(path);
    ASSERT_EQ(r.status, 200) << path;
    json events = r.json_body()["events"];
    EXPECT_EQ(events.size(), count) << path;
    EXPECT_EQ(events.back()["n"], 1099) << path;
  }
  EXPECT_EQ(backend->get("/audit?limit=many").status, 422);
}

TEST_F(DiagnosticsRoutes, SettingsClampRetentionAndKeepConsentRight) {
  const fs::path counters = backend->config_path().parent_path() / "usage-stats.json";
  ASSERT_TRUE(fs::exists(counters));  // counted the start, with consent
  json s = settings();
  EXPECT_EQ(s["usage_stats_enabled"], true);
  EXPECT_EQ(s["logs_dir"], backend->log_dir().string());
  json first_consent = s["consented_at"];

  // While counters are on, the bundle carries them.
  auto exported = backend->request("POST", "/diagnostics/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  auto names = testing::member_names(testing::read_zip(exported.json_body()["path"].get<std::string>()));
  EXPECT_EQ(names[3], "usage-stats.json");

  s = put_settings(true, 0);
  EXPECT_EQ(s["retention_days"], 1);
  EXPECT_EQ(s["consented_at"], first_consent);  // unchanged consent keeps its time
  EXPECT_EQ(s["crash_prompt_enabled"], false);
  EXPECT_EQ(put_settings(true, 365)["retention_days"], 90);
  EXPECT_EQ(put_settings(true)["retention_days"], 14);

  s = put_settings(false);
  EXPECT_TRUE(s["consented_at"].is_null());
  EXPECT_FALSE(fs::exists(counters));
  json saved = parse_json(read_text(backend->config_path()))["diagnostics"];
  EXPECT_EQ(saved["usage_stats_enabled"], false);
  EXPECT_TRUE(saved["consented_at"].is_null());

  s = put_settings(true);
  ASSERT_TRUE(s["consented_at"].is_string());
  EXPECT_NE(s["consented_at"], first_consent);
  EXPECT_FALSE(fs::exists(counters));  // counting starts again from nothing
  EXPECT_EQ(parse_json(read_text(backend->config_path()))["diagnostics"]["consented_at"], s["consented_at"]);

  auto audit = json_lines(read_text(backend->data_dir() / "audit.log"));
  EXPECT_EQ(audit.back()["event"], "diagnostics_config_saved");
  EXPECT_EQ(audit.back()["usage_stats"], true);
  EXPECT_EQ(audit.back()["crash_prompt"], false);

  EXPECT_EQ(send("PUT", "/config/diagnostics", json{{"usage_stats_enabled", true}}).status, 422);
  EXPECT_EQ(send("PUT", "/config/diagnostics",
                 json{{"usage_stats_enabled", nullptr}, {"crash_prompt_enabled", true}, {"verbose", true}})
                .status,
            422);
  EXPECT_EQ(send("PUT", "/config/diagnostics",
                 json{{"usage_stats_enabled", true}, {"crash_prompt_enabled", true}, {"verbose", "maybe"}})
                .status,
            422);
}

}  // namespace
}  // namespace brelvo
