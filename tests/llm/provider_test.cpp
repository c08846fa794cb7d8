#include "llm/provider.h"
#include "common/secret_values.h"
#include "fakes/fake_llm_server.h"
#include "llm/anthropic_provider.h"
#include "llm/openai_provider.h"
#include "llm/provider_failure.h"
#include "llm_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace brelvo {
namespace {

using testing::FakeLlmServer;
using testing::FakeReply;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_until;
namespace oa = testing::openai_replies;
namespace an = testing::anthropic_replies;
using namespace std::chrono_literals;

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

std::unique_ptr<OpenAICompatibleProvider> openai_at(const FakeLlmServer& server, const std::string& label,
                                                    std::int64_t num_ctx = 0,
                                                    std::chrono::milliseconds total = 600000ms) {
  OpenAICompatibleProvider::Options o;
  o.api_key = "sk-test";
  o.base_url = server.base_url();
  o.provider_label = label;
  o.num_ctx = num_ctx;
  o.completion_timeouts.total = total;
  return std::make_unique<OpenAICompatibleProvider>("llama3.1", o);
}

TEST(HalveText, Table) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  using P = std::pair<std::string, std::string>;
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"a", std::nullopt},
      {"é", std::nullopt},                          // one code point, two bytes
      {"ab", P{"a", "b"}},                          // hard split
      {"éü", P{"é", "ü"}},                          // hard split between code points
      {"a\n", P{"a", ""}},                          // empty right part
      {"one\ntwo\nthree", P{"one", "two\nthree"}},  // floor(3/2) lines left
      {"a\nb\nc\nd", P{"a\nb", "c\nd"}},
      // ". " before mid wins over a ", " and a blank nearer to mid.
      {"Hi. This, is it ok", P{"Hi. ", "This, is it ok"}},
      // ". " after mid wins too; the left part ends with the separator.
      {"one two three four. five", P{"one two three four. ", "five"}},
      // A final ". " gives no cut and is skipped, and so is the blank inside it: hard split.
      {"abcd. ", P{"abc", "d. "}},
      // Nearest to mid; on a tie the earlier occurrence.
      {"aa bb cc dd", P{"aa bb ", "cc dd"}},
      {"ab cd", P{"ab ", "cd"}},
      {"a b c", P{"a ", "b c"}},
      // Code points, not bytes, decide the middle.
      {"ééééé, ab, c", P{"ééééé, ab, ", "c"}},
  };
  for (const auto& c : cases) {
    auto got = halve_text(c.text);
    EXPECT_EQ(got, c.expected) << "[" << c.text << "]";
    if (got) {
      std::string joined = got->first + got->second;
      EXPECT_TRUE(joined == c.text || got->first + "\n" + got->second == c.text) << c.text;
    }
  }
}

TEST(Classification, OverflowUnavailableAndArchitecture) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
    bool overflow;
    bool unavailable;
    std::optional<std::string> architecture;
  };
  const std::vector<Case> cases = {
      {"HTTP 400: This model's maximum context length is 8192 tokens", std::nullopt, true, false, std::nullopt},
      {"HTTP 400: Invalid request.", "context_length_exceeded", true, false, std::nullopt},
      {"HTTP 400: Invalid request.", "CONTEXT_LENGTH", true, false, std::nullopt},
      {"HTTP 500: the input length exceeds the Context Length", std::nullopt, true, false, std::nullopt},
      {"input too long: tokens to keep exceed", std::nullopt, true, false, std::nullopt},
      {"please Decrease The Input", std::nullopt, true, false, std::nullopt},
      {"exceeds the context window", std::nullopt, true, false, std::nullopt},
      {"HTTP 500: unknown model architecture: 'qwen35'", std::nullopt, false, true, "qwen35"},
      {"error loading model: Model Architecture:   'Gemma3N'", std::nullopt, false, true, "Gemma3N"},
      {"failed to load model", std::nullopt, false, true, std::nullopt},
      {"Unable to load model X", std::nullopt, false, true, std::nullopt},
      {"unsupported architecture", std::nullopt, false, true, std::nullopt},
      {"model architecture: '' then model architecture: 'llama4'", std::nullopt, false, false, "llama4"},
      {"error loading model: context length too large", std::nullopt, true, true, std::nullopt},
      {"HTTP 500: internal error", std::nullopt, false, false, std::nullopt},
      {"HTTP 400: bad", "invalid_api_key", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_context_overflow(c.text, c.code), c.overflow) << c.text;
    EXPECT_EQ(is_model_unavailable(c.text), c.unavailable) << c.text;
    EXPECT_EQ(model_architecture(c.text), c.architecture) << c.text;
  }
}

class BuildProvider : public ::testing::Test {
 protected:
  ScopedEnv openai_{"OPENAI_API_KEY", nullptr};
  ScopedEnv anthropic_{"ANTHROPIC_API_KEY", nullptr};
  ScopedEnv runtime_{"BRELVO_ENGINE_RUNTIME", nullptr};
};

