/*
 * Tests the Atlassian plugin and the registry that runs plugins in a chain. The plugin turns a
 * Jira REST link into a browse link: it takes the cloud id from the link, asks a resources tool
 * for the matching site, and joins the site address with the issue key from the summary's fields.
 * Sites found are kept in a cache shared between plugin objects, so the number of recorded tool
 * calls shows whether a lookup took place. The registry tests use scripted plugins that throw or
 * return unusable values, to show that one bad hook does not stop the others.
 */
#include "plugins/plugins.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brelvo {
namespace {

const std::string kCloud = "1a2b3c4d-5e6f";
// The link carries the cloud id and the numeric issue id but not the issue key, so the key has to
// come from the fields.
const std::string kRest = "https://api.atlassian.com/ex/jira/" + kCloud + "/rest/api/3/issue/10001";

// Leaving out the second argument means that the tool declares nothing, which differs from
// declaring itself writable with false.
mcp::ToolMeta tool(const std::string& name, std::optional<bool> read_only = std::nullopt) {
  mcp::ToolMeta t;
  t.name = name;
  t.read_only = read_only;
  return t;
}

json jira_summary(const std::string& url = kRest, const json& fields = json{{"Key", "OPS-7"}, {"ID", "10001"}}) {
  return json{{"headline", "Created OPS-7"}, {"url", url}, {"fields", fields}};
}

// A caller that counts its calls and answers from a script.
struct CountingCaller {
  std::vector<std::string> calls;
  std::vector<json> arguments;
  mcp::CallResult answer;

