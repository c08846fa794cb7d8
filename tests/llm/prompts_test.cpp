#include "llm/prompts.h"
#include "llm_test_util.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

using testing::golden;

TEST(PromptTexts, EveryLockedAndDefaultTextMatchesItsGoldenFile) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"GROUNDING", GROUNDING},
      {"TRIGGER_GROUNDING", TRIGGER_GROUNDING},
      {"SESSION_SUMMARY_TASK", SESSION_SUMMARY_TASK},
      {"SESSION_SUMMARY_MEETING_CONTEXT", SESSION_SUMMARY_MEETING_CONTEXT},
      {"WINDOW_SUMMARY_TASK", WINDOW_SUMMARY_TASK},
      {"SESSION_ASK_TASK", SESSION_ASK_TASK},
      {"SESSION_ASK_TRANSCRIPTS_SUFFIX", SESSION_ASK_TRANSCRIPTS_SUFFIX},
      {"SESSION_ROUTE_TASK", SESSION_ROUTE_TASK},
      {"SESSION_ROUTE_OUTPUT", SESSION_ROUTE_OUTPUT},
      {"QUESTION_EXTRACT_TASK", QUESTION_EXTRACT_TASK},
      {"QUESTION_EXTRACT_OUTPUT", QUESTION_EXTRACT_OUTPUT},
      {"QUESTION_ALERT_TASK", QUESTION_ALERT_TASK},
      {"QUESTION_ALERT_OUTPUT", QUESTION_ALERT_OUTPUT},
      {"EXTRACTION_TASK", EXTRACTION_TASK},
      {"EXTRACTION_DOUBT_RULES.strict", EXTRACTION_DOUBT_RULES_STRICT},
      {"EXTRACTION_DOUBT_RULES.eager", EXTRACTION_DOUBT_RULES_EAGER},
      {"EXTRACTION_OUTPUT", EXTRACTION_OUTPUT},
      {"TRIGGER_CAPTURE_DEFAULT", TRIGGER_CAPTURE_DEFAULT},
      {"TRIGGER_CATEGORY_TASKS.action", TRIGGER_CATEGORY_TASKS_ACTION},
      {"TRIGGER_CATEGORY_TASKS.parking_lot", TRIGGER_CATEGORY_TASKS_PARKING_LOT},
      {"TRIGGER_CATEGORY_TASKS.follow_up", TRIGGER_CATEGORY_TASKS_FOLLOW_UP},
      {"TRIGGER_OUTPUT_FORMAT", TRIGGER_OUTPUT_FORMAT},
      {"TRIGGER_DOUBT_RULES.strict", TRIGGER_DOUBT_RULES_STRICT},
      {"TRIGGER_DOUBT_RULES.eager", TRIGGER_DOUBT_RULES_EAGER},
      {"TOOL_ARGS_CONTEXT", TOOL_ARGS_CONTEXT},
      {"TOOL_ARGS_TASK", TOOL_ARGS_TASK},
      {"TOOL_ARGS_RULES", TOOL_ARGS_RULES},
      {"TOOL_CLASSIFY_TASK", TOOL_CLASSIFY_TASK},
      {"TOOL_CLASSIFY_OUTPUT", TOOL_CLASSIFY_OUTPUT},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(std::string(text), golden("texts/" + name + ".txt")) << name;
  }
}

TEST(PromptRegistry, TenSpecsInOrderWithDisplayedTexts) {
  json expected = parse_json(golden("registry.json"));
  ASSERT_EQ(REGISTRY().size(), 10u);
  ASSERT_EQ(expected.size(), 10u);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(REGISTRY()[i].to_json(), expected[i]) << expected[i]["id"];
  }
  EXPECT_EQ(SPECS_BY_ID("question_extract")->label, "“What was I just asked”");
  EXPECT_EQ(SPECS_BY_ID("tool_classify"), &REGISTRY()[9]);
  EXPECT_EQ(SPECS_BY_ID("summary"), nullptr);
}

