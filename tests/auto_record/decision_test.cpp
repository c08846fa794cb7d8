// The calendar auto-record decision: its window ends, link-less items, the fired set and order.
#include "recording/auto_record_decision.h"

#include <gtest/gtest.h>

namespace brelvo::recording {
namespace {

TEST(MeetingToRecord, DecisionTable) {
  const double now = 1'800'000'000.0;
  struct Case {
    const char* name;
    std::vector<MeetingCandidate> candidates;
    std::set<std::string> fired;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"starts at the near end of the window", {{"a", now + 120, true}}, {}, "a"},
      {"starts just beyond it", {{"a", now + 120.1, true}}, {}, std::nullopt},
      {"started at the far end", {{"a", now - 180, true}}, {}, "a"},
      {"started just before it", {{"a", now - 180.1, true}}, {}, std::nullopt},
      {"starts now", {{"a", now, true}}, {}, "a"},
      {"no link, right now", {{"a", now, false}}, {}, std::nullopt},
      {"no link first, a linked one after", {{"a", now, false}, {"b", now + 30, true}}, {}, "b"},
      {"two qualify: the first in order", {{"b", now + 60, true}, {"a", now - 60, true}}, {}, "b"},
      {"the first already fired", {{"b", now + 60, true}, {"a", now - 60, true}}, {"b"}, "a"},
      {"both fired", {{"b", now + 60, true}, {"a", now - 60, true}}, {"a", "b"}, std::nullopt},
      {"an out-of-window one before a good one", {{"x", now - 3000, true}, {"a", now + 1, true}}, {}, "a"},
      {"no candidates", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::set<std::string> before = c.fired;
    EXPECT_EQ(meeting_to_record(now, c.candidates, c.fired), c.expected) << c.name;
    EXPECT_EQ(c.fired, before) << c.name;
  }
}

TEST(MeetingToRecord, MarginsAreTheCallers) {
  const double now = 1000.0;
  const std::vector<MeetingCandidate> soon{{"a", now + 300, true}};
  EXPECT_EQ(meeting_to_record(now, soon, {}), std::nullopt);
  EXPECT_EQ(meeting_to_record(now, soon, {}, 300, 0), "a");
  const std::vector<MeetingCandidate> late{{"a", now - 1, true}};
  EXPECT_EQ(meeting_to_record(now, late, {}, 300, 0), std::nullopt);
}

}  // namespace
}  // namespace brelvo::recording
