/*
 * Drives the step that turns one captured task into JSON arguments for a tool, and the step that
 * picks the tool, against a fake model server. A test queues canned replies, makes the call
 * through a provider and then reads back the recorded requests, so both the outgoing prompt and
 * the handling of the answer are checked. Replies have to be queued before the call that consumes
 * them. build_tool_arguments throws when the pruned draft breaks the schema, while
 * prepare_tool_arguments returns the usable part together with the missing names. The table tests
 * call the parsing, schema and grounding helpers directly, with no server.
 */
#include "llm/tool_args.h"
#include "fakes/fake_llm_provider.h"
#include "fakes/fake_llm_server.h"
#include "llm/prompts.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

using testing::FakeLlmServer;
using testing::RecordedRequest;
namespace oa = testing::openai_replies;

// The schema is open, as it has no additionalProperties, and it carries `required` at two depths,
// so a test can tell whether dropping the top-level list also disturbs the one inside `fields`.
json issue_schema() {
  return json::parse(R"({"type": "object",
    "properties": {"projectKey": {"type": "string"}, "summary": {"type": "string"},
                   "fields": {"type": "object", "required": ["x"]}},
    "required": ["projectKey", "summary"]})");
}

// The null owner, empty context and empty tags are there to be left out of the user message;
// suggested_tool has a value and is left out as well.
json sample_task() {
  return json::parse(R"({"task": "File a bug about the login page in OPS", "owner": null, "context": "",
    "suggested_action": "Create Jira ticket", "suggested_tool": "createjiraissue", "tags": [],
    "evidence": ["Others: put it in OPS-42's project"]})");
}

// GoogleTest constructs a new fixture for each test, so queued replies and recorded requests do
// not carry over from one test to the next.
class ToolArgs : public ::testing::Test {
 protected:
  // Each call makes a new provider on the same server. In `*provider()` the temporary lasts until
  // the end of the full expression, long enough for the call it is passed to, but a reference kept
  // beyond that would dangle.
  std::unique_ptr<OpenAICompatibleProvider> provider() { return testing::fake_openai_provider(server_); }
  // Passing json() gives a null schema, which stands for a tool that declares none.
  ToolArgsRequest request(json schema = issue_schema()) {
    ToolArgsRequest r;
    r.task = sample_task();
    r.tool_name = "createJiraIssue";
    r.description = "Create an issue";
    r.input_schema = std::move(schema);
    return r;
  }
  // Copies the chat turns of request i out of the local body before it goes away. The at() call
  // throws if fewer than i + 1 requests were recorded, so a missing retry shows up as an error
  // rather than an out-of-range read.
  std::vector<json> messages(size_t i) {
    const json body = server_.completion_requests().at(i).json_body();
    return std::vector<json>(body["messages"].begin(), body["messages"].end());
  }
  FakeLlmServer server_{FakeLlmServer::Flavor::OpenAI};
};

TEST(ParseJsonObject, Table) {
  struct Case {
    std::string reply;
    std::optional<json> object;
    std::string error;
  };
  // The first brace group that parses wins: `{ not json }` is passed over, {"k": "v"} is taken and
  // the later object is ignored. A reply that is valid JSON of another type is refused outright,
  // so the object inside `[{"a": 1}]` is not dug out. The length in the last message counts
  // characters, not bytes: the dash takes three bytes in UTF-8 but counts once, which gives 26
  // instead of 28.
  const std::vector<Case> cases = {
      {R"({"a": 1})", json{{"a", 1}}, ""},
      {"Here you go:\n```json\n{\"a\": {\"b\": [1]}}\n```\nAnything else?", json::parse(R"({"a":{"b":[1]}})"), ""},
      {"{ not json } then {\"k\": \"v\"} and {\"later\": 1}", json{{"k", "v"}}, ""},
      {"[{\"a\": 1}]", std::nullopt, "expected a JSON object of tool arguments"},
      {"\"text\"", std::nullopt, "expected a JSON object of tool arguments"},
      {"  \n ", std::nullopt, "model returned an empty response"},
      {"I cannot do that — sorry {", std::nullopt, "model response contained no JSON object (26 chars)"},
  };
  for (const auto& c : cases) {
    if (c.object) {
      EXPECT_EQ(parse_json_object(c.reply), *c.object) << c.reply;
      continue;
    }
    // ADD_FAILURE catches the case where nothing is thrown; without it a reply that parsed by
    // mistake would pass unnoticed.
    try {
      parse_json_object(c.reply);
      ADD_FAILURE() << "parsed: " << c.reply;
    } catch (const ToolArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.reply;
    }
  }
}

