// The route table of a built application, entry by entry: method, pattern, whether the token is
// checked, and the order (the first match wins, so moving a route can change which one answers).
// routes.txt holds the table as it is meant to be; a change to it is a change of the API.
#include "server/app.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brelvo::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

TEST(RoutesTable, EqualsTheRecordedTableInOrder) {
  TempDir dir;
  AppConfig config;
  config.source_path = dir / "config.json";
  config.queue_path = (dir / "data" / "queue.json").string();
  config.output_dir = (dir / "out").string();
  auto app =
      create_app(CreateOptions{.token = "t",
                               .config = config,
                               .secrets = std::make_shared<TokenStore>(dir / "mcp-tokens.json", nullptr, "tests")});

  std::vector<std::string> actual;
  for (const Route& r : app->router.routes())
    actual.push_back(r.method + " " + r.pattern + " " + (r.guarded ? "guarded" : "open"));
  const std::vector<std::string> expected = lines_of(read_text(BRELVO_ROUTES_FIXTURE));

  std::string listing;
  for (const auto& line : actual) listing += line + "\n";
  ASSERT_EQ(actual.size(), expected.size()) << "the table now:\n" << listing;
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_EQ(actual[i], expected[i]) << "entry " << i + 1;
}

}  // namespace
}  // namespace brelvo::testing
