/*
 * Checks how candidate values for one tool argument are found: ranking lookup tools, guessing
 * their query parameter, extracting options from result texts, and search_options, which joins
 * these steps. A search settles on a tool from a cached decision, a clear ranking or the model,
 * calls it through caller(), and reads options from the result by rules first and by the model if
 * the rules find none. The table tests use the helpers directly, while the Search fixture adds a
 * fake model server and a fake stdio MCP server. The returned decision can be put back into the
 * next request to avoid asking the model again.
 */
#include "fakes/fake_llm_provider.h"
#include "fakes/fake_llm_server.h"
#include "llm/field_options.h"
#include "mcp/mcp_test_util.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

using testing::FakeLlmServer;
namespace oa = testing::openai_replies;
using testing::text_content;
using testing::tool;

// Each project has a numeric id and a text key, so the same data can yield "7" or "OPS" depending
// on the field that is being filled.
const std::string kProjects =
    R"([{"id": 7, "key": "OPS", "name": "Operations"}, {"id": 8, "key": "WEB", "name": "Website"}])";

// A provider that fails at its first use, as the route's lazy provider does with broken settings.
struct FailingProvider : LLMProvider {
  FailingProvider() : LLMProvider("broken", "m") {}
  // Tells a search that never touched the model from one that tried and recovered, since both can
  // end with ok set.
  int calls = 0;
  LLMResponse complete(const std::vector<LLMMessage>&, const CompleteOptions&) override {
    ++calls;
    throw ProviderError("no provider configured");
  }
};