// The full schema, `required` included, is written into the prompt, while the response_format
// constraint omits the top-level `required`. The model is told what is needed but can still leave
// a key out, and validation afterwards reports it.
TEST_F(ToolArgs, TheRequestCarriesTheComposedPromptTheTaskAndTheLooseConstraint) {
  server_.push_reply(oa::chat(R"({"projectKey": "OPS", "summary": "Login page bug"})"));
  json args = build_tool_arguments(request(), *provider());
  EXPECT_EQ(args, json::parse(R"({"projectKey": "OPS", "summary": "Login page bug"})"));

  ASSERT_EQ(server_.completion_requests().size(), 1u);
  json body = server_.completion_requests()[0].json_body();
  // The schema is printed with two-space indentation and its keys in their original order, so a
  // change in either alters the prompt text and fails this comparison.
  const std::string system =
      "You produce the JSON arguments for a single tool call.\n"
      "Tool name: createJiraIssue\n"
      "Tool description: Create an issue\n"
      "The tool's argument JSON schema:\n"
      "{\n"
      "  \"type\": \"object\",\n"
      "  \"properties\": {\n"
      "    \"projectKey\": {\n"
      "      \"type\": \"string\"\n"
      "    },\n"
      "    \"summary\": {\n"
      "      \"type\": \"string\"\n"
      "    },\n"
      "    \"fields\": {\n"
      "      \"type\": \"object\",\n"
      "      \"required\": [\n"
      "        \"x\"\n"
      "      ]\n"
      "    }\n"
      "  },\n"
      "  \"required\": [\n"
      "    \"projectKey\",\n"
      "    \"summary\"\n"
      "  ]\n"
      "}\n"
      "\n"
      "You will be given one task captured from a meeting. Build the arguments that\n"
      "carry out THIS task with THIS tool.\n"
      "Rules:\n"
      "- Return ONLY a JSON object of arguments, no prose, no markdown fences.\n"
      "- The object must conform to the schema: include every required property;\n"
      "  never add properties the schema does not define.\n"
      "- Ground every value in the task's fields; do not invent names, dates,\n"
      "  projects, or identifiers that are not present in the task.\n"
      "- Keep free-text values (titles, summaries, descriptions) short and faithful\n"
      "  to the task wording.";
  const std::string user =
      "{\n"
      "  \"task\": \"File a bug about the login page in OPS\",\n"
      "  \"suggested_action\": \"Create Jira ticket\",\n"
      "  \"evidence\": [\n"
      "    \"Others: put it in OPS-42's project\"\n"
      "  ]\n"
      "}";
  // Comparing the whole array also proves that a first attempt sends exactly two turns.
  EXPECT_EQ(body["messages"],
            json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}}));
  EXPECT_EQ(body["max_tokens"], 1000);
  EXPECT_EQ(body["temperature"], 0.0);
  // Only the top-level `required` goes; a nested one stays.
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"], json::parse(R"({"type": "object",
    "properties": {"projectKey": {"type": "string"}, "summary": {"type": "string"},
                   "fields": {"type": "object", "required": ["x"]}}})"));
}

// The override takes the place of the default task guidance, but the tool header before it and
// TOOL_ARGS_RULES after it remain. Its braces reach the model as written, because no substitution
// is run over the override text.
TEST_F(ToolArgs, OverrideIsTrimmedAndNotFilledAndMissingPartsReadNoneProvided) {
  // An empty object is a valid answer here: with a null schema nothing is required, so the strict
  // call returns without throwing.
  server_.push_reply(oa::chat("{}"));
  ToolArgsRequest r = request(json());
  r.description = "";
  r.prompt = "  Use {name} for {schema}.  ";
  build_tool_arguments(r, *provider());
  json body = server_.completion_requests().at(0).json_body();
  EXPECT_EQ(body["messages"][0]["content"],
            "You produce the JSON arguments for a single tool call.\n"
            "Tool name: createJiraIssue\n"
            "Tool description: (none provided)\n"
            "The tool's argument JSON schema:\n"
            "(none provided)\n"
            "\n"
            "Use {name} for {schema}." +
                std::string(TOOL_ARGS_RULES));
  // With no schema there is nothing to constrain the reply to, so the field is absent rather than
  // null.
  EXPECT_FALSE(body.contains("response_format"));
}

