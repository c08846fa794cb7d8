// The desktop program's own diagnostics bundle, read back with the ZIP library: through the
// harness command with planted secrets, and directly for the folder and member rules.
#include "lib/bundle_export.h"
#include "desktop_test_util.h"
#include "harness_process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <sys/stat.h>
#include <ctime>

namespace brelvo::testing {
namespace {

using namespace std::chrono_literals;

struct Member {
  std::string name;
  std::string content;
  zip_uint16_t method = 0;
  std::time_t mtime = 0;
};

std::vector<Member> read_zip(const fs::path& path) {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(za, nullptr) << path;
  std::vector<Member> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    Member m{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f) {
      zip_fread(f, m.content.data(), m.content.size());
      zip_fclose(f);
    }
    out.push_back(std::move(m));
  }
  zip_close(za);
  return out;
}

std::vector<std::string> names(const std::vector<Member>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.name);
  return out;
}

const Member* find(const std::vector<Member>& members, const std::string& name) {
  for (const auto& m : members)
    if (m.name == name) return &m;
  return nullptr;
}

class BundleTest : public ::testing::Test {
 protected:
  BundleTest() {
    fs::create_directories(app());
    fs::create_directories(tmp / "bin");
    fs::create_symlink(FAKE_BACKEND_BIN, tmp / "bin" / "brelvo-backend");
  }
  fs::path home() const { return tmp / "home"; }
  fs::path app() const { return home() / ".local/share/app.brelvo.desktop"; }
  fs::path config() const { return home() / ".config/app.brelvo.desktop"; }
  fs::path logs() const { return home() / ".local/state/app.brelvo.desktop/logs"; }

  TempDir tmp;
};

