/*
 * Checks the stored tool lists of servers, both as a JSON file and as a cache in memory that
 * several threads use. Loading is tested against damaged and partly valid files, saving against
 * blocked paths and leftover temporaries. Lookups take the list of configured servers as an
 * argument, so its order and enabled flags decide what is visible. The last test joins the parts:
 * threads set, save and look up at once, and the file must end up with the newest list of every
 * server.
 */
#include "mcp_client/tools_cache.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace brelvo::testing {
namespace {

mcp::ToolMeta tool(std::string name, std::optional<bool> read_only = std::nullopt) {
  return mcp::ToolMeta{std::move(name), "", json(), read_only};
}

// No command or url is set; the lookups here need no more than the id and the enabled flag.
mcp::ServerEntry server(std::string id, bool enabled = true) {
  mcp::ServerEntry e;
  e.id = std::move(id);
  e.enabled = enabled;
  return e;
}

// An unknown server gives an empty list, the same as a server without tools, so tests that care
// about the difference ask count().
std::vector<std::string> names_of(const mcp::ToolsMap& map, const std::string& id) {
  std::vector<std::string> out;
  if (map.count(id))
    for (const auto& t : map.at(id)) out.push_back(t.name);
  return out;
}

TEST(McpToolsCache, LoadKeepsOnlyWellFormedEntriesOfKnownServers) {
  TempDir dir;
  auto path = dir / "mcp-tools-cache.json";
  struct Case {
    std::string text;
    size_t entries;
  };
  for (const Case& c : std::vector<Case>{{"[1, 2]", 0}, {"not json", 0}, {"\"text\"", 0}, {"{}", 0}}) {
    write_text(path, c.text);
    // nullopt means no filter by server id. Unreadable content gives an empty map, not an
    // exception, and so does a missing file below.
    EXPECT_EQ(mcp::load_tools_map(path, std::nullopt).size(), c.entries) << c.text;
  }
  EXPECT_TRUE(mcp::load_tools_map(dir / "missing.json", std::nullopt).empty());

  write_text(path, R"({
    "a": [{"name": "one", "read_only": true, "input_schema": {"b": 1, "a": 2}}, {"description": "no name"},
          {"name": ""}, "text", {"name": "two", "read_only": "yes"}],
    "b": {"name": "not a list"},
    "c": [],
    "d": [{"name": "four"}]
  })");
  auto all = mcp::load_tools_map(path, std::nullopt);
  // The lists a, c and d remain. An empty list is a valid entry, while b is dropped because its
  // value is no list.
  EXPECT_EQ(all.size(), 3u);
  // Three of the five elements of "a" fall away: one without a name, one with an empty name, and a
  // plain string.
  EXPECT_EQ(names_of(all, "a"), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(all.count("b"));
  EXPECT_EQ(all.at("a")[0].read_only, std::optional<bool>(true));
  // The string "yes" is no boolean, so the hint is treated as not given; the tool stays.
  EXPECT_EQ(all.at("a")[1].read_only, std::nullopt);
  EXPECT_EQ(dumps_compact(all.at("a")[0].input_schema), R"({"b": 1, "a": 2})");

  // With a set of known ids, d is filtered out. An id missing from the file, like zz, does not
  // create an entry, so the size is 2 and not 3.
  auto known = mcp::load_tools_map(path, std::set<std::string>{"a", "c", "zz"});
  EXPECT_EQ(known.size(), 2u);
  EXPECT_TRUE(known.count("a") && known.count("c"));
}

TEST(McpToolsCache, SaveRoundTripsAndFailsWithoutLeavingTemporaries) {
  TempDir dir;
  mcp::ToolsMap map;
  map["a"] = {mcp::ToolMeta{"r\u00e9sum\u00e9", "Caf\u00e9", json::parse(R"({"z": 1, "a": 2})"), false}, tool("x")};
  auto nested = dir / "new" / "folder" / "mcp-tools-cache.json";
  // Neither "new" nor "folder" exists yet; saving creates both.
  ASSERT_TRUE(mcp::save_tools_map(nested, map));
  std::string text = read_text(nested);
  EXPECT_NE(text.find("\"r\\u00e9sum\\u00e9\""), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"a\": [\n"), std::string::npos) << text;
  auto back = mcp::load_tools_map(nested, std::nullopt);
  ASSERT_EQ(back.at("a").size(), 2u);
  EXPECT_EQ(back.at("a")[0].to_json(), map["a"][0].to_json());
  EXPECT_EQ(back.at("a")[1].to_json(), map["a"][1].to_json());