// The retry repeats the original system and user turns, then adds the rejected reply and a
// correction, making four turns. Without the assistant turn, "your previous reply" would refer to
// nothing the model can see.
TEST_F(ToolArgs, OneCorrectiveRetryCarriesTheFirstReplyAsAnAssistantTurn) {
  server_.push_reply(oa::chat("Sure! I would file it in OPS."));
  server_.push_reply(oa::chat(testing::fenced(R"({"projectKey": "OPS", "summary": "Login bug"})")));
  json args = build_tool_arguments(request(), *provider());
  EXPECT_EQ(args["summary"], "Login bug");
  ASSERT_EQ(server_.completion_requests().size(), 2u);
  auto first = messages(0), second = messages(1);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0], first[0]);
  EXPECT_EQ(second[1], first[1]);
  EXPECT_EQ(second[2], json({{"role", "assistant"}, {"content", "Sure! I would file it in OPS."}}));
  EXPECT_EQ(second[3], json({{"role", "user"},
                             {"content",
                              "Your previous reply was not a bare JSON object. Respond again with ONLY the "
                              "JSON object of tool arguments — no prose, no explanations, no markdown "
                              "fences."}}));
  // The retry is held to the same schema constraint as the first attempt.
  EXPECT_EQ(server_.completion_requests()[1].json_body()["response_format"],
            server_.completion_requests()[0].json_body()["response_format"]);
}

TEST_F(ToolArgs, ABareArrayIsRetriedAndASecondFailureReachesTheCaller) {
  server_.push_reply(oa::chat(R"([{"projectKey": "OPS"}])"));
  server_.push_reply(oa::chat("still no object"));
  try {
    build_tool_arguments(request(), *provider());
    ADD_FAILURE() << "no error";
  } catch (const ToolArgumentError& e) {
    // The message describes the second reply, whose text is 15 characters long, and not the array
    // that came first.
    EXPECT_STREQ(e.what(), "model response contained no JSON object (15 chars)");
  }
  EXPECT_EQ(server_.completion_requests().size(), 2u);
}

// The corrective retry is for replies that cannot be parsed. An HTTP failure leaves no reply to
// correct, so it surfaces at once, even from the lenient prepare_tool_arguments.
TEST_F(ToolArgs, ProviderErrorsPassThroughWithoutARetry) {
  server_.push_reply(testing::server_error(500));
  EXPECT_THROW(prepare_tool_arguments(request(json()), *provider()), ProviderError);
  EXPECT_EQ(server_.completion_requests().size(), 1u);
}

TEST_F(ToolArgs, DraftsArePrunedOfEmptyValuesButKeepFalseAndZero) {
  // Pruning works from the inside out: `c` shrinks to an empty list and goes, which leaves
  // `nested` with no members, so it goes too. In `list` the 1 survives alone. Blank strings count
  // as empty, but "  x " keeps its surrounding spaces because values are not trimmed.
  server_.push_reply(oa::chat(R"({"projectKey": "OPS", "summary": "  x ", "priority": {}, "labels": [],
    "flag": false, "count": 0, "nested": {"a": null, "b": "  ", "c": [[], {}, null]}, "list": [null, "", 1]})"));
  json args = build_tool_arguments(request(), *provider());
  EXPECT_EQ(dumps_compact(args), R"({"projectKey": "OPS", "summary": "  x ", "flag": false, "count": 0, "list": [1]})");
}

// One draft with two extra keys runs through both policies. Against the closed schema the strict
// call throws and the lenient one drops the extras; against the open schema both keep all four
// keys.
TEST_F(ToolArgs, StrictAndLenientPoliciesOnClosedAndOpenSchemas) {
  json closed = issue_schema();
  closed["additionalProperties"] = false;
  const std::string draft = R"({"projectKey": "OPS", "summary": "S", "extra": 1, "another": 2})";

  // Each call consumes one reply, so the draft is queued again before every call.
  server_.push_reply(oa::chat(draft));
  try {
    build_tool_arguments(request(closed), *provider());
    ADD_FAILURE() << "no error";
  } catch (const ToolArgumentError& e) {
    // Names are sorted in the message, although the draft lists `extra` before `another`.
    EXPECT_STREQ(e.what(), "argument(s) not in the tool schema: another, extra");
  }
  server_.push_reply(oa::chat(draft));
  auto prepared = prepare_tool_arguments(request(closed), *provider());
  EXPECT_EQ(prepared.arguments, json::parse(R"({"projectKey": "OPS", "summary": "S"})"));
  EXPECT_TRUE(prepared.missing.empty());

  server_.push_reply(oa::chat(draft));
  EXPECT_EQ(build_tool_arguments(request(), *provider()).size(), 4u);
  server_.push_reply(oa::chat(draft));
  EXPECT_EQ(prepare_tool_arguments(request(), *provider()).arguments.size(), 4u);
}