TEST_F(BuildProvider, ConfigurationErrorsComeBeforeAnyRequest) {
  FakeLlmServer server(FakeLlmServer::Flavor::OpenAI);
  struct Case {
    std::string provider;
    std::string model;
    std::optional<std::string> base_url;
    bool managed;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"openai_compatible", "m", std::nullopt, false, "provider 'openai_compatible' requires a base_url in config"},
      {"openai_compatible", "m", "   ", false, "provider 'openai_compatible' requires a base_url in config"},
      {"openai_compatible", "", server.base_url(), false, "a model name is required"},
      {"ollama", "m", server.base_url(), true, "the built-in local engine isn't running yet — start it and try again"},
      {" Mistral ", "m", server.base_url(), false,
       "unknown provider 'mistral'. Expected one of: anthropic, openai, ollama, openai_compatible."},
      {"", "m", server.base_url(), false,
       "unknown provider ''. Expected one of: anthropic, openai, ollama, openai_compatible."},
      {"anthropic", "", std::nullopt, false, "a model name is required"},
  };
  for (const auto& c : cases) {
    LLMConfig config;
    config.provider = c.provider;
    config.model = c.model;
    config.base_url = c.base_url;
    config.managed_local = c.managed;
    try {
      build_provider(config, nullptr);
      ADD_FAILURE() << "no error for " << c.provider;
    } catch (const ProviderError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(BuildProvider, ResolvesIdsUrlsAndKeys) {
  LLMConfig config;
  config.provider = " Ollama ";
  config.model = "qwen3";
  config.base_url = std::nullopt;
  auto p = build_provider(config, nullptr);
  auto* oc = dynamic_cast<OpenAICompatibleProvider*>(p.get());
  ASSERT_NE(oc, nullptr);
  EXPECT_EQ(p->name(), "ollama");
  EXPECT_EQ(p->model(), "qwen3");
  EXPECT_EQ(oc->base_url(), "http://127.0.0.1:11434/v1");
  EXPECT_EQ(oc->num_ctx(), 8192);

  config.provider = "OPENAI";
  {
    ScopedEnv key("OPENAI_API_KEY", "sk-env");
    auto openai = build_provider(config, nullptr);
    EXPECT_EQ(openai->name(), "openai");
    EXPECT_EQ(dynamic_cast<OpenAICompatibleProvider&>(*openai).base_url(), "https://api.openai.com/v1");
  }
  // The hosted API without any key cannot be built.
  EXPECT_THROW(build_provider(config, nullptr), ProviderError);

  config.provider = "anthropic";
  auto a = build_provider(config, nullptr);
  EXPECT_NE(dynamic_cast<AnthropicProvider*>(a.get()), nullptr);
  EXPECT_EQ(a->name(), "anthropic");
}

TEST_F(BuildProvider, KeylessServerGetsThePlaceholderKey) {
  FakeLlmServer server(FakeLlmServer::Flavor::OpenAI);
  server.push_reply(oa::chat("ok"));
  LLMConfig config;
  config.provider = "openai_compatible";
  config.model = "local-model";
  config.base_url = server.base_url();
  auto p = build_provider(config, nullptr);
  EXPECT_EQ(p->complete({{"user", "hi"}}).text, "ok");
  auto reqs = server.completion_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer not-needed");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
}

class FakeSecrets : public SecretReader {
 public:
  std::optional<std::string> get_secret(const std::string& key) override {
    asked.push_back(key);
    if (key == "openai_compatible") return "sk-from-store";
    return std::nullopt;
  }
  std::vector<std::string> asked;
};

TEST_F(BuildProvider, StoredKeyWinsOverTheEnvironment) {
  FakeLlmServer server(FakeLlmServer::Flavor::OpenAI);
  ScopedEnv key("OPENAI_API_KEY", "sk-env");
  FakeSecrets secrets;
  LLMConfig config;
  config.provider = "openai_compatible";
  config.base_url = server.base_url();
  build_provider(config, &secrets)->complete({{"user", "hi"}});
  ASSERT_EQ(server.completion_requests().size(), 1u);
  EXPECT_EQ(server.completion_requests()[0].header("authorization"), "Bearer sk-from-store");
  EXPECT_EQ(secrets.asked, std::vector<std::string>{"openai_compatible"});
}

TEST_F(BuildProvider, ManagedEngineUsesItsPublishedAddressOnly) {
  FakeLlmServer engine(FakeLlmServer::Flavor::OpenAI);
  FakeLlmServer user_server(FakeLlmServer::Flavor::OpenAI);
  TempDir dir;
  testing::write_text(
      dir / "engine-runtime.json",
      dumps_compact({{"host", "127.0.0.1"}, {"port", engine.port()}, {"models_dir", "/m"}, {"pid", 1}}));
  ScopedEnv runtime("BRELVO_ENGINE_RUNTIME", (dir / "engine-runtime.json").c_str());
  LLMConfig config;
  config.provider = "ollama";
  config.model = "qwen3";
  config.managed_local = true;
  config.base_url = user_server.base_url();  // never used for the managed engine
  config.engine_context_length = 4096;
  auto p = build_provider(config, nullptr);
  p->complete({{"user", "hello"}});
  EXPECT_EQ(user_server.request_count(), 0u);
  auto reqs = engine.completion_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].json_body()["options"], json({{"num_ctx", 4096}}));
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer not-needed");

  // Without managed_local the user's address is used.
  config.managed_local = false;
  build_provider(config, nullptr)->complete({{"user", "hello"}});
  EXPECT_EQ(user_server.completion_requests().size(), 1u);
}

