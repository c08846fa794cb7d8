/*
 * Drives the tool client against a scripted fake server that runs as a real child process and
 * talks over its standard input and output. A test writes a script, runs discover_tools or
 * call_tool, and then checks two sides: the result the client returned and the event log the fake
 * left in the test's folder. The log also carries process ids, which the tests use to show that
 * the server, and any process it started, is gone afterwards. A folder holds one script and one
 * log, so an entry has to be used before the next one is built in the same folder.
 */
#include "mcp_test_util.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <csignal>

namespace brelvo::testing {
namespace {

using namespace std::chrono_literals;

// The four tools cover the states of the read-only hint: no annotations, annotations without the
// hint, false, and true. The first has its schema keys out of alphabetical order, and the last has
// a schema that is no object.
json tool_list() {
  return json::parse(R"([
    {"name": "plain", "inputSchema": {"type": "object", "properties": {"z": {"type": "string"}, "a": {"type": "number"}}}},
    {"name": "annotated", "description": "has annotations", "annotations": {"title": "A"}},
    {"name": "writer", "description": "writes", "annotations": {"readOnlyHint": false}},
    {"name": "reader", "description": "reads", "annotations": {"readOnlyHint": true}, "inputSchema": "not an object"}
  ])");
}

TEST(McpStdio, BadEntriesFailEarlyAndStartNothing) {
  TempDir dir;
  mcp::ServerEntry fake = fake_stdio_entry(dir, json::object());
  struct Case {
    mcp::ServerEntry entry;
    std::string error;
  };
  // Copies of a working entry with one thing spoiled in each, so an error can come from that
  // change alone. They share the fake's script and therefore its log path.
  mcp::ServerEntry no_command = fake, no_url = fake, unknown = fake, missing = fake;
  no_command.command.reset();
  no_url.transport = "http";
  unknown.transport = "Carrier-Pigeon";
  // This entry is well formed and fails when the program is started, so its message is the
  // system's and is checked apart from the table.
  missing.command = (dir / "no-such-program").string();
  std::vector<Case> cases = {
      {no_command, "stdio server needs a command"},
      {no_url, "http server needs a url"},
      {unknown, "unknown transport 'Carrier-Pigeon'"},
  };
  for (const auto& c : cases) {
    auto found = mcp::discover_tools(c.entry);
    EXPECT_FALSE(found.ok);
    EXPECT_EQ(found.error, c.error);
    EXPECT_FALSE(found.needs_auth);
    // A failed discovery still serializes "tools" as an empty array.
    EXPECT_EQ(found.to_json()["tools"], json::array());
    auto called = mcp::call_tool(c.entry, "plain");
    EXPECT_FALSE(called.ok);
    EXPECT_EQ(called.error, c.error);
  }
  auto found = mcp::discover_tools(missing);
  EXPECT_FALSE(found.ok);
  EXPECT_NE(found.error.find("No such file or directory"), std::string::npos) << found.error;
  // A fake that had started would have created this log.
  EXPECT_FALSE(fs::exists(dir / "log.jsonl")) << "a refused entry started the server";
}

// The whole exchange with a chatty server: a banner on its output, a megabyte on standard error,
// requests and notifications of its own before it answers; then it is gone.
TEST(McpStdio, DiscoversToolsThroughNoiseAndLeavesNothingRunning) {
  TempDir dir;
  // A megabyte on standard error is far more than a pipe holds by default on Linux (64 KiB). If
  // the client did not drain it while waiting, the fake would block in its write and never answer.
  auto entry = fake_stdio_entry(dir, {{"tools", tool_list()},
                                      {"banner", "fake server ready (not JSON)"},
                                      {"stderr_bytes", 1 << 20},
                                      {"requests_first", {"ping", "roots/list"}},
                                      {"notify_first", "notifications/message"}});
  // Upper case on purpose: the transport name is matched in any letter case.
  entry.transport = "STDIO";
  auto result = mcp::discover_tools(entry);
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.tools.size(), 4u);
  EXPECT_EQ(result.tools[0].name, "plain");
  EXPECT_EQ(result.tools[0].description, "");
  // The schema keeps the server's key order (it goes into prompts as it stands).
  EXPECT_EQ(dumps_compact(result.tools[0].input_schema),
            R"({"type": "object", "properties": {"z": {"type": "string"}, "a": {"type": "number"}}})");
  // Without a hint the value stays empty, which is different from false: the server has not said
  // whether the tool writes.
  EXPECT_EQ(result.tools[0].read_only, std::nullopt);
  EXPECT_EQ(result.tools[1].read_only, std::nullopt);
  EXPECT_EQ(result.tools[2].read_only, std::optional<bool>(false));
  EXPECT_EQ(result.tools[3].read_only, std::optional<bool>(true));
  // A schema that is no object is dropped, but the tool itself is kept.
  EXPECT_TRUE(result.tools[3].input_schema.is_null());
  EXPECT_EQ(result.to_json()["tools"][1]["read_only"], json());