TEST_F(BundleTest, ExportHoldsTheMembersWithEverySecretBlanked) {
  json server = {{"name", "tools"},
                 {"env", {{"TOKEN", "sekrit-env"}, {"PORT", 5}}},
                 {"headers", {{"Authorization", "Bearer sekrit-header"}}},
                 {"url", "https://user:sekrit-url@tools.example/x?key=sekrit-query"},
                 {"args", {"--api-key", "sekrit-arg"}}};
  write_text(config() / "config.json",
             json({{"mcp_servers", {server}},
                   {"llm", {{"base_url", "https://me:sekrit-llm-pass@llm.example/v1?key=sekrit-llm-key"}}},
                   {"queue_path", "./out/queue.json"},
                   {"zeta", 1},
                   {"alpha", 2}})
                 .dump(2));
  write_text(config() / "usage-stats.json", R"({"runs":3})");
  write_text(app() / "out" / "audit.log", R"({"event":"x","api_key":"sekrit-audit"})"
                                          "\n");
  write_text(app() / "out" / "audit.log.1", "older\n");
  write_text(logs() / "b.log", "plain line\n");
  write_text(logs() / "mcp-tokens.json", R"({"t":"sekrit-tokens"})");
  write_text(logs() / "backend-runtime.json", R"({"token":"sekrit-runtime"})");
  write_text(logs() / "store.db", "sekrit-store");
  write_text(logs() / "sub" / "inner.log", "sekrit-sub");
  write_text(logs() / "bad-\xff.log", "sekrit-name");
  fs::create_directories(home() / "Downloads");

  Harness h(tmp.path(), {{"BRELVO_BACKEND", (tmp / "bin" / "brelvo-backend").string()}});
  ASSERT_TRUE(h.wait_host("ready"));
  json info = h.command("get_backend_info");
  ASSERT_TRUE(info["ok"].get<bool>()) << info;
  std::string token = info["value"]["token"];
  // The token turns up in a log the bundle copies.
  write_text(logs() / "a.log", "header Bearer " + token + "\n");

  json r = h.command("export_diagnostics_bundle");
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  fs::path path = r["value"].get<std::string>();
  EXPECT_EQ(path.parent_path(), home() / "Downloads");
  EXPECT_TRUE(path.filename().string().starts_with("brelvo-logs-"));
  EXPECT_EQ(file_names(home() / "Downloads"), std::vector<std::string>{path.filename().string()}) << "no temporary";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto members = read_zip(path);
  std::vector<std::string> logs_members;
  for (const auto& n : file_names(logs()))
    if (n != "sub" && n != "crash" && n != "mcp-tokens.json" && n != "backend-runtime.json" && n != "store.db" &&
        n.find('\xff') == std::string::npos)
      logs_members.push_back("logs/" + n);
  std::vector<std::string> expected = {"manifest.json", "system.json", "config.json", "usage-stats.json"};
  expected.insert(expected.end(), logs_members.begin(), logs_members.end());
  for (const auto& n : file_names(logs() / "crash")) expected.push_back("crash/" + n);
  expected.push_back("audit.log");
  expected.push_back("audit.log.1");
  EXPECT_EQ(names(members), expected);
  EXPECT_TRUE(find(members, "crash/session.lock"));
  EXPECT_TRUE(find(members, "logs/desktop-shell.jsonl"));

  for (const auto& m : members) {
    EXPECT_EQ(m.method, ZIP_CM_DEFLATE) << m.name;
    std::tm tm{};
    ::localtime_r(&m.mtime, &tm);
    EXPECT_EQ(std::vector<int>({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min}),
              std::vector<int>({1980, 1, 1, 0, 0}))
        << m.name;
    EXPECT_EQ(m.content.find("sekrit"), std::string::npos) << m.name << ": " << m.content;
    EXPECT_EQ(m.content.find(token), std::string::npos) << m.name;
  }
  json manifest = parse_json(find(members, "manifest.json")->content);
  EXPECT_EQ(manifest["produced_by"], "desktop-shell");
  EXPECT_EQ(manifest["schema"], 1);
  EXPECT_TRUE(manifest["created_at"].get<std::string>().ends_with("Z"));
  json system = parse_json(find(members, "system.json")->content);
  EXPECT_EQ(system["app_version"], "3.0.2");
  EXPECT_EQ(system["platform"], "linux");

  const std::string& config_text = find(members, "config.json")->content;
  EXPECT_EQ(config_text.find(' '), std::string::npos) << "compact";
  EXPECT_LT(config_text.find("\"alpha\""), config_text.find("\"zeta\"")) << "keys sorted";
  json blanked = parse_json(config_text)["mcp_servers"][0];
  EXPECT_EQ(blanked["env"], json({{"PORT", "[redacted]"}, {"TOKEN", "[redacted]"}}));
  EXPECT_EQ(blanked["headers"], json({{"Authorization", "[redacted]"}}));
  EXPECT_EQ(blanked["name"], "tools");
  EXPECT_EQ(parse_json(config_text)["llm"]["base_url"], "https://[redacted]@llm.example/v1?key=[redacted]");
  EXPECT_EQ(find(members, "audit.log.1")->content, "older\n");

  auto exported = events_named(read_jsonl(logs() / "desktop-shell.jsonl"), "bundle_exported");
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0]["fields"], json({{"by", "desktop-shell"}}));
  EXPECT_EQ(exported[0]["level"], "info");
}

TEST_F(BundleTest, FolderAndMemberRules) {
  ScopedEnv env({{"HOME", home().string()}, {"USERPROFILE", std::nullopt}, {"BRELVO_LOG_DIR", logs().string()}});
  shell::BundleExportContext ctx{config(), logs(), logs() / "crash", app(), {}, {}};

  // Neither Downloads nor the configuration folder: nothing written.
  auto missing = shell::export_bundle(ctx);
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_TRUE(std::get<std::string>(missing).starts_with("create zip: ")) << std::get<std::string>(missing);

  // No Downloads: the configuration folder; no config.json: neither config nor audit trail.
  fs::create_directories(config());
  write_text(app() / "out" / "audit.log", "{}\n");
  auto written = shell::export_bundle(ctx);
  ASSERT_TRUE(std::holds_alternative<fs::path>(written)) << std::get<std::string>(written);
  fs::path path = std::get<fs::path>(written);
  EXPECT_EQ(path.parent_path(), config());
  EXPECT_EQ(file_names(config()), std::vector<std::string>{path.filename().string()});
  EXPECT_EQ(names(read_zip(path)), (std::vector<std::string>{"manifest.json", "system.json"}));
}

}  // namespace
}  // namespace brelvo::testing