TEST(OpenAIProvider, HostedIdsSendOnlyTheStandardFields) {
  FakeLlmServer server(FakeLlmServer::Flavor::OpenAI);
  for (const std::string label : {"openai", "openai_compatible"}) {
    server.clear_requests();
    server.push_reply(oa::chat("  the answer \n"));
    auto p = openai_at(server, label, 8192);
    CompleteOptions o;
    o.system = "Be brief.";
    o.max_tokens = 321;
    o.temperature = 0.25;
    o.keep_alive = "30m";
    LLMResponse r = p->complete({{"user", "q1"}, {"assistant", "a1"}, {"user", "q2"}}, o);
    EXPECT_EQ(r.text, "the answer");
    EXPECT_EQ(r.model, "llama3.1");  // the provider's model, not the server's "fake-model"
    EXPECT_EQ(r.provider, label);
    auto reqs = server.completion_requests();
    ASSERT_EQ(reqs.size(), 1u);
    json body = reqs[0].json_body();
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "messages", "max_tokens", "temperature"})) << label;
    EXPECT_EQ(body["model"], "llama3.1");
    EXPECT_EQ(body["max_tokens"], 321);
    EXPECT_EQ(body["temperature"], 0.25);
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"system","content":"Be brief."},{"role":"user","content":"q1"},
      {"role":"assistant","content":"a1"},{"role":"user","content":"q2"}])"));
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  }
}

TEST(OpenAIProvider, EngineGetsItsOptionsAndNoEmptySystemTurn) {
  FakeLlmServer server(FakeLlmServer::Flavor::OpenAI);
  auto p = openai_at(server, "ollama", 8192);
  CompleteOptions o;
  o.system = "";
  o.keep_alive = "30m";
  p->complete({{"user", "warm up"}}, o);
  p->complete({{"user", "again"}});
  auto reqs = server.completion_requests();
  ASSERT_EQ(reqs.size(), 2u);
  json first = reqs[0].json_body();
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"model", "messages", "max_tokens", "temperature",
                                                      "reasoning_effort", "options", "keep_alive"}));
  EXPECT_EQ(first["reasoning_effort"], "none");
  EXPECT_EQ(first["options"], json({{"num_ctx", 8192}}));
  EXPECT_EQ(first["keep_alive"], "30m");
  EXPECT_EQ(first["max_tokens"], 2000);
  EXPECT_EQ(first["temperature"], 0.0);
  EXPECT_EQ(first["messages"], json::parse(R"([{"role":"user","content":"warm up"}])"));
  EXPECT_FALSE(reqs[1].json_body().contains("keep_alive"));

  auto unset_ctx = openai_at(server, "ollama", 0);
  unset_ctx->complete({{"user", "x"}});
  json third = server.completion_requests()[2].json_body();
  EXPECT_FALSE(third.contains("options"));
  EXPECT_EQ(third["reasoning_effort"], "none");
}

TEST(OpenAIProvider, ContextBudgetGuardCountsCodePointsAndSendsNothingWhenOver) {
  FakeLlmServer server(FakeLlmServer::Flavor::OpenAI);
  auto p = openai_at(server, "ollama", 8192);
  // Budget 8192 - 2000 - 256 = 5936 tokens = 20,776 characters at 3.5 characters a token.
  auto prompt = [](size_t chars) {
    std::string s;
    for (size_t i = 0; i < chars; ++i) s += "é";
    return s;
  };
  CompleteOptions o;
  o.system = prompt(776);
  p->complete({{"user", prompt(20000)}}, o);
  EXPECT_EQ(server.completion_requests().size(), 1u);
  try {
    p->complete({{"user", prompt(20001)}}, o);
    ADD_FAILURE() << "the guard let it through";
  } catch (const ContextLengthError& e) {
    EXPECT_EQ(std::string(e.what()),
              "ollama prompt (~5936 tok) exceeds the context budget (~5936 of 8192 tok) — splitting");
  }
  EXPECT_EQ(server.completion_requests().size(), 1u);

  // A budget of zero or less turns the guard off.
  CompleteOptions big;
  big.max_tokens = 8000;
  p->complete({{"user", prompt(50000)}}, big);
  EXPECT_EQ(server.completion_requests().size(), 2u);
  // Hosted ids never guard.
  openai_at(server, "openai_compatible", 8192)->complete({{"user", prompt(50000)}});
  EXPECT_EQ(server.completion_requests().size(), 3u);
}

TEST(OpenAIProvider, SchemaIsAskedFirstThenDroppedOnFailure) {
  FakeLlmServer server(FakeLlmServer::Flavor::OpenAI);
  const json schema = json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})");
  CompleteOptions o;
  o.json_schema = schema;

  server.push_reply(oa::chat("{\"a\": \"x\"}"));
  EXPECT_EQ(openai_at(server, "openai")->complete({{"user", "q"}}, o).text, "{\"a\": \"x\"}");
  auto reqs = server.completion_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].json_body()["response_format"],
            json({{"type", "json_schema"},
                  {"json_schema", {{"name", "structured_output"}, {"schema", schema}, {"strict", false}}}}));

  // The server refuses the schema: the same request goes once more without it.
  server.clear_requests();
  server.push_reply(oa::error(400, "response_format is not supported"));
  server.push_reply(oa::chat("plain"));
  EXPECT_EQ(openai_at(server, "ollama", 8192)->complete({{"user", "q"}}, o).text, "plain");
  reqs = server.completion_requests();
  ASSERT_EQ(reqs.size(), 2u);
  json first = reqs[0].json_body(), second = reqs[1].json_body();
  EXPECT_TRUE(first.contains("response_format"));
  EXPECT_FALSE(second.contains("response_format"));
  first.erase("response_format");
  EXPECT_EQ(first, second);

  // Only the second failure is mapped: an overflow first and a plain 500 second is a plain error.
  server.clear_requests();
  server.push_reply(oa::context_overflow());
  server.push_reply(testing::server_error(500));
  try {
    openai_at(server, "openai")->complete({{"user", "q"}}, o);
    ADD_FAILURE();
  } catch (const ContextLengthError&) {
    ADD_FAILURE() << "the first failure was mapped";
  } catch (const ProviderError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("openai call failed: HTTP 500", 0), 0u) << e.what();
  }
  EXPECT_EQ(server.completion_requests().size(), 2u);

  // Without a schema a failure is never retried.
  server.clear_requests();
  server.push_reply(oa::error(400, "response_format is not supported"));
  EXPECT_THROW(openai_at(server, "openai")->complete({{"user", "q"}}), ProviderError);
  EXPECT_EQ(server.completion_requests().size(), 1u);
}