// The lenient call hands back the partial arguments and names the gap in `missing`, so its caller
// must check that field; the strict call turns the same gap into an exception.
TEST_F(ToolArgs, MissingRequiredKeys) {
  server_.push_reply(oa::chat(R"({"summary": "Login bug"})"));
  auto prepared = prepare_tool_arguments(request(), *provider());
  EXPECT_EQ(prepared.arguments, json::parse(R"({"summary": "Login bug"})"));
  EXPECT_EQ(prepared.missing, std::vector<std::string>{"projectKey"});

  server_.push_reply(oa::chat(R"({"summary": "Login bug"})"));
  try {
    build_tool_arguments(request(), *provider());
    ADD_FAILURE() << "no error";
  } catch (const ToolArgumentError& e) {
    EXPECT_STREQ(e.what(), "missing required argument(s): projectKey");
  }
}

TEST(SchemaHelpers, Table) {
  json schema = json::parse(R"({"properties": {"a": {}, "b": {}}, "required": ["b", "a", 7],
                                "additionalProperties": false})");
  // Presence is what counts: `a` is null yet not missing. The 7 in `required` is not a string and
  // is ignored.
  EXPECT_EQ(missing_required(json::parse(R"({"a": null})"), schema), std::vector<std::string>{"b"});
  EXPECT_TRUE(missing_required(json::object(), json::array()).empty());
  EXPECT_EQ(undeclared_arguments(json::parse(R"({"z": 1, "a": 1, "c": 2})"), schema),
            (std::vector<std::string>{"c", "z"}));
  // An additionalProperties that is an object, even an empty one, leaves the schema open; here the
  // closed variant uses the literal false.
  json open = schema;
  open["additionalProperties"] = json::object();
  EXPECT_TRUE(undeclared_arguments(json::parse(R"({"z": 1})"), open).empty());
  // Missing names are reported before undeclared ones.
  EXPECT_THROW(validate_tool_arguments(json::parse(R"({"z": 1})"), schema), ToolArgumentError);
  // Zero and the empty string satisfy `required`, since validation looks at keys and leaves
  // emptiness to the pruning step.
  EXPECT_NO_THROW(validate_tool_arguments(json::parse(R"({"a": 0, "b": ""})"), schema));

  // A missing `type` is filled in as "object" and `required` is removed even when empty. Input
  // that is not an object gives no schema at all.
  EXPECT_EQ(dumps_compact(*draft_schema(json::parse(R"({"properties": {}, "required": ["a"]})"))),
            R"({"properties": {}, "type": "object"})");
  EXPECT_EQ(dumps_compact(*draft_schema(json::parse(R"({"type": "object", "required": []})"))),
            R"({"type": "object"})");
  EXPECT_FALSE(draft_schema(json()).has_value());
  EXPECT_FALSE(draft_schema(json::array()).has_value());

  // Unlike the pruning of drafts, this one removes nulls alone, at any depth, and keeps the
  // containers they leave empty: [null, 1, [null]] becomes [1, []].
  EXPECT_EQ(dumps_compact(prune_null_arguments(json::parse(R"({"p": null, "l": [], "s": "", "o": {"n": null},
    "a": [null, 1, [null]]})"))),
            R"({"l": [], "s": "", "o": {}, "a": [1, []]})");
  // A non-object draft comes back as an empty object, so callers still receive an object.
  EXPECT_EQ(prune_empty_arguments(json::array({1})), json::object());
}