  auto messages = fake_messages(dir);
  // The client sends initialize, one answer for each of the two server requests, the initialized
  // notification and tools/list. The fake's notification gets no answer, so a sixth message would
  // be a mistake in the protocol.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0]["method"], "initialize");
  EXPECT_EQ(messages[0]["params"]["protocolVersion"], "2025-06-18");
  // The server's ids are strings and go back as they came. A ping gets an empty result; roots/list
  // is refused with -32601, the JSON-RPC code for an unknown method, so the server is not left
  // waiting.
  EXPECT_EQ(messages[1], json::parse(R"({"jsonrpc": "2.0", "id": "srv-1", "result": {}})"));
  EXPECT_EQ(messages[2]["id"], "srv-2");
  EXPECT_EQ(messages[2]["error"]["code"], -32601);
  EXPECT_EQ(messages[3]["method"], "notifications/initialized");
  EXPECT_EQ(messages[4]["method"], "tools/list");
  // The first page is requested without a cursor, not with an empty or null one.
  EXPECT_FALSE(messages[4]["params"].contains("cursor"));

  auto log = fake_log(dir);
  // The client ends the exchange by closing the server's input, and the fake sees it.
  EXPECT_EQ(log.back()["event"], "stdin_closed");
  pid_t pid = log.front()["pid"];
  // A separate group lets one signal reach the server together with the processes it starts.
  EXPECT_EQ(log.front()["pgid"], log.front()["pid"]) << "the server runs in a process group of its own";
  EXPECT_FALSE(process_running(pid));
}

TEST(McpStdio, CallResultsBecomeRecords) {
  TempDir dir;
  json results = json::parse(R"({
    "mixed": {"content": [{"type": "text", "text": "first"}, {"type": "image", "data": "AA==", "mimeType": "image/png"},
                          {"data": "x"}],
              "structuredContent": {"total": 3}},
    "listed": {"content": [], "structuredContent": [1, 2]},
    "failing": {"content": [{"type": "text", "text": "issue PROJ-401 not found"}], "isError": true}
  })");
  json errors = json::parse(R"({"broken": {"code": -32000, "message": "Unauthorized: issue PROJ-401 is locked"}})");
  auto entry = fake_stdio_entry(dir, {{"results", results}, {"errors", errors}});

  auto mixed = mcp::call_tool(entry, "mixed", json{{"q", "x"}});
  ASSERT_TRUE(mixed.ok) << mixed.error;
  // Parts keep their order, and whatever is no text leaves a marker. The third part has no type at
  // all and still counts as non-text.
  EXPECT_EQ(mixed.content, (std::vector<std::string>{"first", "[image content]", "[non-text content]"}));
  EXPECT_EQ(mixed.structured, json({{"total", 3}}));
  EXPECT_FALSE(mixed.is_error);
  // Index 2 is the call itself, after initialize and the initialized notification.
  EXPECT_EQ(fake_messages(dir)[2]["params"], json::parse(R"({"name": "mixed", "arguments": {"q": "x"}})"));

  auto listed = mcp::call_tool(entry, "listed");
  ASSERT_TRUE(listed.ok);
  // Structured content is taken over when it is an object; the array [1, 2] is dropped to null and
  // the call still succeeds.
  EXPECT_TRUE(listed.structured.is_null());
  EXPECT_EQ(listed.to_json(), json::parse(R"({"ok": true, "content": [], "structured": null, "is_error": false})"));

  auto failing = mcp::call_tool(entry, "failing");
  // ok says that the exchange worked, is_error that the tool reported a failure of its own.
  // Compare "broken" below, where the server answers with a protocol error and ok is false.
  ASSERT_TRUE(failing.ok);
  EXPECT_TRUE(failing.is_error);

  // A server's words are no sign-in problem, whatever they say.
  auto broken = mcp::call_tool(entry, "broken");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.error, "Unauthorized: issue PROJ-401 is locked");
  EXPECT_FALSE(broken.needs_auth);
}

// The fake ignores both the closing of its input and SIGTERM, so nothing short of SIGKILL ends it.
// The grandchild is not known to the client by pid; it goes because the kill is aimed at the
// group.
TEST(McpStdio, SilentServerTimesOutAndItsWholeGroupIsGone) {
  TempDir dir;
  auto entry = fake_stdio_entry(
      dir, {{"hang", "initialize"}, {"ignore_stdin_close", true}, {"ignore_sigterm", true}, {"grandchild", true}});
  auto result = mcp::discover_tools(entry, 1s);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "server did not respond within 1s");
  EXPECT_FALSE(result.needs_auth);
  auto log = fake_log(dir);
  // Guards log[1] below: the first event is the server's start, the second the grandchild's.
  ASSERT_GE(log.size(), 2u);
  // No waiting here: the client has already reaped its direct child when it returns.
  EXPECT_FALSE(process_running(log[0]["pid"].get<pid_t>()));
  EXPECT_EQ(log[1]["event"], "grandchild");
  // It was killed before we returned; the kernel may still be finishing it off.
  pid_t grandchild = log[1]["pid"];
  EXPECT_TRUE(wait_until([&] { return !process_running(grandchild); }, 30s));
}