TEST(OpenAIProvider, NullContentIsAnEmptyReply) {
  FakeLlmServer server(FakeLlmServer::Flavor::OpenAI);
  server.push_reply(oa::chat_null_content());
  LLMResponse r = openai_at(server, "openai_compatible")->complete({{"user", "q"}});
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.provider, "openai_compatible");
}

TEST(OpenAIProvider, FailuresMapToTheThreeErrorKinds) {
  enum Kind { Overflow, Unavailable, Plain };
  struct Case {
    std::string name;
    FakeReply reply;
    Kind kind;
    std::string message;  // exact, or a prefix when it ends with "*"
    std::optional<std::string> architecture;
  };
  const std::vector<Case> cases = {
      {"hosted overflow", oa::context_overflow(), Overflow,
       "ollama context window exceeded: HTTP 400: This model's maximum context length is 8192 tokens. However, your "
       "messages resulted in 9120 tokens. Please reduce the length of the messages.",
       std::nullopt},
      {"overflow by code only", oa::context_overflow_code_only(), Overflow,
       "ollama context window exceeded: HTTP 400: Invalid request.", std::nullopt},
      {"engine overflow", oa::engine_context_overflow(), Overflow,
       "ollama context window exceeded: HTTP 500: the input length exceeds the context length", std::nullopt},
      {"native engine error text", FakeReply::json_body(500, {{"error", "maximum context length exceeded"}}), Overflow,
       "ollama context window exceeded: HTTP 500: maximum context length exceeded", std::nullopt},
      {"unknown architecture", oa::engine_model_load_failure("qwen35"), Unavailable,
       "ollama could not load the model 'llama3.1': HTTP 500: llama runner process has terminated: error loading "
       "model: unknown model architecture: 'qwen35'",
       "qwen35"},
      {"load failure", oa::engine_model_load_failure(), Unavailable,
       "ollama could not load the model 'llama3.1': HTTP 500: llama runner process has terminated: failed to load "
       "model",
       std::nullopt},
      {"error loading model", oa::error(500, "error loading model /models/blob", "api_error"), Unavailable,
       "ollama could not load the model 'llama3.1': HTTP 500: error loading model /models/blob", std::nullopt},
      {"both signs", oa::error(500, "error loading model: context length 999999 too large"), Overflow,
       "ollama context window exceeded: *", std::nullopt},
      {"5xx", testing::server_error(503), Plain, "ollama call failed: HTTP 503 Service Unavailable", std::nullopt},
      {"a proxy's error page",
       FakeReply::raw(502, "\n  <html><body><h1>502 Bad Gateway</h1>nginx</body></html>", "text/html"), Plain,
       "ollama call failed: HTTP 502 Bad Gateway", std::nullopt},
      {"plain text is kept", FakeReply::raw(500, "runner crashed"), Plain,
       "ollama call failed: HTTP 500: runner crashed", std::nullopt},
      {"bad key", oa::error(401, "Incorrect API key provided", "invalid_request_error", "invalid_api_key"), Plain,
       "ollama call failed: HTTP 401: Incorrect API key provided", std::nullopt},
      {"malformed JSON", testing::malformed_json(), Plain, "ollama call failed: the reply is not valid JSON",
       std::nullopt},
      {"no choices", FakeReply::json_body(200, {{"choices", json::array()}}), Plain,
       "ollama call failed: the reply held no choices", std::nullopt},
      {"empty error body", FakeReply::raw(502, ""), Plain, "ollama call failed: HTTP 502", std::nullopt},
      {"unknown error shape", FakeReply::raw(404, "{\"detail\":\n  \"Not Found\"}", "application/json"), Plain,
       "ollama call failed: HTTP 404: {\"detail\": \"Not Found\"}", std::nullopt},
  };
  FakeLlmServer server(FakeLlmServer::Flavor::OpenAI);
  for (const auto& c : cases) {
    server.clear_requests();
    server.push_reply(c.reply);
    auto p = openai_at(server, "ollama");
    try {
      p->complete({{"user", "q"}});
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ContextLengthError& e) {
      EXPECT_EQ(c.kind, Overflow) << c.name << ": " << e.what();
      if (c.message.back() == '*') {
        EXPECT_EQ(std::string(e.what()).rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << e.what();
      } else {
        EXPECT_EQ(std::string(e.what()), c.message) << c.name;
      }
    } catch (const ModelUnavailableError& e) {
      EXPECT_EQ(c.kind, Unavailable) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
      EXPECT_EQ(e.architecture, c.architecture) << c.name;
    } catch (const ProviderError& e) {
      EXPECT_EQ(c.kind, Plain) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    EXPECT_EQ(server.completion_requests().size(), 1u) << c.name;
  }
}

TEST(OpenAIProvider, TransportFailuresAreProviderErrors) {
  FakeLlmServer server(FakeLlmServer::Flavor::OpenAI);
  // A slow service past the time-out.
  server.push_reply(oa::chat("late").after(20s));
  try {
    openai_at(server, "openai_compatible", 0, 500ms)->complete({{"user", "q"}});
    ADD_FAILURE();
  } catch (const ContextLengthError&) {
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("openai_compatible call failed: request timed out: ", 0), 0u) << e.what();
  }
  // A slow answer inside the time-out is fine.
  server.push_reply(oa::chat("slow but fine").after(300ms));
  EXPECT_EQ(openai_at(server, "openai_compatible")->complete({{"user", "q"}}).text, "slow but fine");

  // Nobody listening, with a schema: both attempts fail to connect and that is what is reported.
  OpenAICompatibleProvider::Options o;
  o.api_key = "k";
  {
    FakeLlmServer gone(FakeLlmServer::Flavor::OpenAI);
    o.base_url = gone.base_url();
  }
  CompleteOptions with_schema;
  with_schema.json_schema = json::object();
  try {
    OpenAICompatibleProvider("m", o).complete({{"user", "q"}}, with_schema);
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("openai_compatible call failed: connection error: ", 0), 0u) << e.what();
  }
}

