/*
 * Checks the rules for talking to the engine: percentages, model names, limits, splitting a byte
 * stream into lines, and following a model download. The plain rules run on tables of cases. The
 * download tests script the replies of a fake local engine, then compare the reported progress and
 * the final outcome.
 */
#include "engine/engine_api.h"
#include "fakes/fake_engine_api.h"

#include <gtest/gtest.h>

namespace brelvo::engine {
namespace {

TEST(EngineRules, PercentRoundsHalvesToEven) {
  struct Case {
    std::optional<std::uint64_t> received, total;
    std::optional<int> percent;
  };
  // 1/8 is 12.5 and goes down to 12, while 3/8 is 37.5 and goes up to 38. Nothing received yet, or
  // a total that is zero or unknown, gives no percentage.
  const std::vector<Case> cases = {
      {1, 8, 12},           {3, 8, 38},           {5, 8, 62},
      {7, 8, 88},           {8, 8, 100},          {1, 3, 33},
      {0, 8, std::nullopt}, {5, 0, std::nullopt}, {5, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_of(c.received, c.total), c.percent) << c.received.value_or(0);
}

TEST(EngineRules, AnExplicitTagMatchesOnlyItself) {
  const std::vector<std::string> listed = {"llama3.2:3b", "qwen2.5:latest"};
  struct Case {
    std::string model;
    bool present;
  };
  // A name without a tag stands for ":latest", so "qwen2.5" is found but "llama3.2" is not, as
  // only its 3b tag is listed. A mere prefix such as "qwen" doesn't match.
  const std::vector<Case> cases = {
      {"llama3.2:3b", true},    {"llama3.2:1b", false}, {"llama3.2", false}, {"qwen2.5", true},
      {"qwen2.5:latest", true}, {"qwen2.5:7b", false},  {"", false},         {"qwen", false},
  };
  for (const auto& c : cases) EXPECT_EQ(model_present(listed, c.model), c.present) << c.model;
}

TEST(EngineRules, SearchLimitAndRecommendation) {
  EXPECT_EQ(search_limit(std::nullopt), 20);
  // Zero counts as not given and takes the default of 20, whereas a negative number is raised to
  // 1.
  EXPECT_EQ(search_limit(0), 20);
  EXPECT_EQ(search_limit(500), 50);
  EXPECT_EQ(search_limit(-3), 1);
  EXPECT_EQ(search_limit(7), 7);
  constexpr std::uint64_t GIB = 1024ull * 1024 * 1024;
  EXPECT_EQ(recommend_model(12 * GIB).recommended, "llama3.2:3b");
  EXPECT_EQ(recommend_model(32 * GIB).recommended, "llama3.2:3b");
  // One byte under 8 GiB is enough to get the smaller model, as does an unknown memory size.
  EXPECT_EQ(recommend_model(8 * GIB - 1).recommended, "llama3.2:1b");
  const Recommendation unknown = recommend_model(std::nullopt);
  EXPECT_EQ(unknown.recommended, "llama3.2:1b");
  EXPECT_EQ(unknown.ram_bytes, std::nullopt);
  EXPECT_EQ(unknown.options, (std::vector<std::string>{"llama3.2:1b", "llama3.2:3b", "llama3.1:8b"}));
}

TEST(EngineRules, LinesAreWholeHoweverTheBytesArrive) {
  const std::string stream = "{\"a\":1}\n\n{\"b\":\"\xff\"}\r\n{\"c\":3}";
  // Pieces of 1 and 3 bytes cut through the middle of lines. Only the newline ends a line: the
  // blank line, the carriage return and the invalid UTF-8 byte all come through unchanged.
  for (size_t piece : {size_t{1}, size_t{3}, stream.size()}) {
    std::vector<std::string> lines;
    LineSplitter splitter([&](const std::string& line) {
      lines.push_back(line);
      return true;
    });
    for (size_t at = 0; at < stream.size(); at += piece)
      splitter.feed(stream.data() + at, std::min(piece, stream.size() - at));
    // The last line has no newline, so it is delivered only here.
    splitter.finish();
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "", "{\"b\":\"\xff\"}\r", "{\"c\":3}"})) << piece;
  }
}

class PullTest : public ::testing::Test {
 protected:
  testing::FakeEngineApi engine;
  // Needs the fake engine's port, so the engine must be declared first.
  std::string base = "http://127.0.0.1:" + std::to_string(engine.port());
  std::atomic<bool> cancel{false};
  std::vector<std::pair<std::string, std::optional<int>>> seen;

  // Records each report before calling the hook, so a hook that cancels still leaves its own line
  // in the list.
  PullOutcome pull(const std::function<void()>& after_each = {}) {
    return pull_model(base, "llama3.2:1b", cancel, [&](const std::string& status, std::optional<int> percent) {
      seen.emplace_back(status, percent);
      if (after_each) after_each();
    });
  }
};

TEST_F(PullTest, ReadsEveryLineAndGoesOnAfterSuccess) {
  // The second line of JSON is cut inside the key "total" and must be joined across the two
  // pieces. The two lines that aren't JSON are skipped, and the last one counts without a newline.
  engine.set_pull_script({"{\"status\":\"pulling manifest\"}\nnot json\n{\"status\":\"downloading\",\"tot",
                          "al\":8,\"completed\":1}\n\xff\xfe\n", "{\"status\":\"success\"}\n",
                          "{\"status\":\"verifying\",\"total\":8,\"completed\":8}"});
  PullOutcome outcome = pull();
  EXPECT_TRUE(outcome.succeeded);
  EXPECT_FALSE(outcome.cancelled);
  EXPECT_EQ(outcome.error, std::nullopt);
  const std::vector<std::pair<std::string, std::optional<int>>> expected = {
      {"pulling manifest", std::nullopt}, {"downloading", 12}, {"success", std::nullopt}, {"verifying", 100}};
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(engine.pull_bodies().size(), 1u);
  EXPECT_EQ(engine.pull_bodies()[0], json({{"name", "llama3.2:1b"}, {"stream", true}}));
}

TEST_F(PullTest, CancelIsTestedBeforeEachLine) {
  // All three lines arrive in one piece, so the success line is already received when the first
  // report sets the cancel flag.
  engine.set_pull_script({"{\"status\":\"a\"}\n{\"status\":\"b\"}\n{\"status\":\"success\"}\n"});
  PullOutcome outcome = pull([&] { cancel = true; });
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_FALSE(outcome.succeeded);
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(seen.size(), 1u) << "lines already received are not read after a cancel";
}

TEST_F(PullTest, AnErrorLineEndsThePull) {
  // The success line after the error must not turn the outcome into a success.
  engine.set_pull_script({"{\"status\":\"pulling\"}\n{\"error\":\"file does not exist\"}\n{\"status\":\"success\"}\n"});
  PullOutcome outcome = pull();
  EXPECT_EQ(outcome.error, "file does not exist");
  EXPECT_FALSE(outcome.succeeded);
  EXPECT_FALSE(outcome.cancelled);
}

}  // namespace
}  // namespace brelvo::engine
