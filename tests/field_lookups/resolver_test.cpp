/*
 * Runs resolve_missing_fields against a fake model server and a fake stdio MCP server, then checks
 * the arguments, the fields still missing, the trace and the exact requests. One pass is a
 * decision request, a lookup through caller() and, if the lookup worked, a re-draft request.
 * Replies are queued in that order before resolve() runs, so a test that gets the order wrong
 * feeds a re-draft to a decision. The last test needs no server: it checks is_lookup_tool, which
 * tells lookup tools from the rest.
 */
#include "fakes/fake_llm_provider.h"
#include "fakes/fake_llm_server.h"
#include "llm/field_resolver.h"
#include "llm/tool_args.h"
#include "mcp/mcp_test_util.h"
#include "mcp_client/lookup_gate.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

using testing::FakeLlmServer;
namespace oa = testing::openai_replies;
using testing::text_content;
using testing::tool;

// Both properties are required, so a draft with just a summary leaves projectKey missing. The
// closed form also forbids undeclared properties, which the test with an invented key relies on.
json issue_schema(bool closed = false) {
  json s = json::parse(R"({"type": "object",
    "properties": {"projectKey": {"type": "string"}, "summary": {"type": "string"}},
    "required": ["projectKey", "summary"]})");
  if (closed) s["additionalProperties"] = false;
  return s;
}

// A provider that finds every prompt too long.
struct OverflowingProvider : LLMProvider {
  OverflowingProvider() : LLMProvider("broken", "m") {}
  // Counts attempts, so a test can tell one failed request from a retried one.
  int calls = 0;
  LLMResponse complete(const std::vector<LLMMessage>&, const CompleteOptions&) override {
    ++calls;
    throw ContextLengthError("too long");
  }
};

class Resolver : public ::testing::Test {
 protected:
  // The script fixes what each lookup tool returns. listErrors answers with isError set, while
  // brokenLookup fails at the protocol level with an error object; both have to end up as a failed
  // lookup in the trace.
  Resolver() {
    json script = {{"results",
                    {{"listProjects", {{"content", text_content("OPS: Operations\nWEB: Website")}}},
                     {"listBoards", {{"content", text_content("no projects here")}}},
                     {"listTeams", {{"content", text_content("teams only")}}},
                     {"listSprints", {{"content", text_content("sprints only")}}},
                     {"listErrors", {{"content", text_content("denied")}, {"isError", true}}}}},
                   {"errors", {{"brokenLookup", {{"code", -32000}, {"message", "down"}}}}}};
    server_ = testing::fake_stdio_entry(dir_, script);
  }
  std::unique_ptr<OpenAICompatibleProvider> provider() { return testing::fake_openai_provider(llm_); }
  // The returned function captures this and reads server_ at call time, so it must not outlive the
  // fixture.
  LookupCaller caller() {
    return [this](const std::string& name, const json& args) {
      return mcp::call_tool(server_, name, args, std::chrono::seconds(60));
    };
  }
  // Rereads the message log of the fake server and keeps the tool names in call order. Nothing
  // here clears that log, so a test that resolves several times in a loop has to compare counts
  // from before and after.
  std::vector<std::string> called() {
    std::vector<std::string> out;
    for (const auto& m : testing::fake_messages(dir_))
      if (m.value("method", "") == "tools/call") out.push_back(m["params"]["name"]);
    return out;
  }
  ResolvedArguments resolve(const json& args, const std::vector<mcp::ToolMeta>& tools, LLMProvider& p,
                            const json& schema = issue_schema()) {
    return resolve_missing_fields(task_, args, "createJiraIssue", schema, tools, caller(), p);
  }
  // Compact text makes the order of the trace entries, and of the keys inside them, part of the
  // comparison.
  static std::string trace_text(const ResolvedArguments& r) {
    json t = json::array();
    for (const auto& e : r.trace) t.push_back(e.to_json());
    return dumps_compact(t);
  }