TEST(OpenAIProvider, ConstructionRefusesUnusableSettings) {
  OpenAICompatibleProvider::Options o;
  o.api_key = "k";
  o.base_url = "file:///etc/passwd";
  EXPECT_THROW(OpenAICompatibleProvider("m", o), ProviderError);
  o.base_url = "not a url";
  EXPECT_THROW(OpenAICompatibleProvider("m", o), ProviderError);
  o.base_url = "http://127.0.0.1:1/v1";
  try {
    OpenAICompatibleProvider("", o);
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(std::string(e.what()), "a model name is required");
  }
  o.api_key.reset();
  EXPECT_THROW(OpenAICompatibleProvider("m", o), ProviderError);
  o.api_key = "k";
  o.provider_label.reset();
  EXPECT_EQ(OpenAICompatibleProvider("m", o).name(), "openai_compatible");
}

TEST(OpenAIProvider, ListsModelIdsSorted) {
  FakeLlmServer server(FakeLlmServer::Flavor::OpenAI);
  server.push_models_reply(FakeReply::json_body(
      200, json::parse(R"({"object":"list","data":[{"id":"qwen3:8b"},{"object":"model"},{"id":""},{"id":"gemma3"},
        {"id":"llama3.1"}]})")));
  auto p = openai_at(server, "ollama");
  EXPECT_EQ(p->list_models(), (std::vector<std::string>{"gemma3", "llama3.1", "qwen3:8b"}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");

  server.push_models_reply(testing::server_error(500));
  try {
    p->list_models();
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ollama model list failed: HTTP 500", 0), 0u) << e.what();
  }
  server.push_models_reply(testing::malformed_json());
  EXPECT_THROW(p->list_models(), ProviderError);
}

std::unique_ptr<AnthropicProvider> anthropic_at(const FakeLlmServer& server,
                                                std::optional<std::string> key = std::string("sk-ant-test")) {
  AnthropicProvider::Options o;
  o.base_url = server.root_url();
  return std::make_unique<AnthropicProvider>("claude-test", std::move(key), o);
}

TEST(AnthropicProvider, WireFormatAndTextBlocks) {
  FakeLlmServer server(FakeLlmServer::Flavor::Anthropic);
  server.push_reply(an::message({{"text", "  Part one, "}, {"tool_use", "lookup"}, {"text", "part two. "}}));
  CompleteOptions o;
  o.system = "Be brief.";
  o.max_tokens = 300;
  o.temperature = 0.5;
  o.json_schema = json::parse(R"({"type":"object"})");
  o.keep_alive = "30m";
  LLMResponse r = anthropic_at(server)->complete({{"user", "q1"}, {"assistant", "a1"}, {"user", "q2"}}, o);
  EXPECT_EQ(r.text, "Part one, part two.");
  EXPECT_EQ(r.model, "claude-test");
  EXPECT_EQ(r.provider, "anthropic");
  auto reqs = server.completion_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].header("authorization"), "");
  json body = reqs[0].json_body();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "max_tokens", "temperature", "messages", "system"}));
  EXPECT_EQ(body["system"], "Be brief.");
  EXPECT_EQ(body["max_tokens"], 300);
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"q1"},{"role":"assistant","content":"a1"},
    {"role":"user","content":"q2"}])"));

  // An empty system text sends no system field; a reply without text blocks is empty.
  server.push_reply(an::message({{"tool_use", "lookup"}}));
  CompleteOptions empty_system;
  empty_system.system = "";
  EXPECT_EQ(anthropic_at(server)->complete({{"user", "q"}}, empty_system).text, "");
  EXPECT_FALSE(server.completion_requests()[1].json_body().contains("system"));
}