TEST(ComposedPrompts, DefaultTaskHalvesComposeToTheBuiltInPrompts) {
  const std::vector<std::string> names = {"Tobran", "  ", "Mira Okafor "};
  const std::string clause = names_clause(names);
  EXPECT_EQ(clause, " (the user is addressed as: \"Tobran\", \"Mira Okafor\")");
  const std::string transcripts =
      "=== 20250114-093000 ===\n[09:30:01] You: Is the {budget} approved?\n[09:30:05] Others: Yes, since Friday.";
  const std::string schema = golden("composed/tool_args_schema.json");
  const std::string listing = "- jira_create_issue: Create a Jira issue\n- send_mail: Send an e-mail message";
  const std::nullopt_t none = std::nullopt;

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"session_summary.txt", compose_session_summary(none, false)},
      {"session_summary_meeting_context.txt", compose_session_summary(none, true)},
      {"window_summary.txt", compose_window_summary(none)},
      {"session_ask.txt", compose_session_ask(none, transcripts)},
      {"session_route.txt", compose_session_route(none)},
      {"question_extract_names.txt", compose_question_extract(none, clause)},
      {"question_extract.txt", compose_question_extract(none, names_clause({}))},
      {"question_alert_names.txt", compose_question_alert(none, clause)},
      {"question_alert.txt", compose_question_alert(none, names_clause({" "}))},
      {"action_extraction_strict.txt", compose_action_extraction(none, {"follow-up", "decision", "blocker"},
                                                                 {"jira_create_issue", "send_mail"}, "strict")},
      {"action_extraction_eager_empty.txt", compose_action_extraction(none, {}, {}, "eager")},
      {"trigger_capture_action_strict.txt", compose_trigger_capture(none, json::object(), "action", "strict")},
      {"trigger_capture_default_eager.txt", compose_trigger_capture("   ", json::object(), "custom", "eager")},
      {"tool_args.txt", compose_tool_args(none, "jira_create_issue", "Create a Jira issue", schema)},
      {"tool_classify.txt", compose_tool_classify(none, listing)},
  };
  for (const auto& [file, composed] : cases) {
    EXPECT_EQ(composed, golden("composed/" + file)) << file;
  }
}

TEST(ComposedPrompts, BlankOverridesCountAsNone) {
  EXPECT_EQ(compose_session_summary(std::string(" \n\t "), false), golden("composed/session_summary.txt"));
  EXPECT_EQ(compose_action_extraction(std::string("  "), {}, {}, "eager"),
            golden("composed/action_extraction_eager_empty.txt"));
  EXPECT_EQ(compose_tool_classify(std::string(""),
                                  "- jira_create_issue: Create a Jira issue\n- send_mail: Send an e-mail message"),
            golden("composed/tool_classify.txt"));
  // An unknown mode counts as strict.
  EXPECT_EQ(compose_action_extraction(std::nullopt, {"follow-up", "decision", "blocker"},
                                      {"jira_create_issue", "send_mail"}, "relaxed"),
            golden("composed/action_extraction_strict.txt"));
  EXPECT_EQ(compose_trigger_capture(std::nullopt, json::object(), "action", "STRICT"),
            golden("composed/trigger_capture_action_strict.txt"));
}

TEST(ComposedPrompts, CustomTaskHalvesAreTrimmedAndKeepTheLockedText) {
  EXPECT_EQ(compose_session_route(std::string("  Pick sessions.  ")),
            "Pick sessions." + std::string(SESSION_ROUTE_OUTPUT));
  EXPECT_EQ(compose_window_summary(std::string("\nSay what happened.\n")),
            std::string(GROUNDING) + " Say what happened.");
  // The extraction task half is never filled.
  std::string custom = compose_action_extraction(std::string("Find {tools} items."), {}, {"t"}, "strict");
  EXPECT_EQ(custom.substr(0, 20), "Find {tools} items.\n");
  EXPECT_NE(custom.find("<EXACTLY one of: t | none>"), std::string::npos);
}

