#include "common/text.h"
#include "fakes/fake_llm_server.h"
#include "llm_settings/route_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

namespace brelvo {
namespace {

using testing::BackendProcess;
using testing::FakeLlmServer;
using testing::TempDir;

using testing::kKey;
const std::string kAnthropicKey = "sk-ant-TEST-456";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class LlmSettingsRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    openai_ = new FakeLlmServer(FakeLlmServer::Flavor::OpenAI);
    anthropic_ = new FakeLlmServer(FakeLlmServer::Flavor::Anthropic);
    env_dir_ = new TempDir();
    auto env = testing::no_session_bus(*env_dir_);
    env["OPENAI_API_KEY"] = "sk-from-env";
    env["ANTHROPIC_BASE_URL"] = anthropic_->root_url();
    backend_ = new BackendProcess(
        BackendProcess::Options{.env = env, .config_json = R"({"llm": {"provider": "openai", "model": "gpt-test"}})"});
  }
  static void TearDownTestSuite() {
    backend_->stop();
    // Whatever the tests did, no key reached an answer file, a log, the configuration or the output.
    for (const std::string& key : {kKey, kAnthropicKey}) {
      auto hits = testing::files_containing(backend_->dir(), key);
      std::erase_if(hits, [](const std::string& p) { return p.ends_with("mcp-tokens.json"); });
      EXPECT_TRUE(hits.empty()) << key << " found in " << (hits.empty() ? "" : hits[0]);
    }
    delete backend_;
    delete env_dir_;
    delete anthropic_;
    delete openai_;
  }
  void SetUp() override {
    openai_->clear_requests();
    anthropic_->clear_requests();
  }

  static testing::HttpResult send(const std::string& method, const std::string& path, const json& body = nullptr) {
    return backend_->request(method, path, body.is_null() ? "" : dumps_compact(body));
  }
  static void configure(const json& llm) { ASSERT_EQ(send("PUT", "/config/llm", llm).status, 200); }
  static fs::path token_file() { return backend_->config_path().parent_path() / "mcp-tokens.json"; }

  static FakeLlmServer* openai_;
  static FakeLlmServer* anthropic_;
  static TempDir* env_dir_;
  static BackendProcess* backend_;
};

FakeLlmServer* LlmSettingsRoutes::openai_ = nullptr;
FakeLlmServer* LlmSettingsRoutes::anthropic_ = nullptr;
TempDir* LlmSettingsRoutes::env_dir_ = nullptr;
BackendProcess* LlmSettingsRoutes::backend_ = nullptr;

TEST_F(LlmSettingsRoutes, KeysLiveInThePrivateFileAndWinOverTheEnvironment) {
  configure({{"provider", "openai"}, {"model", "gpt-test"}});
  json before = send("GET", "/config/llm").json_body();
  EXPECT_EQ(before["key_storage_backend"], "file");
  EXPECT_EQ(before["api_key_source"], "env");

  auto put = send("PUT", "/config/llm/key", {{"provider", " OpenAI "}, {"api_key", kKey}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json_body(), (json{{"ok", true},
                                   {"api_key_present", true},
                                   {"key_storage_backend", "file"},
                                   {"key_storage_file", fs::absolute(token_file()).string()}}));
  EXPECT_EQ(mode_of(token_file()), 0600u);
  EXPECT_EQ(parse_json(testing::read_text(token_file()))["llm-key:openai"], (json{{"secret", kKey}}));

  json after = send("GET", "/config/llm").json_body();
  EXPECT_EQ(after["api_key_present"], true);
  EXPECT_EQ(after["api_key_source"], "keychain");
  EXPECT_EQ(after.dump().find(kKey), std::string::npos);

  ASSERT_EQ(send("DELETE", "/config/llm/key?provider=%20OPENAI").status, 200);
  EXPECT_EQ(send("GET", "/config/llm").json_body()["api_key_source"], "env");
  EXPECT_EQ(send("DELETE", "/config/llm/key?provider=openai").status, 200);  // already gone: fine
  EXPECT_FALSE(parse_json(testing::read_text(token_file())).contains("llm-key:openai"));

  bool logged = false;
  for (const auto& line : backend_->diagnostics_lines())
    logged = logged || (line["event"] == "llm_key_set" && line["fields"]["provider"] == "openai");
  EXPECT_TRUE(logged);
}

TEST_F(LlmSettingsRoutes, KeyRoutesReachOnlyTheFourProviders) {
  ASSERT_EQ(send("PUT", "/config/llm/key", {{"provider", "anthropic"}, {"api_key", kAnthropicKey}}).status, 200);
  std::string file_before = testing::read_text(token_file());
  for (const std::string name : {"store-content-key", "llm-key:openai", "graph-token:x", "foo"}) {
    auto put = send("PUT", "/config/llm/key", {{"provider", name}, {"api_key", "x"}});
    EXPECT_EQ(put.status, 400) << name;
    EXPECT_EQ(put.json_body()["detail"],
              "unknown provider '" + name + "'. Expected one of: anthropic, openai, ollama, openai_compatible.");
    EXPECT_EQ(send("DELETE", "/config/llm/key?provider=" + name).status, 400) << name;
  }
  EXPECT_EQ(testing::read_text(token_file()), file_before);

  struct Case {
    json body;
    std::string detail;
  };
  for (const Case& c : {Case{{{"provider", "  "}, {"api_key", "x"}}, "provider is required"},
                        Case{{{"provider", "openai"}, {"api_key", ""}}, "api_key is required"}}) {
    auto r = send("PUT", "/config/llm/key", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json_body()["detail"], c.detail);
  }
  EXPECT_EQ(send("DELETE", "/config/llm/key?provider=").status, 400);
  EXPECT_EQ(send("PUT", "/config/llm/key", {{"provider", "openai"}}).status, 422);
}

TEST_F(LlmSettingsRoutes, FourKeysFromEightThreadsAreAllKept) {
  const std::vector<std::string> providers = {"openai", "anthropic", "ollama", "openai_compatible"};
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const std::string& p = providers[static_cast<size_t>(t) % 4];
      if (send("PUT", "/config/llm/key", {{"provider", p}, {"api_key", "k-" + p}}).status == 200) ++ok;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 8);
  json file = parse_json(testing::read_text(token_file()));
  for (const auto& p : providers) EXPECT_EQ(file["llm-key:" + p]["secret"], "k-" + p) << p;
  for (const auto& p : providers) send("DELETE", "/config/llm/key?provider=" + p);
}

