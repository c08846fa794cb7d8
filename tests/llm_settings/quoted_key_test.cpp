// A model server that refuses the key and quotes it back (whole, cut short, a slice from its
// middle, in upper case): no run of the key reaches an answer, a log line or a member of the
// diagnostics bundle. And a full disk in file mode is
// named as such, not blamed on the keyring.
#include "diagnostics/zip_reader.h"
#include "fakes/fake_llm_server.h"
#include "llm_settings/route_env.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

using testing::BackendProcess;
using testing::FakeLlmServer;
using testing::TempDir;

// The key's tail: what a server quoting it cut short leaves.
std::string tail_of(const std::string& key) {
  return key.substr(key.size() - 4);
}

// Every file under `root` that quotes a run of `key`.
std::vector<std::string> files_quoting(const fs::path& root, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !testing::quoted_run(testing::read_text(e.path()), key).empty())
      out.push_back(e.path().string());
  return out;
}

TEST(QuotedKey, ReachesNoAnswerLogOrBundleMember) {
  const std::string openai_key = "sk-live-Q7f3nL0pX9aZ2vB8wKc4";
  const std::string anthropic_key = "sk-ant-api03-Zx81LmQ0pR7tW3yV5nB2q";
  FakeLlmServer openai(FakeLlmServer::Flavor::OpenAI);
  FakeLlmServer anthropic(FakeLlmServer::Flavor::Anthropic);
  openai.set_key_echo_refusal(true);
  anthropic.set_key_echo_refusal(true);
  TempDir env_dir;
  auto env = testing::no_session_bus(env_dir);
  fs::create_directories(env_dir / "home");  // no Downloads folder: the bundle lands beside config.json
  env["HOME"] = (env_dir / "home").string();
  env["ANTHROPIC_BASE_URL"] = anthropic.root_url();
  BackendProcess backend({.env = env, .config_json = R"({"llm": {"provider": "openai", "model": "gpt-test"}})"});
  auto send = [&](const std::string& method, const std::string& path, const json& body) {
    auto r = backend.request(method, path, body.is_null() ? "" : dumps_compact(body));
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return r.body;
  };

  struct Flavor {
    json llm;
    std::string key;
    json listing;
  };
  const Flavor flavors[] = {
      {{{"provider", "openai_compatible"}, {"model", "m1"}, {"base_url", openai.base_url()}},
       openai_key,
       {{"provider", "openai_compatible"}, {"base_url", openai.base_url()}}},
      {{{"provider", "anthropic"}, {"model", "claude-test"}}, anthropic_key, {{"provider", "anthropic"}}},
  };
  std::vector<std::string> answers;
  for (const auto& f : flavors) {
    send("PUT", "/config/llm", f.llm);
    send("PUT", "/config/llm/key", {{"provider", f.llm["provider"]}, {"api_key", f.key}});
    answers.push_back(send("POST", "/config/llm/test", nullptr));
    answers.push_back(send("POST", "/config/llm/models", f.listing));
  }
  // The servers did get the keys and answered with them.
  EXPECT_EQ(openai.requests().at(0).header("authorization"), "Bearer " + openai_key);
  EXPECT_EQ(anthropic.requests().at(0).header("x-api-key"), anthropic_key);
  for (const auto& answer : answers) {
    EXPECT_NE(answer.find("HTTP 401: "), std::string::npos) << answer;
    EXPECT_NE(answer.find("[redacted]"), std::string::npos) << answer;
  }
  std::size_t logged_tests = 0;
  for (const auto& line : backend.diagnostics_lines()) logged_tests += line["event"] == "llm_test";
  EXPECT_EQ(logged_tests, 2u);

  auto exported = backend.request("POST", "/diagnostics/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  auto members = testing::read_zip(exported.json_body()["path"].get<std::string>());
  ASSERT_FALSE(members.empty());

  for (const std::string& key : {openai_key, anthropic_key}) {
    for (const auto& answer : answers) {
      EXPECT_EQ(testing::quoted_run(answer, key), "") << answer;
      EXPECT_EQ(answer.find(tail_of(key)), std::string::npos) << answer;
    }
    for (const auto& m : members) EXPECT_EQ(testing::quoted_run(m.content, key), "") << m.name;
    auto hits = files_quoting(backend.log_dir(), key);
    EXPECT_TRUE(hits.empty()) << key << " in " << (hits.empty() ? "" : hits[0]);
  }
  EXPECT_EQ(backend.stop(), 0);
}

// A link in place of the secrets file is not called damaged: the answer and the diagnostics log
// name the link and say what to do, and what it names is left as it was.
TEST(SecretsFileLink, IsNamedInTheAnswerAndTheLog) {
  TempDir work;
  auto env = testing::no_session_bus(work);
  BackendProcess backend({.env = env});
  const fs::path file = backend.config_path().parent_path() / "mcp-tokens.json";
  const fs::path target = work / "elsewhere.json";
  testing::write_text(target, R"({"llm-key:openai": {"secret": "sk-kept-elsewhere-1234"}})");
  fs::remove(file);
  fs::create_symlink(target, file);

  auto put = backend.request("PUT", "/config/llm/key", R"({"provider": "openai", "api_key": "sk-new-key-5678"})");
  EXPECT_EQ(put.status, 503) << put.body;
  const std::string detail = put.json_body().value("detail", "");
  EXPECT_NE(detail.find("the secrets file " + file.string() + " is a symbolic link"), std::string::npos) << detail;
  EXPECT_NE(detail.find("put the file itself in its place"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("repair"), std::string::npos) << detail;
  bool logged = false;
  for (const json& line : backend.diagnostics_lines())
    logged =
        logged || (line.value("event", "") == "file_link_refused" && line["fields"].value("path", "") == file.string());
  EXPECT_TRUE(logged);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(testing::read_text(target), R"({"llm-key:openai": {"secret": "sk-kept-elsewhere-1234"}})");
  EXPECT_EQ(backend.stop(), 0);
}

TEST(QuotedKey, AFullDiskInFileModeIsNamedAsSuch) {
  TempDir work;
  testing::SmallDisk disk(work.path());
  BRELVO_REQUIRE_SMALL_DISK(disk);
  auto env = testing::no_session_bus(work);
  env["BRELVO_CONFIG"] = (disk.mount() / "config.json").string();
  BackendProcess backend({.env = env, .wrapper = disk.wrapper()});
  disk.fill();

  auto put = backend.request("PUT", "/config/llm/key", R"({"provider": "openai", "api_key": "sk-disk-full-1234"})");
  EXPECT_EQ(put.status, 503) << put.body;
  const std::string detail = put.json_body().value("detail", "");
  EXPECT_EQ(detail, "the key could not be stored: no space is left on the disk for " +
                        (disk.mount() / "mcp-tokens.json").string() + "; free some space and try again");

  // With space again the same request goes through.
  disk.release();
  put = backend.request("PUT", "/config/llm/key", R"({"provider": "openai", "api_key": "sk-disk-full-1234"})");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace brelvo