TEST(Grounding, Table) {
  // `description` is the one table name absent from `required`; it is flagged all the same because
  // its text is a placeholder.
  json schema = json::parse(R"({"properties": {
      "issueType": {"enum": ["Task", "Epic"]}, "homepage": {"format": "URI"}, "isKey": {}},
    "required": ["projectKey", "cloudId", "issueType", "siteKey", "cityCode", "accountId", "labelIds",
                 "tinyId", "isKey", "homepage", "summary", "comboId"]})");
  struct Case {
    const char* name;
    json value;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {"projectKey", "OPS", false},                                  // OPS-42 in the evidence
      {"cloudId", "4f2c-99aa-0000", true},                           // in no text
      {"issueType", "Story", true},                                  // outside the enum
      {"issueType", "Task", false},                                  //
      {"siteKey", "KEY-1", false},                                   // the Kelvin sign lower-cases into "k"
      {"cityCode", "istanbul", false},                               // U+0130 lower-cases into "i" and a dot
      {"accountId", 12345, false},                                   // a number's text form
      {"labelIds", json::array({"ACME"}), false},                    // a list's JSON text
      {"tinyId", "x", false},                                        // one character: never tested
      {"isKey", true, false},                                        // booleans are skipped
      {"homepage", "https://nowhere.invalid", true},                 // identifier by its format
      {"summary", "Something not in the texts", false},              // free text: only the placeholder test
      {"comboId", "opsbug", true},                                   // may not match across two texts
      {"description", "Replace with the actual description", true},  // optional, but a placeholder
  };
  // The literal is split after \xAA because a hex escape takes in every hex digit that follows,
  // and the E of "EY" would be read as part of it. This text has "KEY 1" with a space where the
  // value has "KEY-1", so the row also shows that separators do not have to agree.
  const std::vector<std::string> texts = {
      "Raise it in OPS-42 for \xE2\x84\xAA"
      "EY 1 and \xC4\xB0stanbul",
      "ops", "bug", "account 12345", "acme labels"};
  for (const auto& c : cases) {
    // Checking one argument at a time ties a non-empty result to the current row.
    json args = {{c.name, c.value}};
    auto flagged = find_ungrounded_arguments(args, schema, texts);
    EXPECT_EQ(!flagged.empty(), c.flagged) << c.name << " = " << dumps_compact(c.value);
  }
  EXPECT_TRUE(find_ungrounded_arguments(json::array(), schema, texts).empty());
  // cloudId looks like an identifier and "zz" is in no text, yet nothing is flagged when there is
  // no schema.
  EXPECT_TRUE(find_ungrounded_arguments(json{{"cloudId", "zz"}}, json(), texts).empty());
  // Several flags come back sorted.
  json args = {{"projectKey", "<your-project>"}, {"cloudId", "nope"}, {"issueType", "Bug"}};
  // Each name fails for its own reason: a placeholder, a value found in no text, and a value
  // outside the enum. "Bug" does occur in the texts, so matching a text does not excuse a value
  // the enum rules out.
  EXPECT_EQ(find_ungrounded_arguments(args, schema, texts),
            (std::vector<std::string>{"cloudId", "issueType", "projectKey"}));
}

TEST(Grounding, PlaceholderTable) {
  // Angle brackets count when they wrap the whole value and hold something. Words match in any
  // case but only as whole words, which is why "PLACEHOLDER" is flagged and "placeholders" and
  // "yourself" are not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"<your-site>", true},
      {"<site name>", true},
      {"a <b> c", false},
      {"<>", false},
      {"(replace me)", true},
      {"( Replace with the key)", true},
      {"REPLACE WITH ACTUAL id", true},
      {"please replace with the actual", true},
      {"the Actual Value here", true},
      {"YOUR-SITE.atlassian.net", true},
      {"your_token", true},
      {"your account", true},
      {"your projects", false},
      {"yourself", false},
      {"\xC3\xA9your-id", false},  // é is a letter: no word boundary before "your"
      {"PLACEHOLDER", true},
      {"placeholders", false},
      {"Login page bug", false},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(is_placeholder_text(value), expected) << value;
}

