#include "server/app.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace brelvo::testing {
namespace {

// A restart resumes with the tools of the servers still configured, without contacting any.
TEST(McpAppCache, StartupLoadsTheToolsOfConfiguredServersOnly) {
  TempDir dir;
  write_text(dir / "mcp-tools-cache.json",
             R"({"kept": [{"name": "search"}], "removed": [{"name": "gone"}], "other": "not a list"})");
  AppConfig config;
  config.source_path = dir / "config.json";
  config.queue_path = (dir / "data" / "queue.json").string();
  config.output_dir = (dir / "out").string();
  config.mcp_servers = json::parse(R"([{"id": "kept", "command": "/no/such/server"}, {"id": "other"}])");
  auto app = create_app(CreateOptions{.token = "t", .config = config});
  ASSERT_TRUE(app->state.mcp_tools);
  EXPECT_EQ(app->state.mcp_tools_path(), dir / "mcp-tools-cache.json");
  auto kept = app->state.mcp_tools->tools_of("kept");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].name, "search");
  EXPECT_FALSE(app->state.mcp_tools->tools_of("removed"));
  EXPECT_FALSE(app->state.mcp_tools->tools_of("other"));
  app->run_shutdown();
}

}  // namespace
}  // namespace brelvo::testing