TEST(AnthropicProvider, EveryFailureIsAPlainProviderError) {
  FakeLlmServer server(FakeLlmServer::Flavor::Anthropic);
  struct Case {
    FakeReply reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {an::error(400, "invalid_request_error", "prompt is too long: the maximum context length is 200000 tokens"),
       "anthropic call failed: HTTP 400: prompt is too long: the maximum context length is 200000 tokens"},
      {an::error(404, "not_found_error", "failed to load model: claude-nope"),
       "anthropic call failed: HTTP 404: failed to load model: claude-nope"},
      {an::error(529, "overloaded_error", "Overloaded"), "anthropic call failed: HTTP 529: Overloaded"},
      {testing::server_error(500), "anthropic call failed: HTTP 500 Internal Server Error"},
      {testing::malformed_json(), "anthropic call failed: the reply is not valid JSON"},
  };
  for (const auto& c : cases) {
    server.push_reply(c.reply);
    try {
      anthropic_at(server)->complete({{"user", "q"}});
      ADD_FAILURE() << c.message;
    } catch (const ContextLengthError& e) {
      ADD_FAILURE() << "classified: " << e.what();
    } catch (const ModelUnavailableError& e) {
      ADD_FAILURE() << "classified: " << e.what();
    } catch (const ProviderError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(server.completion_requests().size(), cases.size());
}

TEST(AnthropicProvider, WithoutAnyKeyNothingIsSent) {
  ScopedEnv env("ANTHROPIC_API_KEY", nullptr);
  FakeLlmServer server(FakeLlmServer::Flavor::Anthropic);
  auto p = anthropic_at(server, std::nullopt);
  try {
    p->complete({{"user", "q"}});
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("anthropic call failed: no API key", 0), 0u) << e.what();
  }
  EXPECT_THROW(p->list_models(), ProviderError);
  EXPECT_EQ(server.request_count(), 0u);

  // The client's own lookup: ANTHROPIC_API_KEY.
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-env");
  anthropic_at(server, std::nullopt)->complete({{"user", "q"}});
  EXPECT_EQ(server.completion_requests().at(0).header("x-api-key"), "sk-ant-env");
}

TEST(AnthropicProvider, ListsEveryPageSorted) {
  FakeLlmServer server(FakeLlmServer::Flavor::Anthropic);
  server.push_models_reply(
      FakeReply::json_body(200, json::parse(R"({"data":[{"type":"model","id":"claude-z"},{"type":"model","id":""}],
        "has_more":true,"first_id":"claude-z","last_id":"claude-z"})")));
  server.push_models_reply(an::models({"claude-b", "claude-a"}));
  EXPECT_EQ(anthropic_at(server)->list_models(), (std::vector<std::string>{"claude-a", "claude-b", "claude-z"}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_EQ(reqs[0].query.count("after_id"), 0u);
  EXPECT_EQ(reqs[1].query.at("after_id"), "claude-z");
  EXPECT_EQ(reqs[1].header("x-api-key"), "sk-ant-test");

  server.push_models_reply(an::error(401, "authentication_error", "invalid x-api-key"));
  try {
    anthropic_at(server)->list_models();
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_EQ(std::string(e.what()), "anthropic model list failed: HTTP 401: invalid x-api-key");
  }
}

// A clock the waits move on: the provider's sleep records each wait and adds it to the clock, so
// no test sleeps, and the fake model may move it too while it answers. Safe from any thread.
struct PacedTime {
  std::atomic<double> now{1000.0};
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> waits;

  CallPacing pacing() {
    return CallPacing{.clock = [this] { return now.load(); },
                      .sleep =
                          [this](std::chrono::milliseconds d) {
                            std::lock_guard lock(mutex);
                            waits.push_back(d);
                            now = now + std::chrono::duration<double>(d).count();
                          }};
  }
  void advance(double seconds) { now = now + seconds; }
  std::vector<std::chrono::milliseconds> taken() {
    std::lock_guard lock(mutex);
    return waits;
  }
};

// A 429 or 503 that names its Retry-After is tried again after that wait, three tries at most;
// a wait over 60 s, or one that would end past the call's total, is not taken; both providers.
TEST(RateLimits, RetryAfterIsWaitedOutByBothProviders) {
  using Flavor = FakeLlmServer::Flavor;
  using Waits = std::vector<std::chrono::milliseconds>;
  struct Case {
    const char* name;
    std::vector<std::string> retry_after;  // each reply before the answer: 429 with this header
    Waits waits;
    std::size_t requests;
    bool answered;
    std::chrono::milliseconds total = 600000ms;
    bool unavailable = false;  // 503 instead of 429
  };
  const std::vector<Case> cases = {
      {"one 429", {"7"}, {7000ms}, 2, true},
      {"a 503 with Retry-After", {"2"}, {2000ms}, 2, true, 600000ms, true},
      {"a wait past a minute is not taken", {"120"}, {}, 1, false},
      {"a wait of a minute is", {"60"}, {60000ms}, 2, true},
      {"a date already passed is no wait", {"Wed, 21 Oct 2015 07:28:00 GMT"}, {0ms}, 2, true},
      {"three tries at most", {"1", "1", "1"}, {1000ms, 1000ms}, 3, false},
      {"no header, no retry", {""}, {}, 1, false},
      {"a wait past the total is not taken", {"45"}, {}, 1, false, 30000ms},
  };
  for (Flavor flavor : {Flavor::OpenAI, Flavor::Anthropic}) {
    const bool openai = flavor == Flavor::OpenAI;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(openai ? "openai: " : "anthropic: ") + c.name);
      FakeLlmServer server(flavor);
      for (const std::string& after : c.retry_after) {
        FakeReply limited =
            c.unavailable ? testing::server_error(503) : (openai ? oa::rate_limited(after) : an::rate_limited(after));
        if (c.unavailable) limited.with_header("Retry-After", after);
        if (after.empty()) limited.headers.clear();
        server.push_reply(limited);
      }
      server.push_reply(openai ? oa::chat("done") : an::text("done"));
      PacedTime time;
      std::unique_ptr<LLMProvider> provider;
      if (openai) {
        OpenAICompatibleProvider::Options o;
        o.api_key = "sk-test";
        o.base_url = server.base_url();
        o.completion_timeouts.total = c.total;
        o.pacing = time.pacing();
        provider = std::make_unique<OpenAICompatibleProvider>("m", o);
      } else {
        AnthropicProvider::Options o;
        o.base_url = server.root_url();
        o.completion_timeouts.total = c.total;
        o.pacing = time.pacing();
        provider = std::make_unique<AnthropicProvider>("m", std::string("sk-ant-test"), o);
      }
      try {
        EXPECT_EQ(provider->complete({{"user", "q"}}).text, "done");
        EXPECT_TRUE(c.answered);
      } catch (const ProviderError& e) {
        EXPECT_FALSE(c.answered) << e.what();
        const std::string expected = std::string(openai ? "openai_compatible" : "anthropic") + " call failed: HTTP " +
                                     (c.unavailable ? "503" : "429");
        EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
      }
      EXPECT_EQ(time.taken(), c.waits);
      EXPECT_EQ(server.completion_requests().size(), c.requests);
    }
  }
}

// The schema-less retry gets what is left of the one total, on the provider's clock: none once
// the first attempt used it up, and none at all after a time-out or a rate limit.
TEST(OpenAIProvider, TheSchemaRetryGetsOnlyTheTimeLeft) {
  CompleteOptions with_schema;
  with_schema.json_schema = json::parse(R"({"type":"object"})");
  auto provider = [](const FakeLlmServer& server, PacedTime& time, std::chrono::milliseconds total) {
    OpenAICompatibleProvider::Options o;
    o.api_key = "sk-test";
    o.base_url = server.base_url();
    o.completion_timeouts.total = total;
    o.pacing = time.pacing();
    return std::make_unique<OpenAICompatibleProvider>("m", o);
  };
  const FakeReply refused = oa::error(400, "response_format is not supported");

  {
    SCOPED_TRACE("the refusal came with time left: the retry runs");
    FakeLlmServer server(FakeLlmServer::Flavor::OpenAI);
    PacedTime time;
    int n = 0;
    server.set_handler([&](const testing::RecordedRequest&) {
      if (n++ > 0) return oa::chat("plain");
      time.advance(30);
      return refused;
    });
    EXPECT_EQ(provider(server, time, 50000ms)->complete({{"user", "q"}}, with_schema).text, "plain");
    EXPECT_EQ(server.completion_requests().size(), 2u);
  }
  {
    SCOPED_TRACE("the refusal came at the end of the total: no retry");
    FakeLlmServer server(FakeLlmServer::Flavor::OpenAI);
    PacedTime time;
    server.set_handler([&](const testing::RecordedRequest&) {
      time.advance(50);
      return refused;
    });
    try {
      provider(server, time, 50000ms)->complete({{"user", "q"}}, with_schema);
      ADD_FAILURE();
    } catch (const ProviderError& e) {
      EXPECT_EQ(std::string(e.what()), "openai_compatible call failed: HTTP 400: response_format is not supported");
    }
    EXPECT_EQ(server.completion_requests().size(), 1u);
  }
  {
    SCOPED_TRACE("the retry gets the 300 ms left, not the whole total again");
    FakeLlmServer server(FakeLlmServer::Flavor::OpenAI);
    PacedTime time;
    // The retry is held: it can only end by its own time-out, or when the guard lets it answer.
    server.hold_next_completion();
    server.hold_next_completion();
    std::atomic<bool> returned{false};
    std::thread guard([&] {
      // The first request is held as well; it goes on at once.
      if (server.wait_held(1, 20s)) server.release_held();
      wait_until([&] { return returned.load(); }, 20s);
      server.release_held();
    });
    server.set_handler([&, n = 0](const testing::RecordedRequest&) mutable {
      if (n++ > 0) return oa::chat("the whole total again");
      time.advance(49.7);
      return refused;
    });
    try {
      provider(server, time, 50000ms)->complete({{"user", "q"}}, with_schema);
      ADD_FAILURE() << "the retry outlived the time left";
    } catch (const ProviderError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("openai_compatible call failed: request timed out", 0), 0u) << e.what();
    }
    returned = true;
    guard.join();
    EXPECT_EQ(server.completion_requests().size(), 2u);
  }
  {
    SCOPED_TRACE("a time-out is not retried");
    FakeLlmServer server(FakeLlmServer::Flavor::OpenAI);
    PacedTime time;
    server.hold_next_completion();
    server.hold_next_completion();
    try {
      provider(server, time, 300ms)->complete({{"user", "q"}}, with_schema);
      ADD_FAILURE();
    } catch (const ProviderError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("openai_compatible call failed: request timed out", 0), 0u) << e.what();
    }
    server.release_held();
    EXPECT_EQ(server.completion_requests().size(), 1u);
  }
  {
    SCOPED_TRACE("a rate limit is no refused schema");
    FakeLlmServer server(FakeLlmServer::Flavor::OpenAI);
    PacedTime time;
    for (int i = 0; i < 3; ++i) server.push_reply(oa::rate_limited("1"));
    EXPECT_THROW(provider(server, time, 50000ms)->complete({{"user", "q"}}, with_schema), ProviderError);
    const auto requests = server.completion_requests();
    EXPECT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_TRUE(r.json_body().contains("response_format"));
  }
}

