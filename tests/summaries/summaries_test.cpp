#include "llm/summaries.h"
#include "fakes/fake_llm_server.h"
#include "llm/openai_provider.h"
#include "llm/prompts.h"
#include "llm/questions.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

using testing::FakeLlmServer;
using testing::RecordedRequest;
namespace oa = testing::openai_replies;

class AgainstFakeServer : public ::testing::Test {
 protected:
  std::unique_ptr<OpenAICompatibleProvider> provider() {
    OpenAICompatibleProvider::Options o;
    o.api_key = "k";
    o.base_url = server_.base_url();
    return std::make_unique<OpenAICompatibleProvider>("m", o);
  }
  std::vector<RecordedRequest> requests() const { return server_.completion_requests(); }
  static std::string system_of(const RecordedRequest& r) {
    json m = r.json_body()["messages"][0];
    EXPECT_EQ(m["role"], "system");
    return m["content"];
  }
  // The turns after the system prompt as "role: content".
  static std::vector<std::string> turns_of(const RecordedRequest& r) {
    std::vector<std::string> out;
    json messages = r.json_body()["messages"];
    for (size_t i = 1; i < messages.size(); ++i) {
      out.push_back(messages[i]["role"].get<std::string>() + ": " + messages[i]["content"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> user_texts() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.json_body()["messages"].back()["content"]);
    return out;
  }

  FakeLlmServer server_{FakeLlmServer::Flavor::OpenAI};
};

using Texts = std::vector<std::string>;

const std::string kTranscript =
    "[10:00:00] You: Budget is 40k.\n"
    "[10:00:05] Others: Ship on May 3.\n"
    "[10:00:09] You: Ana owns the deck.\n"
    "[10:00:12] Others: Anything else?";

TEST_F(AgainstFakeServer, SessionSummaryOverflowSplitsOnceAndCombines) {
  server_.push_reply(oa::context_overflow());
  server_.push_reply(oa::chat("  - Budget 40k; ship May 3  "));
  server_.push_reply(oa::chat("- Ana owns the deck"));
  server_.push_reply(oa::chat("\nWhat happened\n- Budget 40k, ship May 3, Ana owns the deck\n"));

  std::string notes = summarize_session(*provider(), kTranscript);
  EXPECT_EQ(notes, "What happened\n- Budget 40k, ship May 3, Ana owns the deck");

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(user_texts(), (Texts{
                              kTranscript,
                              "[10:00:00] You: Budget is 40k.\n[10:00:05] Others: Ship on May 3.",
                              "[10:00:09] You: Ana owns the deck.\n[10:00:12] Others: Anything else?",
                              "The text below is notes taken from consecutive parts of ONE meeting, in order. "
                              "Produce a single unified summary from them:\n\n"
                              "- Budget 40k; ship May 3\n\n- Ana owns the deck",
                          }));
  const std::string system = std::string(GROUNDING) + " " + std::string(SESSION_SUMMARY_TASK);
  for (const auto& r : reqs) {
    EXPECT_EQ(system_of(r), system);
    EXPECT_EQ(turns_of(r).size(), 1u);
    json body = r.json_body();
    EXPECT_EQ(body["max_tokens"], 1200);
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_FALSE(body.contains("response_format"));
  }
}

TEST_F(AgainstFakeServer, SessionSummaryWithMeetingContextAndCustomTask) {
  server_.push_reply(oa::chat("notes"));
  SessionSummaryOptions o;
  o.meeting_context = "Weekly sync\nAgenda: budget";
  o.prompt = "  Only decisions.  ";
  o.max_tokens = 900;
  EXPECT_EQ(summarize_session(*provider(), "[10:00:00] You: ok", o), "notes");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(user_texts()[0],
            "MEETING (from the calendar):\nWeekly sync\nAgenda: budget\n\n--- TRANSCRIPT ---\n[10:00:00] You: ok");
  std::string system = system_of(reqs[0]);
  EXPECT_EQ(system, std::string(GROUNDING) +
                        " Only decisions.\n\nA calendar entry for this meeting is provided ABOVE "
                        "the transcript (title, and possibly an agenda/description). Use it to "
                        "focus the summary on the meeting's intended topics: note which agenda "
                        "points were covered or skipped, and highlight decisions and action items "
                        "relevant to them. The agenda is context only — never present agenda "
                        "items as things that were discussed unless the transcript shows they "
                        "were.");
  EXPECT_EQ(reqs[0].json_body()["max_tokens"], 900);
}

TEST_F(AgainstFakeServer, SessionSummaryGivesUpAtTheDepthLimitOrWhenNothingSplits) {
  server_.set_handler([](const RecordedRequest&) { return oa::context_overflow(); });
  // Always too long: depth 0 to 6 each try their left part once, then the overflow passes.
  EXPECT_THROW(summarize_session(*provider(), std::string(4000, 'a') + "\n" + std::string(4000, 'b')),
               ContextLengthError);
  EXPECT_EQ(requests().size(), 7u);

  server_.clear_requests();
  EXPECT_THROW(summarize_session(*provider(), "x"), ContextLengthError);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(AgainstFakeServer, OtherProviderFailuresAreNotSplit) {
  server_.push_reply(testing::server_error(500));
  try {
    summarize_session(*provider(), kTranscript);
    ADD_FAILURE() << "no error";
  } catch (const ContextLengthError&) {
    ADD_FAILURE() << "a server error is no overflow";
  } catch (const ProviderError&) {
  }
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(AgainstFakeServer, WindowSummaryOfLineObjects) {
  server_.push_reply(oa::chat("  They agreed on May 3.  "));
  json lines = json::array({{{"speaker", "You"}, {"text", "Ship it?"}},
                            {{"text", "No label"}},
                            {{"speaker", ""}, {"text", "Empty label"}},
                            {{"speaker", "Others"}}});
  EXPECT_EQ(format_lines(lines), "You: Ship it?\nNo label\nEmpty label\nOthers: ");
  EXPECT_EQ(summarize_window(*provider(), lines), "They agreed on May 3.");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(system_of(reqs[0]), std::string(GROUNDING) + " " + std::string(WINDOW_SUMMARY_TASK));
  EXPECT_EQ(turns_of(reqs[0]), Texts{"user: You: Ship it?\nNo label\nEmpty label\nOthers: "});
  EXPECT_EQ(reqs[0].json_body()["max_tokens"], 400);
}

TEST_F(AgainstFakeServer, AskSendsTranscriptsInTheSystemPromptAndAlternatingHistory) {
  server_.push_reply(oa::chat(" Ana owns it. "));
  AskOptions o;
  o.history = json::array({{{"question", " Who? "}, {"answer", " Bo. "}},
                           {{"question", "Skipped"}, {"answer", "  "}},
                           {{"question", nullptr}, {"answer", "Skipped too"}},
                           {{"question", 7}, {"answer", true}}});
  EXPECT_EQ(ask_transcripts(*provider(), "=== 20240105-093000 ===\n[10:00:09] You: Ana owns the deck.",
                            "Who owns the deck?", o),
            "Ana owns it.");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(system_of(reqs[0]), std::string(GROUNDING) + " " + std::string(SESSION_ASK_TASK) +
                                    "\n\nTRANSCRIPT(S):\n=== 20240105-093000 ===\n[10:00:09] You: Ana owns the deck.");
  EXPECT_EQ(turns_of(reqs[0]),
            (Texts{"user: Who?", "assistant: Bo.", "user: 7", "assistant: true", "user: Who owns the deck?"}));
  EXPECT_EQ(reqs[0].json_body()["max_tokens"], 1000);

  server_.push_reply(oa::context_overflow());
  EXPECT_THROW(ask_transcripts(*provider(), kTranscript, "q"), ContextLengthError);
  EXPECT_EQ(requests().size(), 2u);  // no splitting
}

TEST_F(AgainstFakeServer, RouteSessionsReadsTheIdList) {
  struct Case {
    std::string reply;
    Texts ids;
  };
  std::vector<Case> cases = {
      {R"({"sessions": ["20240105-093000", "20240104-120000"]})", {"20240105-093000", "20240104-120000"}},
      {testing::fenced(R"({"sessions": ["a"]})"), {"a"}},
      {"```\n{\"sessions\": [\"a\"]}\n```", {"a"}},
      {R"(Sure! {"sessions": ["a"]})", {}},
      {R"({"sessions": ["a", " a ", "b", "a"]})", {"a", "b"}},
      {R"({"sessions": [" c ", 5, "", null]})", {"c", "5"}},
      {R"({"sessions": null})", {}},
      {R"({"sessions": "a"})", {}},
      {R"({"other": []})", {}},
      {R"(["a"])", {}},
      {"no JSON here", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    server_.push_reply(oa::chat(c.reply));
    EXPECT_EQ(route_sessions(*provider(), "CATALOG", "When is the launch?"), c.ids);
  }
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), cases.size());
  EXPECT_EQ(system_of(reqs[0]), std::string(SESSION_ROUTE_TASK) + std::string(SESSION_ROUTE_OUTPUT));
  EXPECT_EQ(turns_of(reqs[0]), Texts{"user: Question: When is the launch?\n\nSession catalog:\nCATALOG"});
  EXPECT_EQ(reqs[0].json_body()["max_tokens"], 300);
}

TEST_F(AgainstFakeServer, ExtractQuestionReplies) {
  struct Case {
    std::string reply;
    bool found;
    std::string question, context;
  };
  std::vector<Case> cases = {
      {R"({"found": true, "question": " Can you send it? ", "context": " The deck. "})", true, "Can you send it?",
       "The deck."},
      {R"({"found": "false", "question": "Can you send it?", "context": ""})", true, "Can you send it?", ""},
      {R"({"found": true, "question": "", "context": "x"})", false, "", "x"},
      {R"({"found": true, "question": null})", false, "", ""},
      {R"({"found": 0, "question": "Q?"})", false, "Q?", ""},
      {R"({"found": [], "question": "Q?"})", false, "Q?", ""},
      {R"({"question": "Q?"})", false, "Q?", ""},
      {testing::fenced(R"({"found": true, "question": "Q?", "context": "c"})"), true, "Q?", "c"},
      {R"(Here: {"found": true, "question": "Q?"})", false, "", ""},
      {"", false, "", ""},
  };
  json lines = json::array({{{"speaker", "Others"}, {"text", "Tobran, can you send it?"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    server_.push_reply(oa::chat(c.reply));
    ExtractedQuestion q = extract_question(*provider(), lines, {"Tobran"});
    EXPECT_EQ(q.found, c.found);
    EXPECT_EQ(q.question, c.question);
    EXPECT_EQ(q.context, c.context);
  }
  auto first = requests().at(0);
  EXPECT_EQ(system_of(first),
            std::string(GROUNDING) + " " +
                fill(QUESTION_EXTRACT_TASK, {{"names_clause", " (the user is addressed as: \"Tobran\")"}}) +
                std::string(QUESTION_EXTRACT_OUTPUT));
  EXPECT_EQ(turns_of(first), Texts{"user: Others: Tobran, can you send it?"});
  EXPECT_EQ(first.json_body()["max_tokens"], 300);
}

TEST_F(AgainstFakeServer, QuestionPromptsWithoutNamesCarryNoClause) {
  server_.push_reply(oa::chat("{}"));
  server_.push_reply(oa::chat("{}"));
  extract_question(*provider(), json::array(), {" ", ""});
  confirm_question_alert(*provider(), "ctx", {});
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(system_of(reqs[0]), std::string(GROUNDING) + " " + fill(QUESTION_EXTRACT_TASK, {{"names_clause", ""}}) +
                                    std::string(QUESTION_EXTRACT_OUTPUT));
  EXPECT_EQ(system_of(reqs[1]), std::string(GROUNDING) + " " + fill(QUESTION_ALERT_TASK, {{"names_clause", ""}}) +
                                    std::string(QUESTION_ALERT_OUTPUT));
  for (const auto& r : reqs) EXPECT_EQ(system_of(r).find("{names_clause}"), std::string::npos);
}

TEST_F(AgainstFakeServer, AlertCountsOnlyARealTrue) {
  struct Case {
    std::string reply;
    bool asked;
    std::string question;
  };
  std::vector<Case> cases = {
      {R"({"asked": true, "question": " Tobran, ready? "})", true, "Tobran, ready?"},
      {R"({"asked": true, "question": ""})", false, ""},
      {R"({"asked": "false", "question": "Ready?"})", false, "Ready?"},
      {R"({"asked": "true", "question": "Ready?"})", false, "Ready?"},
      {R"({"asked": 1, "question": "Ready?"})", false, "Ready?"},
      {R"({"asked": false})", false, ""},
      {testing::fenced(R"({"asked": true, "question": "Ready?"})"), true, "Ready?"},
      {"I think so", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    server_.push_reply(oa::chat(c.reply));
    QuestionAlert a = confirm_question_alert(*provider(), "Others: Tobran, ready?", {"Tobran", "Tob"});
    EXPECT_EQ(a.asked, c.asked);
    EXPECT_EQ(a.question, c.question);
  }
  auto first = requests().at(0);
  EXPECT_EQ(system_of(first),
            std::string(GROUNDING) + " " +
                fill(QUESTION_ALERT_TASK, {{"names_clause", " (the user is addressed as: \"Tobran\", \"Tob\")"}}) +
                std::string(QUESTION_ALERT_OUTPUT));
  EXPECT_EQ(turns_of(first), Texts{"user: Others: Tobran, ready?"});
  EXPECT_EQ(first.json_body()["max_tokens"], 200);
}

TEST(QuestionDetection, LooksLikeQuestion) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    bool passes;
  };
  std::vector<Case> cases = {
      {"We ship on Friday, right?", {"Tobran"}, true},
      {"thanks Tobran", {"Tobran"}, true},
      {"THANKS TOBRAN", {"Tobran"}, true},
      {"Tobran's turn now", {"Tobran"}, true},
      {"Tobranx said so", {"Tobran"}, false},
      {"you know what I mean", {"Tobran"}, false},
      {"Is the build green", {}, true},
      {"This is it?", {}, true},
      {"Okay, so", {}, false},
      {"what,now", {}, true},
      {"WHO did this", {}, true},
      {"  anybody  there", {}, true},
      {",what now", {}, false},
      {"", {"Tobran"}, false},
      {"hello there", {"  ", ""}, false},
      // Names are taken literally, metacharacters included.
      {"ask J.R. later", {"J.R"}, true},
      {"ask JxR later", {"J.R"}, false},
      {"hey a+b team", {"a+b"}, true},
      {"hey aaab team", {"a+b"}, false},
      {"hi Bo\\E.y there", {"Bo\\E.y"}, true},
      {"hi Bo\\Exy there", {"Bo\\E.y"}, false},
      // Word boundaries and case follow Unicode letters.
      {"danke ZO\u00cb", {"Zo\u00eb"}, true},
      {"Zo\u00eby said so", {"Zo\u00eb"}, false},
      {"\u00c9mile, listen", {"\u00e9mile"}, true},
      {"\xff thanks Tobran", {"Tobran"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_question(c.text, c.names), c.passes) << c.text;
}

TEST(QuestionDetection, FallbackQuestionTakesTheLatestOfOthers) {
  json lines = json::array({{{"speaker", "Others"}, {"text", "  Could you check the logs?  "}},
                            {{"speaker", "Others"}, {"text", "Fine."}},
                            {{"speaker", "You"}, {"text", "What about you?"}},
                            {{"speaker", "others"}, {"text", "Lower-case label?"}},
                            {{"text", "No speaker?"}}});
  EXPECT_EQ(fallback_question(lines), "Could you check the logs?");
  EXPECT_EQ(fallback_question(json::array({{{"speaker", "Others"}, {"text", "All good."}}})), std::nullopt);
  EXPECT_EQ(fallback_question(json::array()), std::nullopt);
}

TEST(QuestionDetection, ReplyObjectParse) {
  struct Case {
    std::string reply;
    json expected;  // null: no object
  };
  std::vector<Case> cases = {
      {R"({"a": 1})", {{"a", 1}}},
      {"  {\"a\": 1}\n", {{"a", 1}}},
      {"```json\n{\"a\": 1}\n```", {{"a", 1}}},
      {"```{\"a\": 1}```", {{"a", 1}}},
      {"```json\nnote {\"a\": 1}\n```", {{"a", 1}}},
      {"```\n[1]\n```", nullptr},
      {R"(Answer: {"a": 1})", nullptr},
      {R"({"a": 1} trailing)", nullptr},
      {"[1, 2]", nullptr},
      {"", nullptr},
      {"```", nullptr},
  };
  for (const auto& c : cases) {
    auto got = parse_reply_object(c.reply);
    EXPECT_EQ(got ? *got : json(nullptr), c.expected) << c.reply;
  }
}

}  // namespace
}  // namespace brelvo
