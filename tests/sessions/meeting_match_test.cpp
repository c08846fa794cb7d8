#include "server/auto_record.h"
#include "sessions/session_questions.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

TEST(MeetingTitle, TheNearestEventWithinFifteenMinutes) {
  const std::string id = "20240501-100000";
  const double start = *session_start_epoch(id);
  struct Case {
    std::vector<CalendarEvent> events;
    std::optional<std::string> title;
  } cases[] = {
      // 10 minutes after one event and 12 before another
      {{{start - 600, "Standup"}, {start + 720, "Planning"}}, "Standup"},
      {{{start - 901, "Too early"}, {start + 901, "Too late"}}, std::nullopt},
      {{{start + 900, "At the edge"}}, "At the edge"},
      // equally near: the later in the list
      {{{start - 60, "First"}, {start + 60, "Second"}}, "Second"},
      // a missing start counts as 0, far from any session
      {{{std::nullopt, "No time"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_match_meeting_title(id, c.events), c.title);
  EXPECT_EQ(_match_meeting_title("not an id", {{start, "x"}}), std::nullopt);
  EXPECT_EQ(_match_meeting_title("20241301-100000", {{start, "x"}}), std::nullopt);
  // Only the first 15 characters are the id.
  EXPECT_EQ(_match_meeting_title(id + "-extra", {{start, "x"}}), "x");
}

}  // namespace
}  // namespace brelvo