TEST_F(LlmSettingsRoutes, ConfigurationIsSavedWhole) {
  configure({{"provider", "openai_compatible"},
             {"model", "m1"},
             {"base_url", openai_->base_url()},
             {"max_tokens", 512},
             {"temperature", 0.5}});
  json saved = parse_json(testing::read_text(backend_->config_path()))["llm"];
  EXPECT_EQ(saved["provider"], "openai_compatible");
  EXPECT_EQ(saved["max_tokens"], 512);
  EXPECT_EQ(saved["engine_context_length"], 8192);
  EXPECT_EQ(saved["managed_local"], false);
  json got = send("GET", "/config/llm").json_body();
  EXPECT_EQ(got["base_url"], openai_->base_url());
  EXPECT_EQ(got["temperature"], 0.5);
  EXPECT_EQ(send("PUT", "/config/llm", {{"model", "m"}}).status, 422);
}

TEST_F(LlmSettingsRoutes, TestRouteReportsEveryOutcomeWithStatus200) {
  configure({{"provider", "openai_compatible"}, {"model", "m1"}});
  auto no_url = send("POST", "/config/llm/test");
  EXPECT_EQ(no_url.status, 200);
  EXPECT_EQ(no_url.json_body(),
            (json{{"ok", false}, {"error", "provider 'openai_compatible' requires a base_url in config"}}));
  EXPECT_EQ(openai_->request_count(), 0u);

  configure({{"provider", "openai_compatible"}, {"model", "m1"}, {"base_url", openai_->base_url()}});
  openai_->push_reply(
      testing::openai_replies::chat(" ok, and a rather long reply that goes on past eighty characters "
                                    "so that only its head is shown "));
  auto good = send("POST", "/config/llm/test").json_body();
  EXPECT_EQ(good["ok"], true);
  EXPECT_EQ(good["model"], "m1");
  EXPECT_EQ(code_point_count(good["sample"].get<std::string>()), 80u);
  EXPECT_TRUE(good["ms"].is_number_integer());
  json sent = openai_->completion_requests().at(0).json_body();
  EXPECT_EQ(sent["max_tokens"], 5);
  EXPECT_EQ(sent["messages"], (json::array({{{"role", "user"}, {"content", "Reply with the word: ok"}}})));

  openai_->push_reply(testing::openai_replies::engine_model_load_failure("qwen35"));
  auto unavailable = send("POST", "/config/llm/test").json_body();
  EXPECT_EQ(unavailable["ok"], false);
  EXPECT_EQ(unavailable["reason"], "model_unavailable");
  EXPECT_EQ(unavailable["architecture"], "qwen35");
  EXPECT_NE(unavailable["error"].get<std::string>().find("couldn't load 'm1' (architecture 'qwen35')"),
            std::string::npos);

  openai_->push_reply(testing::server_error(500));
  auto failed = send("POST", "/config/llm/test").json_body();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("openai_compatible call failed: ")) << failed;
  EXPECT_FALSE(failed.contains("reason"));
}