// Holds both fake servers for the search tests. Cached decisions and tool lists go in through the
// request, so no search state is kept here between calls.
class Search : public ::testing::Test {
 protected:
  // The replies cover the shapes extraction has to handle: objects, a wrapped list, plain texts
  // and prose. listRejects fails with no content at all, and the listDown message is padded inside
  // and out to show which spaces survive in the error.
  Search() {
    json script = {{"results",
                    {{"listProjects", {{"content", text_content(kProjects)}}},
                     {"searchProjects", {{"content", text_content(kProjects)}}},
                     {"listSites", {{"content", text_content(R"({"sites": [{"id": "c-1", "url": "https://a"}]})")}}},
                     {"listNames", {{"content", text_content(R"(["alpha", " beta ", "", 5])")}}},
                     {"listProse", {{"content", text_content("Projects: Operations (OPS-1) and the Web board")}}},
                     {"listRejects", {{"content", json::array()}, {"isError", true}}}}},
                   {"errors", {{"listDown", {{"code", -32000}, {"message", "  service   unavailable  "}}}}}};
    server_ = testing::fake_stdio_entry(dir_, script);
  }
  std::unique_ptr<OpenAICompatibleProvider> provider() { return testing::fake_openai_provider(llm_); }
  // Binds to this fixture's server_, so the function must not be used after the fixture is gone.
  LookupCaller caller() {
    return [this](const std::string& name, const json& args) {
      return mcp::call_tool(server_, name, args, std::chrono::seconds(60));
    };
  }
  // Returns the whole params object of each call, so tests can check the arguments sent as well as
  // the count. The log covers the entire test, which is why back() is used for the latest call.
  std::vector<json> calls() {
    std::vector<json> out;
    for (const auto& m : testing::fake_messages(dir_))
      if (m.value("method", "") == "tools/call") out.push_back(m["params"]);
    return out;
  }
  // Leaves decision, query, forced_tool and current_arguments at their defaults. Tests set just
  // the ones that should change the path through search_options.
  FieldSearchRequest request(const std::string& field, std::vector<mcp::ToolMeta> tools) {
    FieldSearchRequest r;
    r.task = json::parse(R"({"task": "File the bug in Operations", "context": "from standup"})");
    r.field = field;
    r.tool_name = "createJiraIssue";
    r.lookup_tools = std::move(tools);
    return r;
  }
  // Comparing compact text checks the order of the options along with their values and labels.
  static std::string options_text(const FieldOptionsResult& r) {
    json o = json::array();
    for (const auto& opt : r.options) o.push_back(opt.to_json());
    return dumps_compact(o);
  }

  testing::TempDir dir_;
  mcp::ServerEntry server_;
  FakeLlmServer llm_{FakeLlmServer::Flavor::OpenAI};
};

TEST(RankLookupTools, Table) {
  // Spelled project_key while the field is projectKey: the two must be seen as the same name for
  // the penalty to apply.
  json takes_key = json::parse(R"({"properties": {"project_key": {"type": "string"}}})");
  std::vector<mcp::ToolMeta> tools = {tool("getIssue"), tool("searchProjects"), tool("listProjects", takes_key),
                                      tool("getBoards", json(), "Boards of a project"), tool("projectsList")};
  // A match in the tool's name gives 2 points and one in its description 1. getIssue matches
  // nothing and is left out, like listProjects with its score of -1.
  auto ranked = rank_lookup_tools("projectKey", "", tools);
  std::vector<std::pair<int, std::string>> got;
  for (const auto& [score, t] : ranked) got.emplace_back(score, t->name);
  // listProjects takes the field as input: 2 - 3 < 0, left out. Equal scores keep the given order.
  EXPECT_EQ(got,
            (std::vector<std::pair<int, std::string>>{{2, "searchProjects"}, {2, "projectsList"}, {1, "getBoards"}}));
  // A field name that yields no words to look for must give an empty ranking, not a match with all
  // tools.
  EXPECT_TRUE(rank_lookup_tools("id", "", tools).empty()) << "no wanted tokens";
  // The ranking points into the tools it was given: they outlive it.
  const std::vector<mcp::ToolMeta> people = {tool("listUsers"), tool("getAccounts")};
  // The field name matches neither tool, so the word "account" in the field's description has to
  // find getAccounts, despite the plural.
  auto by_description = rank_lookup_tools("assignee", "The person's account", people);
  ASSERT_EQ(by_description.size(), 1u);
  EXPECT_EQ(by_description[0].second->name, "getAccounts");
}

TEST(GuessQueryParam, Table) {
  // Known search names match in any case, as Query does, and win over an earlier ordinary name:
  // search_string is taken although name comes first. A name that contains a search word, such as
  // fullTextSearch, also counts. Failing that, a sole string property is taken, but two unknown
  // ones are ambiguous and give nothing. A type given as a list is not accepted as string, and a
  // schema of the wrong shape gives no result instead of an exception.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"properties": {"limit": {"type": "integer"}, "Query": {"type": "string"}, "q": {"type": "string"}}})",
       "Query"},
      {R"({"properties": {"name": {"type": "string"}, "search_string": {"type": "string"}}})", "search_string"},
      {R"({"properties": {"fullTextSearch": {"type": "string"}, "other": {"type": "string"}}})", "fullTextSearch"},
      {R"({"properties": {"only": {"type": "string"}, "n": {"type": "integer"}}})", "only"},
      {R"({"properties": {"a": {"type": "string"}, "b": {"type": "string"}}})", std::nullopt},
      {R"({"properties": {"q": {"type": ["string", "null"]}}})", std::nullopt},
      {R"({"properties": []})", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& [schema, expected] : cases) EXPECT_EQ(guess_query_param(json::parse(schema)), expected) << schema;
}

TEST(ExtractOptions, Table) {
  // Seventy distinct keys, K0 to K69, exceed the default limit, so the cut can be seen.
  std::string seventy = "[";
  for (int i = 0; i < 70; ++i) seventy += std::string(i ? ", " : "") + R"({"key": "K)" + std::to_string(i) + "\"}";
  seventy += "]";
  // 255 arrays around one object make 256 levels, and the object at the bottom must still be
  // found.
  std::string deep = std::string(255, '[') + R"({"key": "DEEP", "name": "Deep"})" + std::string(255, ']');
  // Several texts can be given because a tool result may hold more than one text block. An empty
  // query means no filtering.
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    std::string field, query;
    std::string expected;
  };
  // A field picks the member its name ends with: projectKey reads key, cloudId reads id and turns
  // 7 into "7". When no member fits, a generic pass takes plain texts or common value keys in a
  // fixed order, so key wins over uuid even though uuid stands first in the object. Labels follow
  // a similar order and skip unusable entries: with name false and title blank, the label 3 is
  // used as "3". The query is trimmed and ignores case, so " web " keeps WEB.
  const std::vector<Case> cases = {
      {"member by its ending, label by name",
       {kProjects},
       "projectKey",
       "",
       R"([{"value": "OPS", "label": "Operations"}, {"value": "WEB", "label": "Website"}])"},
      {"cloudId takes id; numbers count",
       {kProjects},
       "cloudId",
       "",
       R"([{"value": "7", "label": "Operations"}, {"value": "8", "label": "Website"}])"},
      {"a plain list of texts: generic pass",
       {R"(["alpha", " beta ", "", 5, true])"},
       "project",
       "",
       R"([{"value": "alpha", "label": "alpha"}, {"value": "beta", "label": "beta"}])"},
      {"generic value keys in order",
       {R"({"values": [{"uuid": "u-1", "key": "K-1", "title": "One"}]})"},
       "owner",
       "",
       R"([{"value": "K-1", "label": "One"}])"},
      {"the root object is a candidate too",
       {R"({"accountId": "a-9", "displayName": "Bo"})"},
       "assigneeAccountId",
       "",
       R"([{"value": "a-9", "label": "Bo"}])"},
      {"a value twice keeps its first label",
       {R"([{"key": "A", "name": "First"}, {"key": "A", "name": "Second"}])"},
       "key",
       "",
       R"([{"value": "A", "label": "First"}])"},
      {"booleans and blanks are no values or labels",
       {R"([{"key": true, "name": "x"}, {"key": "B", "name": false, "title": "  ", "label": 3}])"},
       "key",
       "",
       R"([{"value": "B", "label": "3"}])"},
      {"the filter looks at values and labels",
       {kProjects},
       "projectKey",
       " web ",
       R"([{"value": "WEB", "label": "Website"}])"},
      {"not JSON", {"no json here", "42"}, "projectKey", "", "[]"},
      {"salvaged from prose",
       {"Found: " + kProjects + " (2 projects)"},
       "projectKey",
       "ops",
       R"([{"value": "OPS", "label": "Operations"}])"},
      {"nesting at the client's depth limit", {deep}, "projectKey", "", R"([{"value": "DEEP", "label": "Deep"}])"},
  };
  // The lambda is called on the spot to turn the options into one JSON array, so each row is
  // compared as a single string.
  for (const auto& c : cases)
    EXPECT_EQ(dumps_compact(json([&] {
                json out = json::array();
                for (const auto& o : extract_options(c.texts, c.field, c.query)) out.push_back(o.to_json());
                return out;
              }())),
              c.expected)
        << c.what;
  // The default limit is 50, and the first ones are kept, so the last is K49. The next call but
  // one passes its own limit of 3.
  auto capped = extract_options({seventy}, "key");
  ASSERT_EQ(capped.size(), 50u);
  EXPECT_EQ(capped.back().value, "K49");
  EXPECT_EQ(extract_options({seventy}, "key", "", 3).size(), 3u);
}

TEST_F(Search, ADecisiveRankingNeedsNoModel) {
  // This provider throws on use, so the test would notice even an attempt whose error was
  // swallowed, through the call count.
  FailingProvider failing;
  auto r = search_options(request("projectKey", {tool("searchProjects"), tool("getIssue")}), caller(), failing);
  EXPECT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.tool, "searchProjects");
  // The ranking produces a full decision of the same form as one from the model, so a caller can
  // cache either. The tool declares no query argument, hence the null.
  EXPECT_EQ(dumps_compact(r.decision), R"({"tool": "searchProjects", "arguments": {}, "query_param": null})");
  EXPECT_EQ(options_text(r), R"([{"value": "OPS", "label": "Operations"}, {"value": "WEB", "label": "Website"}])");
  EXPECT_EQ(failing.calls, 0);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0]["arguments"], json::object());
}

