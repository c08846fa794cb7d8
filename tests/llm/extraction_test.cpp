#include "llm/extraction.h"
#include "common/text.h"
#include "fakes/fake_llm_server.h"
#include "llm/anthropic_provider.h"
#include "llm/openai_provider.h"
#include "llm/prompts.h"
#include "llm_test_util.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

using testing::FakeLlmServer;
using testing::FakeReply;
using testing::RecordedRequest;
namespace oa = testing::openai_replies;

TEST(ParseActionItems, Table) {
  struct Case {
    std::string reply;
    std::optional<json> items;  // nullopt: a parse failure with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[]", json::array(), ""},
      {"  [{\"task\": \"Send the deck\"}]  ", json::parse(R"([{"task":"Send the deck"}])"), ""},
      {testing::fenced(R"([{"task": "A", "owner": null}])"), json::parse(R"([{"task":"A","owner":null}])"), ""},
      {"Here are the items:\n[{\"task\": \"A\"}, {\"task\": \"B\"}]\nHope this helps [1].",
       json::parse(R"([{"task":"A"},{"task":"B"}])"), ""},
      // A "[" that starts no value is skipped; the first array read wins.
      {"Items [see below]: [\"x\"] and [\"y\"]", json::parse(R"([{"task":"x"}])"), ""},
      {"[\"  Call Bo  \", 7, {\"task\": \"C\"}, \"   \", null, [1], true]",
       json::parse(R"([{"task":"Call Bo"},{"task":"C"}])"), ""},
      {R"({"action_items": [{"task": "A"}], "count": 1})", json::parse(R"([{"task":"A"}])"), ""},
      {R"({"a": [], "b": []})", std::nullopt, "expected a JSON array of action items"},
      {R"({"task": "A"})", std::nullopt, "expected a JSON array of action items"},
      {"42", std::nullopt, "expected a JSON array of action items"},
      {"\"false\"", std::nullopt, "expected a JSON array of action items"},
      {"   \n ", std::nullopt, "model returned an empty response"},
      {"No action items were found.", std::nullopt, "model response contained no JSON array (27 chars)"},
      {"Nothing – done [", std::nullopt, "model response contained no JSON array (16 chars)"},
  };
  for (const auto& c : cases) {
    if (c.items) {
      EXPECT_EQ(json(parse_action_items(c.reply)), *c.items) << c.reply;
    } else {
      try {
        parse_action_items(c.reply);
        ADD_FAILURE() << "parsed: " << c.reply;
      } catch (const ExtractionParseError& e) {
        EXPECT_EQ(std::string(e.what()), c.error) << c.reply;
      }
    }
  }
}

TEST(ParseActionItems, KeepsTheModelsKeyOrder) {
  auto items = parse_action_items(R"([{"task": "T", "owner": "Bo", "evidence": ["q"], "tags": []}])");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(dumps_compact(items[0]), R"({"task": "T", "owner": "Bo", "evidence": ["q"], "tags": []})");
}

class Extraction : public ::testing::Test {
 protected:
  std::unique_ptr<OpenAICompatibleProvider> provider(const std::string& label = "openai_compatible") {
    OpenAICompatibleProvider::Options o;
    o.api_key = "k";
    o.base_url = server_.base_url();
    o.provider_label = label;
    return std::make_unique<OpenAICompatibleProvider>("m", o);
  }
  static std::vector<json> messages_of(const RecordedRequest& r) {
    std::vector<json> out;
    const json body = r.json_body();
    for (const auto& m : body["messages"]) out.push_back(m);
    return out;
  }
  static std::string user_text(const RecordedRequest& r) { return r.json_body()["messages"][1]["content"]; }

  FakeLlmServer server_{FakeLlmServer::Flavor::OpenAI};
};

TEST_F(Extraction, OneRequestWithTheComposedSystemPrompt) {
  server_.push_reply(oa::chat(R"([{"task": "Send the deck", "tags": ["follow-up"]}])"));
  ExtractOptions o;
  o.categories = {"follow-up", "decision", "blocker"};
  o.tools = {"jira_create_issue", "send_mail"};
  o.max_tokens = 1500;
  o.temperature = 0.2;
  const std::string transcript = "[10:00:01] You: I'll send the deck.\n[10:00:04] Others: Thanks.\n";
  auto items = extract_action_items(transcript, *provider(), o);
  EXPECT_EQ(json(items), json::parse(R"([{"task":"Send the deck","tags":["follow-up"]}])"));
  auto reqs = server_.completion_requests();
  ASSERT_EQ(reqs.size(), 1u);
  json body = reqs[0].json_body();
  EXPECT_EQ(body["messages"],
            json::array({{{"role", "system"}, {"content", testing::golden("composed/action_extraction_strict.txt")}},
                         {{"role", "user"}, {"content", transcript}}}));
  EXPECT_EQ(body["max_tokens"], 1500);
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_FALSE(body.contains("response_format"));
  EXPECT_EQ(build_extraction_system(o), testing::golden("composed/action_extraction_strict.txt"));
}