  // A folder where the file should be: the rename fails after the temporary was written.
  auto blocked = dir / "blocked";
  fs::create_directories(blocked / "mcp-tools-cache.json");
  EXPECT_FALSE(mcp::save_tools_map(blocked / "mcp-tools-cache.json", map));
  // The one entry left is the blocking folder itself, so the temporary was removed after the
  // failed rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(blocked), fs::directory_iterator()), 1);
  // A file where the folder should be.
  write_text(dir / "plain", "x");
  EXPECT_FALSE(mcp::save_tools_map(dir / "plain" / "mcp-tools-cache.json", map));
}

TEST(McpToolsCache, LookupsFollowServerOrderIgnoringCaseAndDisabledServers) {
  mcp::ToolsMap map;
  map["a"] = {tool("Search", true), tool(""), tool("create")};
  map["b"] = {tool("SEARCH", false), tool("archive")};
  map["off"] = {tool("secret")};
  mcp::ToolsCache cache(map);
  std::vector<mcp::ServerEntry> servers = {server("a"), server("unknown"), server("b"), server("off", false)};

  // Both servers have a "search" in different letter case. The first in server order wins with its
  // own spelling and hint, and the second is hidden. The nameless tool, the unknown server and the
  // disabled one add nothing.
  EXPECT_EQ(cache.available_tool_names(servers), (std::vector<std::string>{"Search", "create", "archive"}));
  auto tools = cache.available_tools(servers);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].read_only, std::optional<bool>(true));
  for (const char* name : {"search", "SEARCH", "sEaRcH"}) {
    auto found = cache.find_tool(servers, name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->first.id, "a");
    EXPECT_EQ(found->second.name, "Search");
  }
  EXPECT_EQ(cache.find_tool(servers, "archive")->first.id, "b");
  // Server "a" does hold a tool with an empty name, and it must not be found by an empty query.
  EXPECT_FALSE(cache.find_tool(servers, ""));
  EXPECT_FALSE(cache.find_tool(servers, "secret"));
  EXPECT_FALSE(cache.find_tool(servers, "missing"));

  // Order of the entries decides, not the order of the map.
  std::vector<mcp::ServerEntry> reversed = {server("b"), server("a")};
  EXPECT_EQ(cache.find_tool(reversed, "search")->first.id, "b");

  cache.retain_only({"b"});
  // With "a" gone, the SEARCH of "b" that it had hidden becomes visible.
  EXPECT_EQ(cache.available_tool_names(servers), (std::vector<std::string>{"SEARCH", "archive"}));
}

TEST(McpToolsCache, SavesRacingLookupsLoseNothing) {
  TempDir dir;
  auto path = dir / "mcp-tools-cache.json";
  mcp::ToolsCache cache;
  std::vector<mcp::ServerEntry> servers;
  for (int i = 0; i < 8; ++i) servers.push_back(server("s" + std::to_string(i)));
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop variable changes while the threads run. Each
    // thread writes its own server id, but all share the cache and the file.
    threads.emplace_back([&, i] {
      std::string id = "s" + std::to_string(i);
      for (int round = 1; round <= kRounds; ++round) {
        std::vector<mcp::ToolMeta> tools;
        // The lists grow and shrink between 1 and 5 tools: round 4 gives 5, round 25 gives 1. The
        // tool ending in "-0" exists in every round.
        for (int k = 0; k < round % 5 + 1; ++k)
          tools.push_back(tool(id + "-r" + std::to_string(round) + "-" + std::to_string(k)));
        cache.set_tools(id, tools);
        if (!cache.save(path)) failed = true;
        // No other thread sets this id, so the list just stored must be visible at once.
        auto found = cache.find_tool(servers, id + "-r" + std::to_string(round) + "-0");
        if (!found || found->first.id != id) failed = true;
        // The result is not needed; the call adds a reader that walks the lists of the other
        // threads while they change.
        cache.available_tool_names(servers);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  auto saved = mcp::load_tools_map(path, std::nullopt);
  ASSERT_EQ(saved.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    std::string id = "s" + std::to_string(i);
    auto names = names_of(saved, id);
    ASSERT_FALSE(names.empty());
    // Every thread saves after its last change, so the final file must hold round 25 for each
    // server. A save that took its snapshot early and renamed late would bring back an older
    // round.
    EXPECT_EQ(names[0], id + "-r" + std::to_string(kRounds) + "-0") << "an older snapshot overwrote a newer one";
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // After 200 saves to one path no temporary file may remain beside the cache.
  EXPECT_EQ(left, std::vector<std::string>{"mcp-tools-cache.json"});
}

}  // namespace
}  // namespace brelvo::testing