TEST_F(Search, ACachedDecisionMakesOneLookupAndNoModelRequest) {
  auto p = provider();
  json query_schema = json::parse(R"({"properties": {"query": {"type": "string"}}})");
  auto req = request("projectKey", {tool("listProjects", query_schema), tool("listSites")});
  req.decision = json::parse(R"({"tool": "listProjects", "arguments": {"limit": 5}, "query_param": "query"})");
  // The decision names query as its search parameter, so this text is added to the cached
  // arguments: {"limit": 5} becomes {"limit": 5, "query": "ops"}.
  req.query = "ops";
  auto r = search_options(req, caller(), *p);
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(dumps_compact(calls()[0]["arguments"]), R"({"limit": 5, "query": "ops"})");
  // The server filtered already: both options stay.
  EXPECT_EQ(r.options.size(), 2u);
  EXPECT_EQ(llm_.request_count(), 0u);
  // The search text goes into the call but not into the returned decision, which can therefore be
  // reused for the next query.
  EXPECT_EQ(r.decision, req.decision);

  // Without a query parameter the options are filtered here; an empty query drops the parameter.
  req.decision = json::parse(R"({"tool": "listProjects", "arguments": {"query": "old"}})");
  r = search_options(req, caller(), *p);
  EXPECT_EQ(options_text(r), R"([{"value": "OPS", "label": "Operations"}])");
  req.decision = json::parse(R"({"tool": "listProjects", "arguments": {"query": "old"}, "query_param": "query"})");
  req.query = "";
  search_options(req, caller(), *p);
  // The stale "old" must not be sent once the search box is empty, or the lookup would go on
  // filtering by it.
  EXPECT_EQ(calls().back()["arguments"], json::object());
  EXPECT_EQ(llm_.request_count(), 0u);
}