TEST_F(Extraction, CustomTaskHalfAndModeReachTheSystemPrompt) {
  ExtractOptions o;
  o.mode = "eager";
  o.prompt = "  Only list follow-ups.  ";
  extract_action_items("text", *provider(), o);
  std::string system = server_.completion_requests().at(0).json_body()["messages"][0]["content"];
  EXPECT_EQ(system, "Only list follow-ups.\n" + std::string(EXTRACTION_DOUBT_RULES_EAGER) + "\n" +
                        fill(EXTRACTION_OUTPUT, {{"categories", "(none configured)"}, {"tools", "none"}}));
}

TEST_F(Extraction, BlankTextSendsNothing) {
  EXPECT_TRUE(extract_action_items("", *provider()).empty());
  EXPECT_TRUE(extract_action_items(" \n\t ", *provider()).empty());
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(Extraction, OverflowHalvesLeftThenRight) {
  // The "server" fits at most 20 characters of transcript and answers with one item per line.
  server_.set_handler([](const RecordedRequest& r) {
    std::string text = r.json_body()["messages"][1]["content"];
    if (text.size() > 20) return oa::context_overflow();
    json items = json::array();
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) items.push_back({{"task", text.substr(start, end - start)}});
      start = end + 1;
    }
    return oa::chat(dumps_compact(items));
  });
  auto items = extract_action_items("line one\nline two\nline six\nline ten", *provider());
  EXPECT_EQ(json(items), json::parse(R"([{"task":"line one"},{"task":"line two"},{"task":"line six"},
    {"task":"line ten"}])"));
  auto reqs = server_.completion_requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(user_text(reqs[0]), "line one\nline two\nline six\nline ten");
  EXPECT_EQ(user_text(reqs[1]), "line one\nline two");
  EXPECT_EQ(user_text(reqs[2]), "line six\nline ten");
  // Every piece carries the same system prompt.
  EXPECT_EQ(reqs[1].json_body()["messages"][0], reqs[0].json_body()["messages"][0]);
}

TEST_F(Extraction, DepthLimitPassesTheOverflowOnEvenWhenTheTextCouldSplit) {
  server_.set_default_reply(oa::engine_context_overflow());
  std::string text;
  for (int i = 0; i < 200; ++i) text += "[10:00:00] Others: line " + std::to_string(i) + "\n";
  EXPECT_THROW(extract_action_items(text, *provider("ollama")), ContextLengthError);
  // Depths 0..6 down the left edge; the seventh piece is still several lines long.
  auto reqs = server_.completion_requests();
  ASSERT_EQ(reqs.size(), 7u);
  const std::string deepest = user_text(reqs[6]);
  EXPECT_GT(std::count(deepest.begin(), deepest.end(), '\n'), 1);
}

TEST_F(Extraction, UnsplittableTextPassesTheOverflowOn) {
  server_.set_default_reply(oa::context_overflow());
  EXPECT_THROW(extract_action_items("x", *provider()), ContextLengthError);
  EXPECT_EQ(server_.completion_requests().size(), 1u);
}

TEST_F(Extraction, AFailureInTheRightHalfLosesBoth) {
  server_.push_reply(oa::context_overflow());
  server_.push_reply(oa::chat(R"([{"task": "left"}])"));
  server_.push_reply(testing::server_error(500));
  EXPECT_THROW(extract_action_items("left part\nright part", *provider()), ProviderError);
  EXPECT_EQ(server_.completion_requests().size(), 3u);
}

