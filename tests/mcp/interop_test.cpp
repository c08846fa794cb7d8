// Against the published reference tool server (pinned in interop/package-lock.json, installed by
// scripts/install-deps.sh --tests), over both transports.
#include "mcp_test_util.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace brelvo::testing {
namespace {

using namespace std::chrono_literals;

// The path comes from a build definition, so the test finds the same installed server whatever
// directory it is started from.
const fs::path kInterop = BRELVO_MCP_INTEROP_DIR;
const fs::path kServer = kInterop / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// `name` looked up on PATH (the test helper starts programs by path).
std::string on_path(const std::string& name) {
  // An unset PATH counts as an empty one. The loop then runs once and tries `name` relative to the
  // current directory.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The `<=` lets an empty last segment have its turn. For "/a:/b" (size 5), start goes 0, 3, 6,
  // and 6 ends the loop.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    fs::path candidate = fs::path(path.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  // With no executable match the bare name comes back, not an empty string.
  return name;
}

// A failed ASSERT here returns from this helper alone; the calling test goes on to its next
// statement.
void expect_reference_tools(const mcp::DiscoveryResult& found) {
  ASSERT_TRUE(found.ok) << found.error;
  std::map<std::string, mcp::ToolMeta> by_name;
  for (const auto& t : found.tools) by_name[t.name] = t;
  // This must hold before the lookups below, because operator[] would quietly insert an empty tool
  // for a missing name.
  ASSERT_TRUE(by_name.count("echo") && by_name.count("toggle-simulated-logging"));
  EXPECT_EQ(by_name["echo"].read_only, std::optional<bool>(true));
  EXPECT_EQ(by_name["toggle-simulated-logging"].read_only, std::optional<bool>(false));
  EXPECT_TRUE(by_name["echo"].input_schema.is_object());
}

// One tool with arguments and one without. Each call_tool is an exchange of its own, which the
// session count of the HTTP test relies on.
void expect_reference_calls(const mcp::ServerEntry& entry) {
  auto echo = mcp::call_tool(entry, "echo", json{{"message", "hello there"}});
  ASSERT_TRUE(echo.ok) << echo.error;
  EXPECT_EQ(echo.content, std::vector<std::string>{"Echo: hello there"});
  EXPECT_FALSE(echo.is_error);
  auto image = mcp::call_tool(entry, "get-tiny-image");
  ASSERT_TRUE(image.ok) << image.error;
  // The marker may stand at any position, so other parts around the image do not matter.
  EXPECT_NE(std::find(image.content.begin(), image.content.end(), "[image content]"), image.content.end());
}

TEST(McpInterop, ReferenceServerOverStdio) {
  ASSERT_TRUE(fs::exists(kServer)) << "reference server missing: run scripts/install-deps.sh --tests";
  // Two keys are put into this process's environment before the server starts; get-env below
  // reports what the child really received.
  ScopedEnv env({{"OPENAI_API_KEY", "sk-interop-openai"}, {"ANTHROPIC_API_KEY", "sk-interop-anthropic"}});
  mcp::ServerEntry entry;
  entry.id = "everything";
  entry.command = "node";
  entry.args = {kServer.string(), "stdio"};
  expect_reference_tools(mcp::discover_tools(entry));
  expect_reference_calls(entry);

  auto shown = mcp::call_tool(entry, "get-env");
  ASSERT_TRUE(shown.ok) << shown.error;
  ASSERT_FALSE(shown.content.empty());
  // Finding PATH proves that the text is an environment listing. Without it, the two absence
  // checks below would also pass on unrelated text.
  EXPECT_NE(shown.content[0].find("PATH"), std::string::npos);
  EXPECT_EQ(shown.content[0].find("sk-interop"), std::string::npos);
  EXPECT_EQ(shown.content[0].find("API_KEY"), std::string::npos);
}

TEST(McpInterop, ReferenceServerOverStreamableHttp) {
  ASSERT_TRUE(fs::exists(kServer)) << "reference server missing: run scripts/install-deps.sh --tests";
  TempDir dir;
  fs::path port_file = dir / "port";
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The number comes
  // back through port_file, which has to exist before the URL can be built.
  ChildProcess node(
      {.argv = {on_path("node"), "--require", (kInterop / "loopback.cjs").string(), kServer.string(), "streamableHttp"},
       .env = {{"PORT", "0"}, {"BRELVO_PORT_FILE", port_file.string()}},
       .log_dir = dir.path()});
  ASSERT_TRUE(wait_until([&] { return fs::exists(port_file); }, 60s)) << node.stderr_text();
  mcp::ServerEntry entry;
  entry.id = "everything-http";
  entry.transport = "http";
  entry.url = "http://127.0.0.1:" + read_text(port_file) + "/mcp";
  expect_reference_tools(mcp::discover_tools(entry));
  expect_reference_calls(entry);

  auto terminations = [&] {
    std::string out = node.stdout_text();
    size_t n = 0;
    for (size_t at = out.find("session termination request"); at != std::string::npos;
         at = out.find("session termination request", at + 1))
      ++n;
    return n;
  };
  // Three sessions were opened: one by discover_tools and two by the calls in
  // expect_reference_calls. The server must log an end for each; its output arrives with a delay,
  // hence the polling.
  EXPECT_TRUE(wait_until([&] { return terminations() == 3; }, 30s)) << node.stdout_text();
  node.signal(SIGTERM);
  node.wait(30s);
}

}  // namespace
}  // namespace brelvo::testing