TEST_F(Search, ATieGoesToTheModelWithTheExactPrompt) {
  // The empty query_param is to be treated as null. Because of that the options are filtered on
  // this side with "op", which leaves OPS out of two projects.
  llm_.push_reply(oa::chat(R"({"tool": "listProjects", "arguments": {"limit": 10}, "query_param": ""})"));
  auto p = provider();
  // Both names match the field equally, so the ranking cannot decide. The {field} in the
  // description must stay as it is, even though the prompt around it has the field name filled in.
  auto req = request("projectKey", {tool("searchProjects", json(), "Find {field} things"),
                                    tool("listProjects", json::parse(R"({"type": "object"})"))});
  req.field_description = "Key of the project";
  req.current_arguments = json{{"summary", "S"}};
  req.query = "op";
  auto r = search_options(req, caller(), *p);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(dumps_compact(r.decision), R"({"tool": "listProjects", "arguments": {"limit": 10}, "query_param": null})");
  EXPECT_EQ(dumps_compact(calls().at(0)["arguments"]), R"({"limit": 10})");
  EXPECT_EQ(options_text(r), R"([{"value": "OPS", "label": "Operations"}])") << "filtered by the query here";

  ASSERT_EQ(llm_.completion_requests().size(), 1u);
  json body = llm_.completion_requests()[0].json_body();
  // listProjects has no description, so its line ends in a colon and a space; trimming that space
  // in the expected text would break the comparison.
  EXPECT_EQ(body["messages"][0]["content"],
            "The user is filling in the \"projectKey\" argument for an upcoming\n"
            "call to the tool \"createJiraIssue\" and wants candidate values to choose from. You may\n"
            "consult ONE of these read-only lookup tools:\n"
            "- searchProjects: Find {field} things\n"
            "  schema: (none)\n"
            "- listProjects: \n"
            "  schema: {\"type\": \"object\"}\n"
            "\n"
            "Reply with ONLY a JSON object, no prose, no markdown fences:\n"
            "{\"tool\": \"<EXACTLY one name from the list>\", \"arguments\": {...},\n"
            " \"query_param\": \"<name of the chosen tool's argument that carries the user's search text, or null>\"}\n"
            "or, if no listed tool could plausibly list candidate values for \"projectKey\":\n"
            "{\"tool\": null}\n"
            "The arguments must conform to the chosen tool's schema; prefer broad listing\n"
            "over narrow guessing. If the user provided search text and the tool accepts a\n"
            "textual search/query argument, pass the search text there and name that\n"
            "argument in query_param. Never invent tool names.");
  // The field description, the arguments entered so far and the search text go in the user
  // message, apart from the instructions.
  EXPECT_EQ(body["messages"][1]["content"],
            "{\n"
            "  \"task\": \"File the bug in Operations\",\n"
            "  \"context\": \"from standup\",\n"
            "  \"field\": \"projectKey\",\n"
            "  \"field_description\": \"Key of the project\",\n"
            "  \"current_arguments\": {\n"
            "    \"summary\": \"S\"\n"
            "  },\n"
            "  \"search_text\": \"op\"\n"
            "}");
  EXPECT_EQ(body["max_tokens"], 800);
  // query_param may be null or absent, since tool is the sole required member.
  EXPECT_EQ(dumps_compact(body["response_format"]["json_schema"]["schema"]),
            R"({"type": "object", "properties": {"tool": {"enum": ["searchProjects", "listProjects", null]}, )"
            R"("arguments": {"type": "object"}, "query_param": {"type": ["string", "null"]}}, "required": ["tool"]})");
}