TEST_F(Extraction, OneCorrectiveRetryAfterAnUnusableReply) {
  server_.push_reply(oa::chat("Sure! The action items are: send the deck."));
  server_.push_reply(oa::chat(testing::fenced(R"([{"task": "Send the deck"}])")));
  auto items = extract_action_items("You: I'll send the deck.", *provider());
  EXPECT_EQ(json(items), json::parse(R"([{"task":"Send the deck"}])"));
  auto reqs = server_.completion_requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto first = messages_of(reqs[0]), second = messages_of(reqs[1]);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0], first[0]);  // the same system prompt
  EXPECT_EQ(second[1], json({{"role", "user"}, {"content", "You: I'll send the deck."}}));
  EXPECT_EQ(second[2], json({{"role", "assistant"}, {"content", "Sure! The action items are: send the deck."}}));
  EXPECT_EQ(second[3], json({{"role", "user"}, {"content", std::string(EXTRACTION_RETRY_NUDGE)}}));
  EXPECT_EQ(std::string(EXTRACTION_RETRY_NUDGE),
            "Your previous reply was not a bare JSON array. Respond again with ONLY the JSON array described in the "
            "system prompt — no prose, no explanations, no markdown fences. If there are no action items, respond "
            "with [].");
}

TEST_F(Extraction, RetryAfterAnEmptyReplySendsAPlaceholderTurn) {
  server_.push_reply(oa::chat_null_content());
  server_.push_reply(oa::chat("[]"));
  EXPECT_TRUE(extract_action_items("text", *provider()).empty());
  auto reqs = server_.completion_requests();
  ASSERT_EQ(reqs.size(), 2u);
  json assistant = messages_of(reqs[1])[2];
  EXPECT_EQ(assistant["role"], "assistant");
  EXPECT_EQ(assistant["content"], std::string(EMPTY_REPLY_PLACEHOLDER));
  EXPECT_FALSE(trim(assistant["content"].get<std::string>()).empty());
}

TEST_F(Extraction, WhichRepliesCauseARetry) {
  struct Case {
    std::string reply;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"[]", 1}, {R"({"action_items": []})", 1}, {R"({"a": [], "b": []})", 2}, {"7", 2}, {"no array here", 2},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    server_.push_reply(oa::chat(c.reply));
    extract_action_items("text", *provider());  // the retry gets the default reply "[]"
    EXPECT_EQ(server_.completion_requests().size(), c.requests) << c.reply;
  }
}

TEST_F(Extraction, SecondUnusableReplyFailsWithoutTheReplyInTheMessage) {
  server_.push_reply(oa::chat("secret plan: nothing"));
  server_.push_reply(oa::chat("still secret prose"));
  try {
    extract_action_items("text", *provider());
    ADD_FAILURE();
  } catch (const ExtractionParseError& e) {
    EXPECT_EQ(std::string(e.what()), "model response contained no JSON array (18 chars)");
  }
  EXPECT_EQ(server_.completion_requests().size(), 2u);
}

TEST_F(Extraction, ProviderErrorsAreNotRetriedAndTheRetryIsNeverHalved) {
  server_.push_reply(oa::error(401, "Incorrect API key provided"));
  EXPECT_THROW(extract_action_items("text", *provider()), ProviderError);
  EXPECT_EQ(server_.completion_requests().size(), 1u);

  // An overflow of the longer retry conversation goes to the caller, unsplit.
  server_.clear_requests();
  server_.push_reply(oa::chat("prose"));
  server_.push_reply(oa::context_overflow());
  EXPECT_THROW(extract_action_items("line a\nline b", *provider()), ContextLengthError);
  EXPECT_EQ(server_.completion_requests().size(), 2u);
}

TEST(ExtractionAnthropic, OverflowIsNotSplitForAnUnclassifyingProvider) {
  FakeLlmServer server(FakeLlmServer::Flavor::Anthropic);
  server.push_reply(testing::anthropic_replies::error(400, "invalid_request_error",
                                                      "prompt is too long: maximum context length exceeded"));
  AnthropicProvider::Options o;
  o.base_url = server.root_url();
  AnthropicProvider provider("claude-test", std::string("k"), o);
  try {
    extract_action_items("line a\nline b", provider);
    ADD_FAILURE();
  } catch (const ContextLengthError&) {
    ADD_FAILURE() << "split on an unclassified failure";
  } catch (const ProviderError&) {
  }
  ASSERT_EQ(server.completion_requests().size(), 1u);
  json body = server.completion_requests()[0].json_body();
  EXPECT_EQ(body["system"], build_extraction_system({}));
  EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"line a\nline b"}])"));
}

}  // namespace
}  // namespace brelvo