  // The returned function holds a pointer to this object, which must outlive it. The answer is
  // read at call time, so a test can change it after the context is built.
  BoundToolCaller bind() {
    return [this](const std::string& name, const json& args) {
      calls.push_back(name);
      arguments.push_back(args);
      return answer;
    };
  }
};

mcp::CallResult resources_answer(const std::string& site) {
  mcp::CallResult r;
  r.ok = true;
  // The first text is not JSON and must be skipped. Of the sites in the second, only one carries
  // the cloud id at the top level; its nested object repeats the id with another address, which
  // must not win.
  r.content = {"not json at all",
               dumps_compact(json::array({{{"id", "other-cloud"}, {"url", "https://other.example"}},
                                          {{"id", kCloud},
                                           {"url", site},
                                           {"name", "acme"},
                                           {"nested", {{"id", kCloud}, {"url", "https://second.example"}}}}}))};
  return r;
}

class Atlassian : public ::testing::Test {
 protected:
  PluginContext context(std::vector<mcp::ToolMeta> tools) {
    PluginContext c;
    c.server.id = "jira";
    c.tool = "createJiraIssue";
    c.caller = caller_.bind();
    c.tools = std::move(tools);
    return c;
  }
  std::shared_ptr<AtlassianSiteCache> sites_ = std::make_shared<AtlassianSiteCache>();
  CountingCaller caller_;
};

TEST_F(Atlassian, RestLinkBecomesTheBrowseLinkAndTheSiteIsCached) {
  caller_.answer = resources_answer("https://acme.atlassian.net/");
  auto ctx = context({tool("createJiraIssue"), tool("getAccessibleAtlassianResources")});
  PluginRegistry registry = PluginRegistry::defaults(sites_);
  json out = registry.enrich_result(jira_summary(), ctx);
  // The cloud id in the link picks the acme entry, its trailing slash is not doubled, and
  // "/browse/" with the key OPS-7 completes the address.
  EXPECT_EQ(out["url"], "https://acme.atlassian.net/browse/OPS-7");
  EXPECT_EQ(out["headline"], "Created OPS-7");
  EXPECT_EQ(out["fields"], jira_summary()["fields"]);
  ASSERT_EQ(caller_.calls, std::vector<std::string>{"getAccessibleAtlassianResources"});
  EXPECT_EQ(caller_.arguments[0], json::object());

  // A later execution (a new registry over the same process-wide cache) makes no lookup.
  PluginRegistry again = PluginRegistry::defaults(sites_);
  EXPECT_EQ(again.enrich_result(jira_summary(), ctx)["url"], "https://acme.atlassian.net/browse/OPS-7");
  EXPECT_EQ(caller_.calls.size(), 1u);
}

TEST_F(Atlassian, OnlyJiraRestLinksWithAnIssueKeyAreTouched) {
  caller_.answer = resources_answer("https://acme.atlassian.net");
  auto ctx = context({tool("getAccessibleAtlassianResources")});
  AtlassianPlugin plugin(sites_);
  // Each row breaks one condition: another product or path, a cloud id that is not accepted, a key
  // that is lower-case or absent, fields that are not an object, a null link, or a summary that is
  // no object at all.
  const std::vector<json> untouched = {
      jira_summary("https://acme.atlassian.net/wiki/spaces/ENG/pages/1"),
      jira_summary("https://api.atlassian.com/ex/confluence/" + kCloud + "/rest/api/content/1"),
      jira_summary("https://api.atlassian.com/ex/jira/" + kCloud + "/rest"),  // no "/rest/"
      jira_summary("https://api.atlassian.com/ex/jira/xyz12345/rest/api/3/issue/1"),
      jira_summary(kRest, json{{"Key", "ops-7"}}),
      jira_summary(kRest, json{{"ID", "10001"}}),
      jira_summary(kRest, json::array()),
      json{{"headline", "h"}, {"url", nullptr}, {"fields", json::object()}},
      json::array({1}),
  };
  for (const auto& s : untouched) EXPECT_EQ(plugin.enrich_result(s, ctx), s) << dumps_compact(s);
  // The link and the key are checked before the lookup, so an unsuitable summary costs no tool
  // call.
  EXPECT_TRUE(caller_.calls.empty());
  // The pattern ignores letter case, and a site ending in "/" gives one slash.
  std::string upper = "HTTP://API.ATLASSIAN.COM/ex/JIRA/" + kCloud + "/REST/api/3/issue/1";
  // The field name is accepted as "key" as well as "Key", though the key's own value must be
  // upper-case.
  EXPECT_EQ(plugin.enrich_result(jira_summary(upper, json{{"key", "OPS-8"}}), ctx)["url"],
            "https://acme.atlassian.net/browse/OPS-8");
}

TEST_F(Atlassian, AFailedOrFruitlessLookupIsTriedAgainNextTime) {
  AtlassianPlugin plugin(sites_);
  auto ctx = context({tool("getAccessibleAtlassianResources")});
  // Three fruitless answers follow: a failed call, an error result whose content would otherwise
  // do, and content without a matching site. None is cached, so the call count rises to three, and
  // the fourth lookup succeeds.
  caller_.answer.ok = false;
  caller_.answer.error = "boom";
  EXPECT_EQ(plugin.enrich_result(jira_summary(), ctx)["url"], kRest);
  caller_.answer = resources_answer("https://acme.atlassian.net");
  caller_.answer.is_error = true;
  EXPECT_EQ(plugin.enrich_result(jira_summary(), ctx)["url"], kRest);
  caller_.answer = mcp::CallResult{};
  caller_.answer.ok = true;
  caller_.answer.content = {"[]", "{\"id\": 5}"};
  EXPECT_EQ(plugin.enrich_result(jira_summary(), ctx)["url"], kRest);
  EXPECT_EQ(caller_.calls.size(), 3u);
  caller_.answer = resources_answer("https://acme.atlassian.net");
  EXPECT_EQ(plugin.enrich_result(jira_summary(), ctx)["url"], "https://acme.atlassian.net/browse/OPS-7");
  EXPECT_EQ(caller_.calls.size(), 4u);
}

TEST_F(Atlassian, TheLookupToolIsChosenByNameAndOnlyThroughTheReadOnlyGate) {
  caller_.answer = resources_answer("https://acme.atlassian.net");
  struct Case {
    const char* what;
    std::vector<mcp::ToolMeta> tools;
    std::vector<std::string> calls;
  };
  // The preferred names are tried in their own order, not in that of the tool list. A preferred
  // tool declared writable ends the search: the usable second name beside it is not tried either.
  const std::vector<Case> cases = {
      {"preferred names in order",
       {tool("accessible_resources", true), tool("getAccessibleAtlassianResources")},
       {"getAccessibleAtlassianResources"}},
      {"the name fallback", {tool("createJiraIssue"), tool("listAtlassianSites")}, {"listAtlassianSites"}},
      {"a fallback that fails the gate is never called", {tool("deleteAtlassianSite")}, {}},
      {"a preferred name declared writable is never called",
       {tool("getAccessibleAtlassianResources", false), tool("accessibleResources")},
       {}},
      {"no resources tool", {tool("createJiraIssue"), tool("getJiraIssue")}, {}},
  };
  for (const auto& c : cases) {
    caller_.calls.clear();
    // A new cache for each case, because a site cached by an earlier row would make the lookup,
    // and so the recorded call, disappear.
    AtlassianPlugin plugin(std::make_shared<AtlassianSiteCache>());
    json out = plugin.enrich_result(jira_summary(), context(c.tools));
    EXPECT_EQ(caller_.calls, c.calls) << c.what;
    // The link changes exactly when a lookup was made.
    EXPECT_EQ(out["url"] != kRest, !c.calls.empty()) << c.what;
  }
  // Without a caller there is no lookup and no change.
  PluginContext bare;
  bare.tools = {tool("getAccessibleAtlassianResources")};
  EXPECT_EQ(AtlassianPlugin(sites_).enrich_result(jira_summary(), bare)["url"], kRest);
}

TEST(AtlassianPlugin, AppliesByToolNameOrServerUrl) {
  // No site is looked up in this test, so a null cache is enough.
  AtlassianPlugin plugin(nullptr);
  mcp::ServerEntry plain, vendor;
  plain.url = "https://mcp.example.com";
  vendor.url = "https://MCP.Atlassian.com/v1/sse";
  EXPECT_TRUE(plugin.applies_to(plain, "createJiraIssue"));
  EXPECT_TRUE(plugin.applies_to(plain, "getConfluencePage"));
  // A tool name must mention the product; "Issue" alone is not enough. The server address is
  // matched without regard to letter case, and then even an empty tool name will do.
  EXPECT_FALSE(plugin.applies_to(plain, "createIssue"));
  EXPECT_FALSE(plugin.applies_to(plain, ""));
  EXPECT_FALSE(plugin.applies_to(mcp::ServerEntry{}, ""));
  EXPECT_TRUE(plugin.applies_to(vendor, ""));

  PluginRegistry registry = PluginRegistry::defaults(nullptr);
  std::vector<mcp::ToolMeta> tools = {tool("a"), tool("b")};
  auto filtered = registry.filter_tools(vendor, tools);
  ASSERT_EQ(filtered.size(), 2u);
  EXPECT_EQ(filtered[1].name, "b");
}

// A plugin whose hooks pass their input through unless a function is set.
struct Scripted : Plugin {
  std::string label;
  bool throw_in_applies = false;
  std::function<json(const json&)> transform;
  std::function<std::optional<std::vector<mcp::ToolMeta>>(const std::vector<mcp::ToolMeta>&)> filter;
  int seen = 0;

