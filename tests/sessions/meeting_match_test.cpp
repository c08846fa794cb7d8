#include "services/auto_record.h"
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
  for (const auto& c : cases) EXPECT_EQ(match_meeting_title(id, c.events), c.title);
  EXPECT_EQ(match_meeting_title("not an id", {{start, "x"}}), std::nullopt);
  EXPECT_EQ(match_meeting_title("20241301-100000", {{start, "x"}}), std::nullopt);
  // Only the first 15 characters are the id.
  EXPECT_EQ(match_meeting_title(id + "-extra", {{start, "x"}}), "x");
}

TEST(MeetingLink, FindsTheFirstJoinLinkAndEndsItAtABlankQuoteOrBracket) {
  const std::string nbsp = "\u00a0";
  struct Case {
    std::string text;
    std::optional<std::string> link;
  } cases[] = {
      {"Join: https://teams.microsoft.com/l/meetup-join/19%3a/0?context=x now",
       "https://teams.microsoft.com/l/meetup-join/19%3a/0?context=x"},
      {"https://teams.live.com/meet/9876", "https://teams.live.com/meet/9876"},
      {"<https://us02web.zoom.us/j/123456?pwd=abc>", "https://us02web.zoom.us/j/123456?pwd=abc"},
      {"room: HTTPS://Company.ZOOM.US/my/alice.", "HTTPS://Company.ZOOM.US/my/alice."},
      {"\"https://meet.google.com/abc-defg-hij\" later", "https://meet.google.com/abc-defg-hij"},
      {"'https://acme.webex.com/meet/bob'", "https://acme.webex.com/meet/bob"},
      {"http://conf.example.org/j/42x", "http://conf.example.org/j/42x"},
      // a calendar body's no-break space ends the link
      {"https://meet.google.com/abc" + nbsp + "Agenda follows", "https://meet.google.com/abc"},
      // the first of two links, not the longest
      {"a https://zoom.us/j/1 b https://meet.google.com/x", "https://zoom.us/j/1"},
      {"https://example.com/j/abc and https://example.com/page", std::nullopt},
      {"meet.google.com/abc without a scheme", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_meeting_link(c.text), c.link) << c.text;
}

TEST(MeetingLink, LongRunsAndBadBytesNeitherCrashNorMatch) {
  std::string run = "https://" + std::string(100000, 'a');
  EXPECT_EQ(detect_meeting_link(run), std::nullopt);
  EXPECT_EQ(detect_meeting_link(run + "zoom.us/j/1"), run + "zoom.us/j/1");
  EXPECT_EQ(detect_meeting_link("\xff\xfe https://zoom.us/j/7 \xc3"), "https://zoom.us/j/7");
  // A 5 MB calendar body of ordinary text and plain links, none of them a join link.
  std::string body;
  while (body.size() < 5 * 1024 * 1024) body += "Agenda item, see https://example.com/agenda/j/x for notes. ";
  EXPECT_EQ(detect_meeting_link(body), std::nullopt);
}

}  // namespace
}  // namespace brelvo