TEST_F(Search, AFailingProviderBreaksOnlyTheSearchesThatNeedIt) {
  FailingProvider failing;
  // A tie: the failed decision falls back to the first-ranked tool.
  auto r = search_options(request("projectKey", {tool("searchProjects"), tool("listProjects")}), caller(), failing);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.tool, "searchProjects");
  // Nothing ranked: no decision at all.
  r = search_options(request("projectKey", {tool("listSites")}), caller(), failing);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "could not determine a lookup tool for this field — pick one below");
  EXPECT_EQ(r.tool, std::nullopt);
  // A result only the model could read: no options, but the search worked.
  auto req = request("projectKey", {tool("listProse")});
  // The cached decision skips the choice of a tool, so the one model request left in this search
  // is the extraction of options from prose.
  req.decision = json{{"tool", "listProse"}, {"arguments", json::object()}};
  r = search_options(req, caller(), failing);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.options.empty());
  // One attempt for the tie, one for the field without a ranked tool and one for reading the
  // prose.
  EXPECT_EQ(failing.calls, 3);
}

TEST_F(Search, ForcedToolsStaleDecisionsAndErrors) {
  auto p = provider();
  // The model answers with another tool: the forced one still gets a manual decision.
  llm_.push_reply(oa::chat(R"({"tool": "listSites"})"));
  auto req = request("projectKey", {tool("listProjects"), tool("listSites")});
  req.forced_tool = "listProjects";
  // A cached decision for another tool must not override the forced one, so the model is asked for
  // arguments.
  req.decision = json::parse(R"({"tool": "listSites", "arguments": {}, "query_param": null})");
  auto r = search_options(req, caller(), *p);
  // The model's choice of listSites is dropped and empty arguments are used. The manual mark
  // records that the tool was picked by hand.
  EXPECT_EQ(dumps_compact(r.decision),
            R"({"tool": "listProjects", "arguments": {}, "query_param": null, "manual": true})");
  ASSERT_EQ(llm_.completion_requests().size(), 1u);
  // With a forced tool the model is offered that name or null, although the request holds two
  // tools.
  EXPECT_EQ(llm_.completion_requests()[0]
                .json_body()["response_format"]["json_schema"]["schema"]["properties"]["tool"]["enum"],
            json::parse(R"(["listProjects", null])"));
  // The same forced tool with its manual decision cached: reused, no model request.
  req.decision = r.decision;
  r = search_options(req, caller(), *p);
  EXPECT_EQ(r.decision, req.decision);
  EXPECT_EQ(llm_.completion_requests().size(), 1u);
  // A forced name has to be among the request's lookup tools. It is refused with an error instead
  // of falling back to the ranking.
  req.forced_tool = "deleteProject";
  EXPECT_EQ(search_options(req, caller(), *p).error, "that tool is not an available lookup tool here");
  // A stale cached decision is discarded; the ranking decides.
  auto stale = request("projectKey", {tool("searchProjects")});
  // The manual mark does not protect a decision whose tool is no longer in the list.
  stale.decision = json::parse(R"({"tool": "gone", "arguments": {}, "manual": true})");
  EXPECT_EQ(search_options(stale, caller(), *p).tool, "searchProjects");
  // A tool without a name does not count as available, so this list is treated as empty.
  EXPECT_EQ(search_options(request("x", {tool("")}), caller(), *p).error,
            "no read-only lookup tools available on this server");
}