  bool applies_to(const mcp::ServerEntry&, const std::string&) const override {
    if (throw_in_applies) throw std::runtime_error("cannot tell");
    return true;
  }
  json transform_arguments(const json& arguments, const PluginContext&) override {
    // Counted before the function runs, so a hook that throws is counted as well.
    ++seen;
    return transform ? transform(arguments) : arguments;
  }
  json enrich_result(const json& summary, const PluginContext&) override {
    ++seen;
    return transform ? transform(summary) : summary;
  }
  std::optional<std::vector<mcp::ToolMeta>> filter_tools(const std::vector<mcp::ToolMeta>& tools,
                                                         const mcp::ServerEntry&) override {
    ++seen;
    return filter ? filter(tools) : tools;
  }
};

TEST(PluginRegistry, EveryHookIsGuardedAndTheChainGoesOn) {
  auto blind = std::make_shared<Scripted>();
  // A plugin that throws when asked whether it applies is treated as not applying, so its hooks
  // are never reached and its count stays at zero.
  blind->throw_in_applies = true;
  blind->transform = [](const json&) { return json{{"blind", true}}; };
  auto nulls = std::make_shared<Scripted>();
  nulls->transform = [](const json&) { return json(nullptr); };
  nulls->filter = [](const std::vector<mcp::ToolMeta>&) { return std::nullopt; };
  auto text = std::make_shared<Scripted>();
  text->transform = [](const json&) { return json("text"); };
  auto thrower = std::make_shared<Scripted>();
  thrower->transform = [](const json&) -> json { throw std::runtime_error("x"); };
  thrower->filter = [](const std::vector<mcp::ToolMeta>&) -> std::optional<std::vector<mcp::ToolMeta>> {
    throw std::runtime_error("x");
  };
  auto adder = std::make_shared<Scripted>();
  // Keeps what it receives and adds one key, so the final value reveals what the failing plugins
  // before it passed on.
  adder->transform = [](const json& v) {
    json out = v;
    out["added"] = true;
    return out;
  };
  adder->filter = [](const std::vector<mcp::ToolMeta>& tools) {
    // Needs at least one tool in the list; taking one from an empty list would be undefined
    // behaviour.
    return std::vector<mcp::ToolMeta>(tools.begin(), tools.begin() + 1);
  };
  auto list = std::make_shared<Scripted>();
  list->transform = [](const json& v) { return json::array({v}); };

  PluginRegistry registry;
  for (const auto& p : {blind, nulls, text, thrower, adder}) registry.register_plugin(p);
  PluginContext ctx;
  // The null, the text and the exception are each dropped and the last good value is kept, so the
  // adder still receives {"a": 1}.
  EXPECT_EQ(registry.transform_arguments(json{{"a", 1}}, ctx), json::parse(R"({"a": 1, "added": true})"));
  EXPECT_EQ(registry.enrich_result(json{{"h", "x"}}, ctx), json::parse(R"({"h": "x", "added": true})"));
  EXPECT_EQ(blind->seen, 0);
  EXPECT_EQ(adder->seen, 2);
  // A missing list and an exception leave both tools in place; the adder then cuts the two to one.
  auto tools = registry.filter_tools(mcp::ServerEntry{}, {tool("one"), tool("two")});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "one");

  // A list is a usable value too.
  registry.register_plugin(list);
  // Registered last, so it wraps the value that the adder has already extended.
  EXPECT_EQ(registry.transform_arguments(json{{"a", 1}}, ctx), json::parse(R"([{"a": 1, "added": true}])"));
  EXPECT_EQ(registry.size(), 6u);
}

}  // namespace
}  // namespace brelvo