TEST_F(LlmSettingsRoutes, AnthropicGetsTheStoredKeyAndItsFailuresAreProviderErrors) {
  configure({{"provider", "anthropic"}, {"model", "claude-test"}});
  ASSERT_EQ(send("PUT", "/config/llm/key", {{"provider", "Anthropic"}, {"api_key", kAnthropicKey}}).status, 200);
  anthropic_->push_reply(testing::anthropic_replies::text("ok"));
  auto good = send("POST", "/config/llm/test").json_body();
  EXPECT_EQ(good["ok"], true) << good;
  EXPECT_EQ(good["sample"], "ok");
  ASSERT_EQ(anthropic_->completion_requests().size(), 1u);
  EXPECT_EQ(anthropic_->completion_requests()[0].header("x-api-key"), kAnthropicKey);

  anthropic_->push_reply(testing::anthropic_replies::error(400, "invalid_request_error", "prompt is too long"));
  auto failed = send("POST", "/config/llm/test");
  EXPECT_EQ(failed.status, 200);
  EXPECT_TRUE(failed.json_body()["error"].get<std::string>().starts_with("anthropic call failed: ")) << failed.body;

  // Nothing to preload for a hosted provider.
  anthropic_->clear_requests();
  EXPECT_EQ(send("POST", "/engine/warm").json_body(), (json{{"ok", true}, {"warmed", false}}));
  EXPECT_EQ(anthropic_->request_count(), 0u);

  anthropic_->set_models({"claude-b", "claude-a", "claude-c"});
  EXPECT_EQ(send("POST", "/config/llm/models", {{"provider", "anthropic"}}).json_body(),
            (json{{"ok", true}, {"models", {"claude-a", "claude-b", "claude-c"}}}));
  EXPECT_EQ(anthropic_->requests().back().header("x-api-key"), kAnthropicKey);
}

TEST_F(LlmSettingsRoutes, WarmUpKeepsTheLocalModelLoaded) {
  configure({{"provider", "ollama"}, {"model", "llama-test"}, {"base_url", openai_->base_url()}});
  openai_->push_reply(testing::openai_replies::chat("k"));
  EXPECT_EQ(send("POST", "/engine/warm").json_body(), (json{{"ok", true}, {"warmed", true}}));
  json sent = openai_->completion_requests().at(0).json_body();
  EXPECT_EQ(sent["keep_alive"], "30m");
  EXPECT_EQ(sent["max_tokens"], 1);

  openai_->push_reply(testing::server_error(500));
  json failed = send("POST", "/engine/warm").json_body();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("ollama call failed: "));
}

TEST_F(LlmSettingsRoutes, ModelListingForAnUnsavedConfiguration) {
  openai_->set_models({"zeta", "alpha", "mid"});
  EXPECT_EQ(send("POST", "/config/llm/models", {{"provider", "openai_compatible"}, {"base_url", openai_->base_url()}})
                .json_body(),
            (json{{"ok", true}, {"models", {"alpha", "mid", "zeta"}}}));
  EXPECT_EQ(send("POST", "/config/llm/models", {{"provider", "openai_compatible"}}).json_body(),
            (json{{"ok", false},
                  {"models", json::array()},
                  {"error", "provider 'openai_compatible' requires a base_url in config"}}));
  json unknown = send("POST", "/config/llm/models", {{"provider", "nope"}}).json_body();
  EXPECT_EQ(unknown["ok"], false);
  openai_->push_models_reply(testing::server_error(503));
  json failed =
      send("POST", "/config/llm/models", {{"provider", "openai_compatible"}, {"base_url", openai_->base_url()}})
          .json_body();
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("openai_compatible model list failed: "));
}

TEST_F(LlmSettingsRoutes, FileModeIsAnnouncedAtStart) {
  bool warned = false;
  for (const auto& line : backend_->diagnostics_lines())
    warned = warned || (line["event"] == "secret_store_file_mode" && line["level"] == "warn" &&
                        !line["fields"]["reason"].get<std::string>().empty());
  EXPECT_TRUE(warned);
  EXPECT_NE(backend_->process().stderr_text().find("secrets are kept in"), std::string::npos);
}

}  // namespace
}  // namespace brelvo