TEST_F(Search, RequiredLookupArgumentsAndCallFailures) {
  auto p = provider();
  // cloudId is the one required argument at first; the test then changes required to reach the
  // other messages.
  json needs_cloud = json::parse(R"({"properties": {"cloudId": {}, "limit": {}, "query": {"type": "string"}},
                                     "required": ["cloudId"]})");
  auto req = request("projectKey", {tool("listProjects", needs_cloud)});
  req.decision = json{{"tool", "listProjects"}, {"arguments", json::object()}};
  // cloud_id fills cloudId although the spelling differs. The optional limit is not copied from
  // the form, and neither is summary, which the lookup does not declare.
  req.current_arguments = json::parse(R"({"cloud_id": "c-42", "limit": true, "summary": "S"})");
  auto r = search_options(req, caller(), *p);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(dumps_compact(calls().back()["arguments"]), R"({"cloudId": "c-42"})");

  // Taken before the refused searches, to show at the end that none of them reached the server.
  std::size_t before = calls().size();
  // A blank value counts as missing, so the lookup is refused before the call. The tool and
  // decision are still returned with the error.
  req.current_arguments = json::parse(R"({"cloud_id": "  "})");
  r = search_options(req, caller(), *p);
  EXPECT_EQ(r.error, "this lookup needs cloudId — fill that field in first, or pick a different tool");
  EXPECT_EQ(r.tool, "listProjects");
  EXPECT_EQ(r.decision, req.decision);
  // Two missing arguments switch the message to its plural wording and are listed in the schema's
  // order.
  needs_cloud["required"] = json::array({"cloudId", "limit"});
  req.lookup_tools = {tool("listProjects", needs_cloud)};
  EXPECT_EQ(search_options(req, caller(), *p).error,
            "this lookup needs cloudId, limit — fill those fields in first, or pick a different tool");
  needs_cloud["required"] = json::array({"query", "cloudId"});
  req.lookup_tools = {tool("listProjects", needs_cloud)};
  // Now query is the search parameter and the request has no search text. That message comes first
  // even though cloudId is missing as well.
  req.decision["query_param"] = "query";
  EXPECT_EQ(search_options(req, caller(), *p).error, "type a search term first — this lookup requires one");
  EXPECT_EQ(calls().size(), before);

  struct Case {
    std::string tool;
    std::string error;
  };
  // An error result without text gets a general explanation. A protocol error passes on the
  // server's message, trimmed at both ends while the three spaces inside stay.
  const std::vector<Case> cases = {
      {"listRejects", "lookup tool call failed: the server rejected the call (check its required inputs)"},
      {"listDown", "lookup tool call failed: service   unavailable"},
  };
  for (const auto& c : cases) {
    auto failing = request("projectKey", {tool(c.tool)});
    failing.decision = json{{"tool", c.tool}, {"arguments", json::object()}};
    r = search_options(failing, caller(), *p);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.tool, c.tool);
    // The decision survives a failed call, so the caller still knows what was tried.
    EXPECT_FALSE(r.decision.is_null());
  }
  auto signed_out = request("projectKey", {tool("listProjects")});
  signed_out.decision = json{{"tool", "listProjects"}, {"arguments", json::object()}};
  r = search_options(
      signed_out,
      [](const std::string&, const json&) {
        mcp::CallResult failed;
        // Longer than the limit on purpose: 300 characters go in and 160 appear after the prefix.
        failed.error = std::string(300, 'e');
        failed.needs_auth = true;
        return failed;
      },
      *p);
  EXPECT_TRUE(r.needs_auth);
  EXPECT_EQ(r.error, "lookup tool call failed: " + std::string(160, 'e'));
  // All searches in this test had a cached decision and ended without needing the model to read a
  // result.
  EXPECT_EQ(llm_.request_count(), 0u);
}