TEST(Grounding, IdentifierLikeNames) {
  // The id or key part must stand as its own word, set off by a separator or a camel-case step, so
  // "guide", "valid" and "monkey" do not match. "ID" alone does, but "fooID" does not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"cloudId", true},    {"projectKey", true}, {"issue_key", true}, {"key", true},      {"ID", true},
      {"parent.ref", true}, {"item-sku", true},   {"labelIds", true},  {"orgSlug", true},  {"guide", false},
      {"valid", false},     {"monkey", false},    {"fooID", false},    {"summary", false}, {"zipcode", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_identifier_like(name, json()), expected) << name;
  // A format can mark a name that says nothing by itself, and its letter case is ignored.
  EXPECT_TRUE(is_identifier_like("homepage", json{{"format", "uri-reference"}}));
  EXPECT_TRUE(is_identifier_like("thing", json{{"format", "UUID"}}));
  EXPECT_FALSE(is_identifier_like("thing", json{{"format", "date"}}));
}

TEST(Grounding, TaskTexts) {
  json task = json::parse(R"({"task": "T", "context": "", "owner": "Bo", "suggested_action": null,
                              "evidence": ["q1", "", 5]})");
  // Null and empty entries are skipped, since an empty text could ground nothing, and the number 5
  // joins as its text form.
  EXPECT_EQ(task_grounding_texts(task), (std::vector<std::string>{"T", "Bo", "q1", "5"}));
  EXPECT_TRUE(task_grounding_texts(json::array()).empty());
}

std::vector<mcp::ToolMeta> jira_tools() {
  mcp::ToolMeta a, b, c;
  a.name = "createJiraIssue";
  // The text is 320 characters long, 20 of prose and 300 of filler, enough to show the cut made in
  // the routing prompt.
  a.description = "Create a new issue. " + std::string(300, 'x');
  b.name = "searchJiraIssues";
  c.name = "";  // unnamed tools are left out
  return {a, b, c};
}

TEST_F(ToolArgs, RoutingRequestAndAnswers) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  // Case, trailing punctuation, backticks and surrounding prose are forgiven as long as one listed
  // name can be found. Two names in one reply are ambiguous and give "none", as does a name that
  // was not offered.
  const std::vector<Case> cases = {
      {"createjiraissue.", "createJiraIssue"},
      {"`searchJiraIssues`", "searchJiraIssues"},
      {"I would use createJiraIssue here", "createJiraIssue"},
      {"createJiraIssue or searchJiraIssues", "none"},
      {"createTicket", "none"},
      {"none", "none"},
  };
  for (const auto& c : cases) {
    // Clearing first keeps index 0 pointing at the current case's request, so the body read after
    // the loop belongs to the last case.
    server_.clear_requests();
    server_.push_reply(oa::chat(c.reply));
    EXPECT_EQ(suggest_tool_for_task("  Open a ticket for the login bug \n", jira_tools(), *provider()), c.expected)
        << c.reply;
  }
  json body = server_.completion_requests().at(0).json_body();
  // The long description is cut to 200 characters: the 20 of prose plus 180 of filler. A tool
  // without a description still gets its line, ending after the colon and space.
  EXPECT_EQ(body["messages"][0]["content"],
            "You route a captured meeting action item to the tool\n"
            "that should execute it. Available tools:\n"
            "- createJiraIssue: Create a new issue. " +
                std::string(180, 'x') +
                "\n"
                "- searchJiraIssues: \n"
                "\n"
                "Reply with ONLY the tool name, exactly as listed. If none of the tools fit\n"
                "the item, reply with exactly: none\n"
                "Never invent tool names; never explain.");
  EXPECT_EQ(body["messages"][1]["content"], "Open a ticket for the login bug");
  EXPECT_EQ(body["max_tokens"], 50);
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"],
            json::parse(R"({"type": "string", "enum": ["createJiraIssue", "searchJiraIssues", "none"]})"));
}

// Blank text, or a list whose sole tool has no name, is answered locally; the zero request count
// proves that no model call is spent on it.
TEST_F(ToolArgs, RoutingWithoutTextOrToolsAsksNothing) {
  EXPECT_EQ(suggest_tool_for_task("  ", jira_tools(), *provider()), "none");
  EXPECT_EQ(suggest_tool_for_task("Do it", {mcp::ToolMeta{}}, *provider()), "none");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ToolArgs, RoutingPrefersTheLaterOfTwoNamesThatDifferOnlyInCase) {
  mcp::ToolMeta a, b;
  a.name = "Sync";
  b.name = "sync";
  // "SYNC" equals neither name exactly and both when case is ignored, so the order of the list
  // decides.
  server_.push_reply(oa::chat("SYNC"));
  EXPECT_EQ(suggest_tool_for_task("sync it", {a, b}, *provider()), "sync");
}

}  // namespace
}  // namespace brelvo
