/*
 * Tests how field option decisions are loaded, saved, pruned and shared between threads. The first
 * tests call the free functions on JSON values and files in a temporary folder; the last drives
 * one FieldOptionDecisions object from several threads and then compares its memory with its file.
 * Directory listings serve as a check that saving leaves no temporary files behind.
 */
#include "llm/field_option_decisions.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace brelvo {
namespace {

using testing::TempDir;

// Sorted because a directory is listed in no particular order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Without the second argument the tool carries no read-only hint at all, which differs from a hint
// of false.
mcp::ToolMeta hinted_tool(const std::string& name, std::optional<bool> read_only = std::nullopt) {
  mcp::ToolMeta t;
  t.name = name;
  t.read_only = read_only;
  return t;
}

TEST(FieldOptionDecisions, LoadKeepsOnlyUsableEntries) {
  TempDir dir;
  const fs::path path = dir / FIELD_OPTIONS_DECISIONS_FILE;
  EXPECT_EQ(load_field_option_decisions(path), json::object()) << "missing file";
  // In turn: broken JSON, an array, a bare string, and a text cut inside a two-byte UTF-8
  // character. Each must load as an empty object and not throw.
  for (const std::string& text : {std::string("{not json"), std::string("[1, 2]"), std::string("\"x\""),
                                  std::string("{\"s|t|f\": {\"tool\": \"caf\xC3\"}}")}) {
    testing::write_text(path, text);
    EXPECT_EQ(load_field_option_decisions(path), json::object()) << text;
  }
  // An empty tool name (b), null arguments (c), an entry that is no object (e) and a tool that is
  // no string (f) are dropped. Missing arguments (d) and a null query_param (g) are accepted.
  testing::write_text(path, R"({
    "s|t|a": {"tool": "listProjects", "arguments": {}, "query_param": "query", "manual": true},
    "s|t|b": {"tool": ""},
    "s|t|c": {"tool": "listUsers", "arguments": null},
    "s|t|d": {"tool": "listUsers"},
    "s|t|e": "listUsers",
    "s|t|f": {"tool": 5},
    "s|t|g|with|bars": {"tool": "getSites", "arguments": {"limit": 5}, "query_param": null}})");
  json loaded = load_field_option_decisions(path);
  std::vector<std::string> keys;
  for (const auto& [k, v] : loaded.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"s|t|a", "s|t|d", "s|t|g|with|bars"}));
  EXPECT_EQ(loaded["s|t|a"]["manual"], true);

  // Saved and read back unchanged, bars in the field name included.
  ASSERT_TRUE(save_field_option_decisions(path, loaded));
  EXPECT_EQ(load_field_option_decisions(path), loaded);
  // Pins the indented layout of the file, with two blanks before each key.
  EXPECT_NE(testing::read_text(path).find("\n  \"s|t|g|with|bars\": {\n"), std::string::npos);
}

TEST(FieldOptionDecisions, SaveIsOwnerOnlyCreatesItsFolderAndFailsWhole) {
  TempDir dir;
  const fs::path path = dir / "deep" / "er" / FIELD_OPTIONS_DECISIONS_FILE;
  json decisions = {{"s|t|f", {{"tool", "listThings"}, {"arguments", json::object()}, {"query_param", nullptr}}}};
  ASSERT_TRUE(save_field_option_decisions(path, decisions));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string before = testing::read_text(path);

  // A write that the system refuses (the file-size limit stands in for a full or read-only disk,
  // which permissions cannot simulate for every user): false, the old file whole, no temporary.
  json bigger = decisions;
  // The long name takes the text well past the 64-byte limit set below, so the write is sure to
  // fail.
  bigger["s|t|g"] = {{"tool", std::string(4096, 'x')}};
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. Once ignored, the write
  // returns an error that the code under test can handle.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit drops; the hard one stays, so an ordinary user can raise it again. The
  // limit holds for the whole process, which is why it is restored before the results are checked.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool saved = save_field_option_decisions(path, bigger);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(saved);
  EXPECT_EQ(testing::read_text(path), before);
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{FIELD_OPTIONS_DECISIONS_FILE});

  // A file where the folder should be.
  testing::write_text(dir / "plain", "x");
  EXPECT_FALSE(save_field_option_decisions(dir / "plain" / FIELD_OPTIONS_DECISIONS_FILE, decisions));
}

TEST(FieldOptionDecisions, PruningByPresenceLetterCaseAndTheGate) {
  json decisions = json::parse(R"({
    "jira|createIssue|projectKey": {"tool": "listProjects", "arguments": {}, "manual": true},
    "jira|createIssue|cloudId": {"tool": "getAccessibleResources", "arguments": {}},
    "jira|createIssue|assignee": {"tool": "lookupUser", "arguments": {}},
    "jira|createIssue|labels": {"tool": "listLabels", "arguments": {}},
    "jira|createIssue|a|b": {"tool": "LISTPROJECTS", "arguments": {}},
    "gone|createIssue|x": {"tool": "listProjects", "arguments": {}},
    "jira": {"tool": "listProjects"},
    "jira|createIssue|weird": {"arguments": {}}})");
  mcp::ToolsMap tools;
  // The same name is listed twice on purpose, first as writable and then as read-only, to show
  // that the later match does not rescue the entry.
  tools["jira"] = {hinted_tool("ListProjects", true), hinted_tool("getAccessibleResources", false),
                   hinted_tool("lookupUser", false), hinted_tool("lookupUser", true)};
  prune_field_option_decisions(decisions, tools);
  std::vector<std::string> kept;
  for (const auto& [k, v] : decisions.items()) kept.push_back(k);
  // cloudId: now declared writable; assignee: the first listed match fails the gate; labels: gone;
  // another server: not cached.
  EXPECT_EQ(kept, (std::vector<std::string>{"jira|createIssue|projectKey", "jira|createIssue|a|b", "jira"}));
  EXPECT_EQ(decisions["jira|createIssue|projectKey"]["manual"], true);
}

TEST(FieldOptionDecisions, ConcurrentChangesAndSavesLoseNothing) {
  TempDir dir;
  const fs::path path = dir / FIELD_OPTIONS_DECISIONS_FILE;
  FieldOptionDecisions store(path);
  mcp::ToolsMap tools;
  // Names the tool that the entries use, so the pruning in the threads has nothing to drop and a
  // missing key means a lost update.
  tools["s"] = {hinted_tool("listThings")};
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string key = field_option_key("s", "tool", "f" + std::to_string(t) + "-" + std::to_string(i));
        store.put(key, json{{"tool", "listThings"}, {"arguments", json::object()}});
        // The last call in each thread comes at i = 20, so the final put of the run has no prune
        // after it. The file can hold all 8 * 25 = 200 keys only if put itself saves.
        if (i % 5 == 0) store.prune_and_save(tools);
        if (i % 7 == 0) store.remove(field_option_key("s", "tool", "never-there"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.snapshot().size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(load_field_option_decisions(path).size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{FIELD_OPTIONS_DECISIONS_FILE});

  // A fresh store reads the file; removing a key saves.
  FieldOptionDecisions again(path);
  EXPECT_TRUE(again.get(field_option_key("s", "tool", "f3-4")).has_value());
  EXPECT_TRUE(again.remove(field_option_key("s", "tool", "f3-4")));
  // A second removal finds nothing and says so, and the file stays at 199 entries.
  EXPECT_FALSE(again.remove(field_option_key("s", "tool", "f3-4")));
  EXPECT_EQ(load_field_option_decisions(path).size(), static_cast<std::size_t>(kThreads * kEach - 1));
}

}  // namespace
}  // namespace brelvo