// The backend blocks its stop signals; a child that inherited the mask would never hear SIGTERM.
TEST(McpStdio, ServerDeafToItsInputIsStoppedBySigtermEvenWhenWeBlockIt) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // The mask belongs to this thread, and a child inherits it through fork and exec unless it is
  // reset in between.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  TempDir dir;
  auto entry = fake_stdio_entry(dir, {{"hang", "tools/list"}, {"ignore_stdin_close", true}, {"log_sigterm", true}});
  auto result = mcp::discover_tools(entry, 1s);
  // Restored right after the call, so the checks and later tests do not run with SIGTERM blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(result.error, "server did not respond within 1s");
  auto log = fake_log(dir);
  // The handler's own event is the proof that the signal arrived; a server killed outright could
  // not have logged it.
  EXPECT_EQ(log.back()["event"], "sigterm");
  EXPECT_FALSE(process_running(log.front()["pid"].get<pid_t>()));
}

// The grandchild keeps the inherited pipe ends open, so the client sees no end of file when the
// server dies. It has to notice the exit itself.
TEST(McpStdio, CrashTellsItsLastWordsEvenWhenAGrandchildHoldsThePipes) {
  TempDir dir;
  auto entry = fake_stdio_entry(
      dir, {{"crash_on", "tools/list"}, {"crash_line", "fatal: database locked"}, {"grandchild", true}});
  // The long time-out shows that the crash, not the deadline, ended the wait.
  auto result = mcp::discover_tools(entry, 600s);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "server closed the connection: fatal: database locked");
  pid_t grandchild = fake_log(dir)[1]["pid"];
  EXPECT_TRUE(wait_until([&] { return !process_running(grandchild); }, 30s));
}

TEST(McpStdio, RefusesUnknownVersionsAndDeepReplies) {
  TempDir dir;
  auto old = mcp::discover_tools(fake_stdio_entry(dir, {{"protocol_version", "2023-01-01"}}));
  EXPECT_FALSE(old.ok);
  EXPECT_EQ(old.error, "server speaks protocol version '2023-01-01', which this client does not support");
  // The client offers 2025-06-18 but also accepts these answers, two older and one newer.
  for (const char* version : {"2024-11-05", "2025-03-26", "2025-11-25"})
    EXPECT_TRUE(mcp::discover_tools(fake_stdio_entry(dir, {{"protocol_version", version}})).ok) << version;

  // A depth of 200 lies under the limit of 256 and passes. 200000 has to end in an ordinary error,
  // not in an exhausted stack.
  auto shallow = mcp::discover_tools(fake_stdio_entry(dir, {{"deep", 200}}));
  EXPECT_TRUE(shallow.ok) << shallow.error;
  auto deep = mcp::discover_tools(fake_stdio_entry(dir, {{"deep", 200000}}));
  EXPECT_FALSE(deep.ok);
  EXPECT_EQ(deep.error, "server sent a reply nested deeper than 256 levels");
}

// Inheritance goes by name: PATH and LC_TIME pass, while XDG_API_KEY is held back although it
// begins like a harmless folder variable.
TEST(McpStdio, ChildSeesNoSecretsButTheEntrysEnvironment) {
  ScopedEnv env({{"OPENAI_API_KEY", "sk-backend-openai"},
                 {"ANTHROPIC_API_KEY", "sk-backend-anthropic"},
                 {"MY_PROVIDER_KEY", "sk-named-by-api-key-env"},
                 {"LC_TIME", "C"},
                 {"XDG_API_KEY", "sk-hidden-as-a-folder"}});
  TempDir dir;
  auto entry = fake_stdio_entry(dir, json::object());
  // ANTHROPIC_API_KEY is set in both places. What the entry names is passed on, so the child must
  // see sk-entry and not the backend's value.
  entry.env = {{"ANTHROPIC_API_KEY", "sk-entry"}, {"TOOL_MODE", "test"}};
  ASSERT_TRUE(mcp::discover_tools(entry).ok);
  json child = fake_log(dir).front()["env"];
  EXPECT_FALSE(child.contains("OPENAI_API_KEY"));
  EXPECT_FALSE(child.contains("MY_PROVIDER_KEY"));
  EXPECT_FALSE(child.contains("XDG_API_KEY"));
  EXPECT_EQ(child.value("ANTHROPIC_API_KEY", ""), "sk-entry");
  EXPECT_EQ(child.value("TOOL_MODE", ""), "test");
  EXPECT_EQ(child.value("LC_TIME", ""), "C");
  EXPECT_EQ(child.value("PATH", ""), std::getenv("PATH"));
}

}  // namespace
}  // namespace brelvo::testing