  // The constructor body passes dir_ to fake_stdio_entry, and called() later reads the messages
  // back from the same directory, so it has to live as long as the fixture.
  testing::TempDir dir_;
  mcp::ServerEntry server_;
  FakeLlmServer llm_{FakeLlmServer::Flavor::OpenAI};
  // The null owner is there on purpose: the expected user messages hold task and context but no
  // owner key.
  json task_ = json::parse(R"({"task": "File the login bug in Operations", "context": "Raised by Bo",
                              "owner": null})");
};

TEST_F(Resolver, NothingMissingOrNoToolsMeansNoExchange) {
  auto p = provider();
  json full = {{"projectKey", "OPS"}, {"summary", "S"}};
  auto r = resolve(full, {tool("listProjects")}, *p);
  EXPECT_EQ(r.arguments, full);
  EXPECT_TRUE(r.missing.empty());
  // An empty tool list ends the work before the model is asked, yet the missing field is still
  // reported.
  auto none = resolve(json{{"summary", "S"}}, {}, *p);
  EXPECT_EQ(none.missing, std::vector<std::string>{"projectKey"});
  EXPECT_TRUE(none.trace.empty());
  // The final 0 is the lookup budget. A gap and a usable tool both exist here, so the budget is
  // what prevents the exchange.
  auto zero = resolve_missing_fields(task_, json{{"summary", "S"}}, "createJiraIssue", issue_schema(),
                                     {tool("listProjects")}, caller(), *p, 0);
  EXPECT_TRUE(zero.trace.empty());
  // Covers all three calls above, since they share one model server and one message log.
  EXPECT_EQ(llm_.request_count(), 0u);
  EXPECT_TRUE(called().empty());
}

TEST_F(Resolver, ANullToolAtOnceChangesNothing) {
  llm_.push_reply(oa::chat(R"({"tool": null})"));
  auto p = provider();
  auto r = resolve(json{{"summary", "S"}}, {tool("listProjects")}, *p);
  EXPECT_EQ(r.arguments, json({{"summary", "S"}}));
  EXPECT_EQ(r.missing, std::vector<std::string>{"projectKey"});
  EXPECT_TRUE(r.trace.empty());
  // The single request is the decision itself. Declining is a final answer: no lookup and no
  // re-draft follow it.
  EXPECT_EQ(llm_.request_count(), 1u);
  EXPECT_TRUE(called().empty());
}