TEST_F(Search, ModelExtractionKeepsOnlyValuesFoundInTheResult) {
  // The JSON has to be dug out of the leading prose. ops-1 is accepted because the result contains
  // OPS-1 and case is ignored, and it keeps the model's spelling. INVENTED is not in the text and
  // true is not a usable value, so both go. The label 5 becomes "5", and the second ops-1 is
  // dropped with its label.
  llm_.push_reply(oa::chat(R"(Here: {"options": [{"value": "ops-1", "label": "Operations"}, {"value": "INVENTED"},
    {"value": true}, {"value": "Web", "label": 5}, {"value": "ops-1", "label": "again"}]})"));
  auto p = provider();
  auto req = request("projectKey", {tool("listProse")});
  req.decision = json{{"tool", "listProse"}, {"arguments", json::object()}};
  auto r = search_options(req, caller(), *p);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(options_text(r), R"([{"value": "ops-1", "label": "Operations"}, {"value": "Web", "label": "5"}])");
  ASSERT_EQ(llm_.completion_requests().size(), 1u);
  json body = llm_.completion_requests()[0].json_body();
  EXPECT_EQ(body["messages"][0]["content"],
            "A read-only lookup tool was called to find candidate values\n"
            "for the tool-call argument \"projectKey\". Extract the candidate options from its\n"
            "result. Reply with ONLY a JSON object, no prose, no markdown fences:\n"
            "{\"options\": [{\"value\": \"<the exact value to use for the argument>\", \"label\": \"<short "
            "human-readable name>\"}]}\n"
            "Rules:\n"
            "- \"value\" must appear VERBATIM in the result. Never invent or alter values.\n"
            "- Use {\"options\": []} if the result contains no candidates for \"projectKey\".");
  EXPECT_EQ(body["messages"][1]["content"], "Projects: Operations (OPS-1) and the Web board");
  EXPECT_EQ(body["max_tokens"], 1500);
  EXPECT_EQ(dumps_compact(body["response_format"]["json_schema"]["schema"]),
            R"({"type": "object", "properties": {"options": {"type": "array", "items": {"type": "object", )"
            R"("properties": {"value": {"type": "string"}, "label": {"type": "string"}}, "required": ["value"]}}}, )"
            R"("required": ["options"]})");

  // An unreadable reply or options of the wrong type give an empty list without an exception. A
  // bare array is accepted in place of the object with options, which is why the expected count
  // depends on the first character.
  for (const std::string& reply : {std::string("nothing usable"), std::string(R"({"options": "x"})"),
                                   std::string(R"([{"value": "Operations"}])")}) {
    llm_.push_reply(oa::chat(reply));
    auto again = extract_options_llm({"Operations"}, "projectKey", *p);
    EXPECT_EQ(again.size(), reply[0] == '[' ? 1u : 0u) << reply;
  }
  // Blank text has no values to find, and no reply is queued for it.
  EXPECT_TRUE(extract_options_llm({"   "}, "projectKey", *p).empty());
}

}  // namespace
}  // namespace brelvo