// A wrong key that a server quotes back, whole or cut short, never reaches an error message.
TEST(SecretMasking, QuotedKeysAndTheirPiecesAreMasked) {
  const std::string key = "sk-live-Q7f3nL0pX9aZ2vB8wKc4";
  struct Case {
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"Incorrect API key provided: Bearer " + key + ".", "Incorrect API key provided: Bearer [redacted]."},
      {"You passed sk-\u2026wKc4; check it", "You passed [redacted]; check it"},
      {"key 'sk-live-Q****************wKc4' is wrong", "key '[redacted]' is wrong"},
      {"key sk-...wKc4.", "key [redacted]."},
      {"cut short: sk-live-Q7f3\u2026", "cut short: [redacted]"},
      {"a head alone: sk-live-Q7f3n, a tail alone: nL0pX9aZ2vB8wKc4",
       "a head alone: [redacted], a tail alone: [redacted]"},
      {"x-api-key=" + key + "&y=1", "x-api-key=[redacted]&y=1"},
      // Any run of 8 or more of its characters, in any letter case: a slice from its middle.
      {"KEY SK-LIVE-Q7F3NL0PX9AZ2VB8WKC4 IS WRONG", "KEY [redacted] IS WRONG"},
      {"key ...Q7f3nL0pX9aZ2v... is not allowed", "key [redacted] is not allowed"},
      {"a slice pX9aZ2vB in a sentence.", "a slice [redacted] in a sentence."},
      // Not this key: another key's tail, a vendor's common head, short pieces, ordinary words.
      {"You passed sk-\u2026abcd", "You passed sk-\u2026abcd"},
      {"keys look like sk-proj-\u2026", "keys look like sk-proj-\u2026"},
      {"ends in wKc4, starts with sk-live", "ends in wKc4, starts with sk-live"},
      {"model 'gpt-4o-mini' not found...", "model 'gpt-4o-mini' not found..."},
  };
  for (const auto& c : cases) EXPECT_EQ(without_secrets(c.text, key), c.masked) << c.text;
  // A placeholder or empty key masks nothing.
  EXPECT_EQ(without_secrets("Bearer not-set", ""), "Bearer not-set");
  EXPECT_EQ(without_secrets("Bearer short", "short"), "Bearer short");
}