TEST_F(Resolver, AFailedLookupThenASuccessfulOneFillsTheGap) {
  // No re-draft is queued after this decision, because a failed lookup leads straight to the next
  // decision.
  llm_.push_reply(oa::chat(R"({"tool": "brokenLookup", "arguments": {"x": 1}})"));
  // The prompt asks for no markdown fences, but a fenced reply must still be parsed.
  llm_.push_reply(oa::chat(R"(```json
{"tool": "listProjects", "arguments": {"limit": 50}}
```)"));
  // The empty priority must not reach the result, which holds just projectKey and summary.
  llm_.push_reply(oa::chat(R"({"projectKey": "OPS", "summary": "Login bug", "priority": ""})"));
  auto p = provider();
  // The {field} in the second description must reach the prompt literally, not be taken for a
  // placeholder, and the accented letter must arrive as its two UTF-8 bytes. The first tool has no
  // schema, which the prompt shows as (none).
  std::vector<mcp::ToolMeta> tools = {
      tool("brokenLookup", json(), "Always down"),
      tool("listProjects", json::parse(R"({"type": "object", "properties": {"limit": {}}})"),
           "List projects {field} é"),
  };
  auto r = resolve(json{{"summary", "Login bug"}}, tools, *p);
  EXPECT_EQ(r.arguments, json::parse(R"({"projectKey": "OPS", "summary": "Login bug"})"));
  EXPECT_TRUE(r.missing.empty());
  EXPECT_EQ(trace_text(r), R"([{"tool": "brokenLookup", "ok": false}, {"tool": "listProjects", "ok": true}])");
  // Holds texts from lookups that worked, so two lookups give one entry here.
  EXPECT_EQ(r.lookup_texts, std::vector<std::string>{"OPS: Operations\nWEB: Website"});
  EXPECT_EQ(called(), (std::vector<std::string>{"brokenLookup", "listProjects"}));

  auto reqs = llm_.completion_requests();
  // Two decisions and one re-draft: the failed lookup cost one request, the successful one two.
  ASSERT_EQ(reqs.size(), 3u);
  json first = reqs[0].json_body();
  // The prompt is compared word for word, including tool order and schema spacing, so a change to
  // its wording has to be made here as well.
  EXPECT_EQ(first["messages"][0]["content"],
            "A tool call is being prepared but some required arguments\n"
            "are unknown. You may consult ONE of these read-only lookup tools to find the\n"
            "missing value(s):\n"
            "- brokenLookup: Always down\n"
            "  schema: (none)\n"
            "- listProjects: List projects {field} \xC3\xA9\n"
            "  schema: {\"type\": \"object\", \"properties\": {\"limit\": {}}}\n"
            "\n"
            "Reply with ONLY a JSON object, no prose, no markdown fences:\n"
            "{\"tool\": \"<EXACTLY one name from the list>\", \"arguments\": {...}}\n"
            "or, if no listed tool could plausibly supply the missing value(s):\n"
            "{\"tool\": null}\n"
            "The arguments must conform to the chosen tool's schema; prefer broad listing\n"
            "over narrow guessing (e.g. list all projects rather than guessing a key).\n"
            "Never invent tool names.");
  EXPECT_EQ(first["messages"][1]["content"],
            "{\n"
            "  \"task\": \"File the login bug in Operations\",\n"
            "  \"context\": \"Raised by Bo\",\n"
            "  \"arguments_so_far\": {\n"
            "    \"summary\": \"Login bug\"\n"
            "  },\n"
            "  \"missing_required_fields\": [\n"
            "    \"projectKey\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(first["max_tokens"], 1000);
  EXPECT_EQ(first["temperature"], 0.0);
  // The names come from the offered tools, and the closing null lets the model decline within the
  // schema.
  EXPECT_EQ(dumps_compact(first["response_format"]["json_schema"]["schema"]),
            R"({"type": "object", "properties": {"tool": {"enum": ["brokenLookup", "listProjects", null]}, )"
            R"("arguments": {"type": "object"}}, "required": ["tool"]})");
  // The failed tool is no longer offered.
  EXPECT_EQ(reqs[1].json_body()["response_format"]["json_schema"]["schema"]["properties"]["tool"]["enum"],
            json::parse(R"(["listProjects", null])"));

  json redraft = reqs[2].json_body();
  EXPECT_EQ(redraft["messages"][0]["content"],
            "You produce the JSON arguments for a single tool call.\n"
            "Tool name: createJiraIssue\n"
            "The tool's argument JSON schema:\n" +
                dumps_pretty(issue_schema()) +
                "\n"
                "\n"
                "You previously drafted arguments but some required values were unknown. A\n"
                "lookup tool was consulted; its result is included in the conversation. Build\n"
                "the COMPLETE argument object again:\n"
                "- Return ONLY a JSON object, no prose, no markdown fences.\n"
                "- Keep the previously drafted values unless the lookup contradicts them.\n"
                "- Fill the missing field(s) from the lookup result when it contains the\n"
                "  answer (match on names/titles mentioned in the task).\n"
                "- If the lookup result does not contain the answer, leave that field out —\n"
                "  never invent identifiers.\n"
                "- Never add properties the schema does not define.");
  // The re-draft sees the earlier arguments, the gap and the lookup text together. The failed
  // brokenLookup is not mentioned.
  EXPECT_EQ(redraft["messages"][1]["content"],
            "{\n"
            "  \"task\": \"File the login bug in Operations\",\n"
            "  \"context\": \"Raised by Bo\",\n"
            "  \"previous_arguments\": {\n"
            "    \"summary\": \"Login bug\"\n"
            "  },\n"
            "  \"missing_required_fields\": [\n"
            "    \"projectKey\"\n"
            "  ],\n"
            "  \"lookup_tool\": \"listProjects\",\n"
            "  \"lookup_result\": \"OPS: Operations\\nWEB: Website\"\n"
            "}");
  // The re-draft is constrained by the schema that draft_schema derives from the tool's own one,
  // not by the decision schema.
  EXPECT_EQ(redraft["response_format"]["json_schema"]["schema"], *draft_schema(issue_schema()));
}

TEST_F(Resolver, ThreeFruitlessLookupsEndTheLoop) {
  // The budget of three counts failed lookups too. listSprints stays untried at the end, which
  // shows that the limit stopped the loop rather than a lack of tools.
  for (const char* name : {"listBoards", "listTeams", "listErrors"}) {
    llm_.push_reply(oa::chat(std::string(R"({"tool": ")") + name + R"("})"));
    // listErrors fails, so a re-draft reply queued for it would never be fetched.
    if (std::string(name) != "listErrors") llm_.push_reply(oa::chat(R"({"summary": "S"})"));
  }
  auto p = provider();
  auto r = resolve(json{{"summary", "S"}},
                   {tool("listBoards"), tool("listTeams"), tool("listErrors"), tool("listSprints")}, *p);
  EXPECT_EQ(called(), (std::vector<std::string>{"listBoards", "listTeams", "listErrors"}));
  EXPECT_EQ(trace_text(r), R"([{"tool": "listBoards", "ok": true}, {"tool": "listTeams", "ok": true}, )"
                           R"({"tool": "listErrors", "ok": false}])");
  EXPECT_EQ(r.lookup_texts, (std::vector<std::string>{"no projects here", "teams only"}));
  EXPECT_EQ(r.missing, std::vector<std::string>{"projectKey"});
  // Three decisions plus two re-drafts, as the failed third lookup has none.
  EXPECT_EQ(llm_.request_count(), 5u);
}

// The caller's deadline is asked before each pass: once it says no, no new decision or lookup starts.
TEST_F(Resolver, APassGateThatClosesStopsBeforeTheNextPass) {
  // Every decision picks the first tool still offered; every re-draft finds nothing.
  llm_.set_handler([](const testing::RecordedRequest& req) {
    json body = req.json_body();
    const std::string system = body["messages"][0]["content"];
    // The phrase occurs in the decision prompt but not in the re-draft prompt, so it tells the two
    // kinds of request apart.
    if (system.find("You may consult ONE") == std::string::npos) return oa::chat(R"({"summary": "S"})");
    // Three tools for at most two passes keep a name at index 0. Were the list used up, null would
    // stand there and the conversion to a string would throw.
    std::string first = body["response_format"]["json_schema"]["schema"]["properties"]["tool"]["enum"][0];
    return oa::chat(json{{"tool", first}}.dump());
  });
  // With 2 open passes the gate answers yes, yes, no: it is asked 3 times, 2 lookups run and 4
  // model requests are made. With 0 it is asked once and nothing else happens.
  for (int open_passes : {0, 1, 2}) {
    llm_.clear_requests();
    // The tool call log keeps growing across rounds, unlike the model's requests, which were just
    // cleared.
    std::size_t before = called().size();
    int asked = 0;
    auto p = provider();
    auto r = resolve_missing_fields(task_, json{{"summary", "S"}}, "createJiraIssue", issue_schema(),
                                    {tool("listBoards"), tool("listTeams"), tool("listSprints")}, caller(), *p,
                                    MAX_LOOKUPS, RESOLVER_MAX_TOKENS, [&] { return asked++ < open_passes; });
    const auto n = static_cast<std::size_t>(open_passes);
    EXPECT_EQ(r.trace.size(), n);
    EXPECT_EQ(called().size() - before, n);
    EXPECT_EQ(llm_.request_count(), 2 * n);
    EXPECT_EQ(r.missing, std::vector<std::string>{"projectKey"});
    EXPECT_EQ(asked, open_passes + 1);
  }
}

// The closed schema makes "invented" illegal. It is removed and projectKey kept, so the result is
// complete after one lookup.
TEST_F(Resolver, AnUndeclaredKeyFromTheRedraftGoesBeforeMissingIsWorkedOut) {
  llm_.push_reply(oa::chat(R"({"tool": "listProjects"})"));
  llm_.push_reply(oa::chat(R"({"summary": "S", "projectKey": "OPS", "invented": "x"})"));
  auto p = provider();
  auto r = resolve(json{{"summary", "S"}}, {tool("listProjects")}, *p, issue_schema(true));
  EXPECT_EQ(r.arguments, json::parse(R"({"summary": "S", "projectKey": "OPS"})"));
  EXPECT_TRUE(r.missing.empty());
}

TEST_F(Resolver, FailuresStopTheLoopQuietly) {
  {
    OverflowingProvider failing;
    auto r = resolve(json{{"summary", "S"}}, {tool("listProjects")}, failing);
    EXPECT_EQ(r.arguments, json({{"summary", "S"}}));
    EXPECT_EQ(r.missing, std::vector<std::string>{"projectKey"});
    EXPECT_TRUE(r.trace.empty());
    // A prompt that is too long is not sent again, and the exception does not escape to the
    // caller.
    EXPECT_EQ(failing.calls, 1);
  }
  // The calls value is the expected number of lookups, and the trace and lookup_texts must have
  // that same length.
  struct Case {
    const char* what;
    std::vector<std::string> replies;
    std::size_t calls;
  };
  // The first three rows fail at the decision, so no tool runs; a name that was not offered is
  // refused before it reaches the server. In the last row the lookup has already happened, so its
  // trace entry and text stay although the draft does not change.
  const std::vector<Case> cases = {
      {"a tool outside the candidates", {R"({"tool": "deleteEverything"})"}, 0},
      {"an unusable decision", {"I think listProjects"}, 0},
      {"an array for a decision", {R"(["listProjects"])"}, 0},
      {"an unusable re-draft keeps the lookup recorded", {R"({"tool": "listProjects"})", "no idea"}, 1},
  };
  for (const auto& c : cases) {
    llm_.clear_requests();
    for (const auto& reply : c.replies) llm_.push_reply(oa::chat(reply));
    std::size_t before = called().size();
    auto p = provider();
    auto r = resolve(json{{"summary", "S"}}, {tool("listProjects")}, *p);
    EXPECT_EQ(called().size() - before, c.calls) << c.what;
    EXPECT_EQ(r.trace.size(), c.calls) << c.what;
    EXPECT_EQ(r.lookup_texts.size(), c.calls) << c.what;
    EXPECT_EQ(r.arguments, json({{"summary", "S"}})) << c.what;
    // As many requests as queued replies means that a bad answer is not asked for again.
    EXPECT_EQ(llm_.request_count(), c.replies.size()) << c.what;
  }
}

TEST(LookupGate, Table) {
  struct Case {
    const char* name;
    std::optional<bool> read_only;
    bool allowed;
  };
  // An explicit read_only flag beats the name: createIssue passes with true and getIssue is
  // refused with false. Without a flag the name must start with a known lowercase verb followed by
  // an uppercase letter or an underscore. So getJiraIssue and list_projects pass, while getissue,
  // get and get-issue lack that boundary, GetIssue has the wrong case and userLookup has its verb
  // at the end.
  const std::vector<Case> cases = {
      {"createIssue", true, true},           {"getIssue", false, false},
      {"lookupAccount", std::nullopt, true}, {"userLookup", std::nullopt, false},
      {"getJiraIssue", std::nullopt, true},  {"list_projects", std::nullopt, true},
      {"searchUsers", std::nullopt, true},   {"getissue", std::nullopt, false},
      {"GetIssue", std::nullopt, false},     {"atlassianUserInfo", std::nullopt, false},
      {"get", std::nullopt, false},          {"describe_x", std::nullopt, true},
      {"browseFiles", std::nullopt, true},   {"get-issue", std::nullopt, false},
  };
  for (const auto& c : cases) {
    mcp::ToolMeta t;
    t.name = c.name;
    t.read_only = c.read_only;
    EXPECT_EQ(mcp::is_lookup_tool(t), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace brelvo