TEST(ComposedPrompts, NamesClauseGoesOnlyWhereTheTaskHalfAsksForIt) {
  const std::string clause = names_clause({"Tobran"});
  EXPECT_EQ(compose_question_alert(std::string("Is it for me{names_clause}?"), clause),
            std::string(GROUNDING) + " Is it for me (the user is addressed as: \"Tobran\")?" +
                std::string(QUESTION_ALERT_OUTPUT));
  EXPECT_EQ(compose_question_alert(std::string("Is it for me?"), clause),
            std::string(GROUNDING) + " Is it for me?" + std::string(QUESTION_ALERT_OUTPUT));
  // A name holding the token is inserted literally, never expanded again.
  std::string tricky = names_clause({"{names_clause}"});
  std::string task(QUESTION_EXTRACT_TASK);
  task.replace(task.find("{names_clause}"), 14, tricky);
  EXPECT_EQ(compose_question_extract(std::nullopt, tricky),
            std::string(GROUNDING) + " " + task + std::string(QUESTION_EXTRACT_OUTPUT));
  // No names: no clause and no leftover placeholder.
  EXPECT_EQ(compose_question_extract(std::nullopt, names_clause({})).find("{names_clause}"), std::string::npos);
}

TEST(Fill, ScansOnceAndLeavesOtherBracesAlone) {
  struct Case {
    std::string tmpl;
    FillValues values;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a {x} b", {}, "a {x} b"},
      {"a {x} b {x}", {{"x", "1"}}, "a 1 b 1"},
      {"{x}{y}", {{"x", "{y}"}, {"y", "2"}}, "{y}2"},
      {"{\"sessions\": []} {x}", {{"x", "v"}}, "{\"sessions\": []} v"},
      {"{missing} {x", {{"x", "v"}}, "{missing} {x"},
      {"{{x}}", {{"x", "v"}}, "{v}"},
      {"end {x}", {{"x", ""}}, "end "},
      {"é{x}ü", {{"x", "ß"}}, "éßü"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill(c.tmpl, c.values), c.expected) << c.tmpl;
  EXPECT_EQ(fill(SESSION_ROUTE_OUTPUT, {{"sessions", "X"}}), std::string(SESSION_ROUTE_OUTPUT));
}

TEST(TriggerTask, OverrideThenCategoryThenDefault) {
  const json no_override = json::object();
  const json blank = {{"trigger_capture", "   "}};
  const json custom = {{"trigger_capture", "  Write it down.  "}};
  struct Case {
    const json* prompts;
    std::optional<std::string> category;
    std::string expected;
  };
  const json null_prompts = nullptr;
  const std::vector<Case> cases = {
      {&no_override, "action", std::string(TRIGGER_CATEGORY_TASKS_ACTION)},
      {&no_override, "parking_lot", std::string(TRIGGER_CATEGORY_TASKS_PARKING_LOT)},
      {&no_override, "follow_up", std::string(TRIGGER_CATEGORY_TASKS_FOLLOW_UP)},
      {&no_override, "custom", std::string(TRIGGER_CAPTURE_DEFAULT)},
      {&no_override, std::nullopt, std::string(TRIGGER_CAPTURE_DEFAULT)},
      {&null_prompts, "action", std::string(TRIGGER_CATEGORY_TASKS_ACTION)},
      {&blank, "action", std::string(TRIGGER_CATEGORY_TASKS_ACTION)},
      {&custom, "action", "Write it down."},
      {&custom, std::nullopt, "Write it down."},
  };
  for (const auto& c : cases) EXPECT_EQ(trigger_task(*c.prompts, c.category), c.expected) << c.expected;
  // The rule's own instruction wins over everything.
  EXPECT_EQ(compose_trigger_capture(std::string(" Note the topic. "), custom, "action", "strict"),
            std::string(TRIGGER_GROUNDING) + " Note the topic." + std::string(TRIGGER_OUTPUT_FORMAT) +
                std::string(TRIGGER_DOUBT_RULES_STRICT));
}

}  // namespace
}  // namespace brelvo