TEST(SecretMasking, EverySecretTheProcessHoldsIsMasked) {
  const std::string token = "backend-token-2f9c1e7a5b3d4c6e8f0a1b2c3d4e5f6a7b8";
  const std::string refresh = "rt-9a8b7c6d5e4f3a2b1c0d";
  remember_secret(token);
  remember_secrets_in(json{{"tokens", {{"refresh_token", refresh}, {"token_type", "Bearer"}}}});
  EXPECT_EQ(without_secrets("saw " + token + " and " + refresh + " and rt-9a8b\u2026b1c0d, type Bearer"),
            "saw [redacted] and [redacted] and [redacted], type Bearer");
}

// Each failure path of both providers: the completion and the listing.
TEST(SecretMasking, ProvidersNeverQuoteTheirKeyBack) {
  const std::string key = "sk-live-Q7f3nL0pX9aZ2vB8wKc4";
  const std::string pieces[] = {key, "Q7f3nL0pX9aZ2vB8", "wKc4"};
  FakeLlmServer openai(FakeLlmServer::Flavor::OpenAI);
  FakeLlmServer anthropic(FakeLlmServer::Flavor::Anthropic);
  openai.set_key_echo_refusal(true);
  anthropic.set_key_echo_refusal(true);
  OpenAICompatibleProvider::Options o;
  o.api_key = key;
  o.base_url = openai.base_url();
  o.provider_label = "openai";
  AnthropicProvider::Options a;
  a.base_url = anthropic.root_url();
  std::vector<std::unique_ptr<LLMProvider>> providers;
  providers.push_back(std::make_unique<OpenAICompatibleProvider>("gpt-test", o));
  providers.push_back(std::make_unique<AnthropicProvider>("claude-test", key, a));
  for (auto& provider : providers) {
    std::vector<std::string> messages;
    try {
      provider->complete({{"user", "q"}});
    } catch (const ProviderError& e) {
      messages.push_back(e.what());
    }
    try {
      provider->list_models();
    } catch (const ProviderError& e) {
      messages.push_back(e.what());
    }
    ASSERT_EQ(messages.size(), 2u) << provider->name();
    for (const auto& m : messages) {
      EXPECT_NE(m.find("HTTP 401: "), std::string::npos) << m;
      EXPECT_NE(m.find("[redacted]"), std::string::npos) << m;
      for (const auto& piece : pieces) EXPECT_EQ(m.find(piece), std::string::npos) << m;
    }
  }
  EXPECT_EQ(openai.requests().at(0).header("authorization"), "Bearer " + key);
  EXPECT_EQ(anthropic.requests().at(0).header("x-api-key"), key);
}

}  // namespace
}  // namespace brelvo
