// Briefing lines, the map-reduce of briefings and answers against the fake model server, and the
// time rules under two time zones across a daylight-saving change.
#include "sync/digests.h"

#include "common/text.h"
#include "fakes/fake_llm_server.h"
#include "llm/openai_provider.h"
#include "llm/prompts.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <ctime>

namespace brelvo {
namespace {

using testing::FakeLlmServer;
using testing::FakeReply;
using testing::RecordedRequest;
namespace oa = testing::openai_replies;

// TZ for one test; the C library reads it again at once.
class ZoneScope {
 public:
  // The member is initialised before this body runs, so tzset() already sees the new TZ.
  explicit ZoneScope(const char* zone) : env_("TZ", zone) { tzset(); }
  ~ZoneScope() { tzset(); }

 private:
  testing::ScopedEnv env_;
};

constexpr double WED_0800_UTC = 1781078400;     // 2026-06-10 08:00 UTC
// Only seven hours (25200 s) separate this from the midnight below, since the clock jumps from
// 02:00 to 03:00 that night.
constexpr double BERLIN_SUN_0800 = 1774764000;  // 2026-03-29 08:00 CEST, the day clocks go forward
constexpr double BERLIN_MIDNIGHT = 1774738800;  // 2026-03-29 00:00 CET

// The parameters follow the field order of ItemBrief, which the aggregate initialisation relies
// on. Reordering the struct's fields would mix up values of the same type, such as author and
// subject, without a compile error.
ItemBrief brief(std::string cap, std::optional<std::string> author, std::optional<std::string> subject,
                std::optional<double> ts, std::optional<std::string> summary = std::nullopt, std::string preview = "",
                std::optional<std::int64_t> attendees = std::nullopt) {
  return ItemBrief{std::move(cap),     std::move(author),  std::move(subject), ts,
                   std::move(summary), std::move(preview), attendees};
}

TEST(FormatBriefs, LinesByteForByte) {
  ZoneScope utc("UTC");
  struct Case {
    ItemBrief brief;
    std::string line;
  };
  // The table fixes several fallbacks: empty author and subject read like absent ones, a ts of 0
  // leaves the time blank, and a summary that is empty or only spaces gives way to the preview or
  // to no detail at all. Whitespace runs, line breaks included, collapse to one space, so a brief
  // stays on one line. Zero and one attendee both read "just you", and the count is ignored
  // outside the calendar.
  const std::vector<Case> cases = {
      {brief("email", "Ana", "Budget", WED_0800_UTC, "  Needs sign-off\nby Friday  "),
       "[Email · Wed 08:00] Ana — Budget :: Needs sign-off by Friday"},
      {brief("messages", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "hi"),
       "[Message · ] unknown — (no subject) :: hi"},
      {brief("email", "", "", 0.0, "", "preview wins over an empty summary"),
       "[Email · ] unknown — (no subject) :: preview wins over an empty summary"},
      {brief("calendar", "Bo", "1:1", WED_0800_UTC, std::nullopt, "", 1),
       "[Event · Wed 08:00] Bo — 1:1 (invited: just you)"},
      {brief("calendar", "Bo", "Focus", WED_0800_UTC, std::nullopt, "", 0),
       "[Event · Wed 08:00] Bo — Focus (invited: just you)"},
      {brief("calendar", "Bo", "Planning", WED_0800_UTC, "Roadmap", "", 5),
       "[Event · Wed 08:00] Bo — Planning (invited: 5) :: Roadmap"},
      {brief("calendar", "Bo", "Lunch", WED_0800_UTC), "[Event · Wed 08:00] Bo — Lunch"},
      {brief("email", "Cy", "FYI", WED_0800_UTC + 3600 * 24 + 61, std::nullopt, "", 3), "[Email · Thu 08:01] Cy — FYI"},
      {brief("issues", "Di", "Bug", std::nullopt, "   "), "[Item · ] Di — Bug"},
  };
  std::vector<ItemBrief> all;
  std::string joined;
  for (const auto& c : cases) {
    EXPECT_EQ(format_briefs({c.brief}), c.line);
    all.push_back(c.brief);
    // Lines are joined by a newline with none at the end, so formatting the whole list must equal
    // the single lines put together.
    joined += (joined.empty() ? "" : "\n") + c.line;
  }
  EXPECT_EQ(format_briefs(all), joined);
}

// Each é takes two bytes in UTF-8, so the 240 of them are 480 bytes; a limit counted in bytes
// would cut the first string too, or split a character. The limit itself passes unchanged, while
// one code point more is dropped and replaced by the ellipsis.
TEST(FormatBriefs, DetailCutAt240CodePoints) {
  std::string e240, e241;
  for (int k = 0; k < 240; ++k) e240 += "é";
  e241 = e240 + "x";
  std::string line240 = format_briefs({brief("email", "A", "S", std::nullopt, e240)});
  std::string line241 = format_briefs({brief("email", "A", "S", std::nullopt, e241)});
  EXPECT_EQ(line240, "[Email · ] A — S :: " + e240);
  EXPECT_EQ(line241, "[Email · ] A — S :: " + e240 + "…");
}

TEST(FormatBriefs, DayTagsFromLocalMidnightAcrossTheClockChange) {
  ZoneScope berlin("Europe/Berlin");
  struct Case {
    double ts;
    std::string with_now;  // the time part with `now` given
  };
  // The day offset is the time since local midnight in whole 24-hour steps, rounded down. 30600 s
  // is 8.5 hours but shows 09:30 because of the lost hour. Monday 09:30 is 117000 s or 32.5 hours
  // after midnight, so offset 1, tomorrow. Half an hour before midnight must give -1 and no tag;
  // rounding towards zero would call it today. Three days on is offset 3, again without a tag.
  const std::vector<Case> cases = {
      {BERLIN_MIDNIGHT + 30600, "Sun 09:30 (today)"},
      // 00:30 on Monday is 23.5 hours after a 23-hour Sunday began: still offset 0.
      {1774823400, "Mon 00:30 (today)"},
      {1774855800, "Mon 09:30 (tomorrow)"},
      {BERLIN_MIDNIGHT - 1800, "Sat 23:30"},
      {BERLIN_MIDNIGHT + 3 * 86400, "Wed 01:00"},
  };
  for (const auto& c : cases) {
    ItemBrief b = brief("calendar", "Bo", "Sync", c.ts);
    EXPECT_EQ(format_briefs({b}, BERLIN_SUN_0800), "[Event · " + c.with_now + "] Bo — Sync");
    // The fragment "(to" is common to "(today)" and "(tomorrow)", so one search rules out both.
    EXPECT_EQ(format_briefs({b}).find("(to"), std::string::npos);  // no tags without `now`
    // Mail gets no day tag even when `now` is given; the tags belong to calendar events.
    ItemBrief mail = brief("email", "Bo", "Sync", c.ts);
    EXPECT_EQ(format_briefs({mail}, BERLIN_SUN_0800).find("(to"), std::string::npos);
  }
}

class DigestModel : public ::testing::Test {
 protected:
  std::unique_ptr<OpenAICompatibleProvider> provider() {
    OpenAICompatibleProvider::Options o;
    o.api_key = "k";
    o.base_url = server_.base_url();
    return std::make_unique<OpenAICompatibleProvider>("m", o);
  }
  static std::string system_of(const RecordedRequest& r) { return r.json_body()["messages"][0]["content"]; }
  static std::string user_of(const RecordedRequest& r) { return r.json_body()["messages"][1]["content"]; }
  // Counts the lines that start with "[", as formatted briefs do. Other text in the message, such
  // as a question, is left out, and a last line without a newline still counts.
  static int brief_lines(const std::string& text) {
    int n = 0;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (text.compare(at, 1, "[") == 0) ++n;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return n;
  }
  // Overflows above 4 brief lines; otherwise answers "leaf N" or "merge N".
  void overflow_above_four(const std::string& merge_marker) {
    // The merge marker is tested first, so merges never overflow here, whatever their text. The
    // counters rise in order of arrival, which lets the tests read from "leaf 2" or "merge 1" when
    // that reply was produced.
    server_.set_handler([this, merge_marker](const RecordedRequest& r) {
      std::string user = user_of(r);
      if (system_of(r).find(merge_marker) != std::string::npos) return oa::chat("merge " + std::to_string(++merges_));
      if (brief_lines(user) > 4) return oa::context_overflow();
      return oa::chat("leaf " + std::to_string(++leaves_));
    });
  }
  // The authors A0, A1 and so on make the briefs distinct, and without a ts their text does not
  // depend on the time zone.
  static std::vector<ItemBrief> briefs(int n) {
    std::vector<ItemBrief> out;
    for (int k = 0; k < n; ++k) out.push_back(brief("email", "A" + std::to_string(k), "S", std::nullopt));
    return out;
  }

  FakeLlmServer server_{FakeLlmServer::Flavor::OpenAI};
  int leaves_ = 0, merges_ = 0;
};

TEST_F(DigestModel, TenBriefsSplitFiveAndFiveThenTwoAndThree) {
  overflow_above_four("Merge them into ONE briefing");
  auto p = provider();
  std::string text = generate_digest(*p, briefs(10), "today", WED_0800_UTC);
  auto reqs = server_.completion_requests();
  // Ten briefs overflow, then five, then 2 and 3 fit and are merged; the second five go the same
  // way, and a last merge joins both halves. That is 3 overflows, 4 leaves and 3 merges.
  ASSERT_EQ(reqs.size(), 10u);
  std::vector<int> sizes;
  int overflows = 0, leaves = 0, merges = 0;
  for (const auto& r : reqs) {
    json body = r.json_body();
    // The limits are checked on all ten requests, so merges must use the same ones as leaves.
    EXPECT_EQ(body["max_tokens"], 700);
    EXPECT_EQ(body["temperature"], 0.2);
    std::string user = user_of(r);
    if (system_of(r) == digest_merge_system_text("today")) {
      ++merges;
      EXPECT_NE(user.find("\n\n--- and ---\n\n"), std::string::npos);
    } else {
      EXPECT_EQ(system_of(r), digest_system_text("today"));
      sizes.push_back(brief_lines(user));
      (brief_lines(user) > 4 ? overflows : leaves)++;
    }
  }
  EXPECT_EQ(overflows, 3);
  EXPECT_EQ(leaves, 4);
  EXPECT_EQ(merges, 3);
  // The sizes show depth-first order: the first half is finished, including its merge, before the
  // second is asked for. An odd list gives the smaller part to the front, 5 into 2 and 3.
  EXPECT_EQ(sizes, (std::vector<int>{10, 5, 2, 3, 5, 2, 3}));
  // Index 4 is the first merge, after the requests with 10, 5, 2 and 3 briefs. Index 9 is the last
  // one and joins the results of both halves, not the leaves again.
  EXPECT_EQ(user_of(reqs[4]), "leaf 1\n\n--- and ---\n\nleaf 2");
  EXPECT_EQ(user_of(reqs[9]), "merge 1\n\n--- and ---\n\nmerge 2");
  EXPECT_EQ(text, "merge 3");
}

TEST_F(DigestModel, EmptyListsOneOverflowingBriefAndOverflowingMerges) {
  auto p = provider();
  // No briefs means an empty result without asking the model.
  EXPECT_EQ(generate_digest(*p, {}, "today"), "");
  EXPECT_EQ(server_.request_count(), 0u);

  server_.set_handler([](const RecordedRequest&) { return oa::context_overflow(); });
  // A single brief cannot be halved, so its overflow reaches the caller after one request.
  EXPECT_THROW(generate_digest(*p, briefs(1), "week"), ContextLengthError);
  EXPECT_EQ(server_.completion_requests().size(), 1u);

  server_.clear_requests();
  // Two briefs contain a newline and overflow, while each alone fits and answers "one". Joining
  // the two answers adds the separator, so the merge overflows as well.
  server_.set_handler([](const RecordedRequest& r) {
    std::string user = r.json_body()["messages"][1]["content"];
    return user.find("--- and ---") != std::string::npos || user.find('\n') != std::string::npos
               ? oa::context_overflow()
               : oa::chat("one");
  });
  EXPECT_THROW(generate_digest(*p, briefs(2), "week"), ContextLengthError);  // the merge is not split again
  // The four requests are the pair, its two halves and the failed merge.
  EXPECT_EQ(server_.completion_requests().size(), 4u);

  server_.set_handler([](const RecordedRequest&) { return oa::error(401, "bad key"); });
  server_.clear_requests();
  // ContextLengthError is caught first, so an overflow reported for a plain 401 fails the test
  // instead of passing as an ordinary provider error. Three briefs could be split, so the single
  // request counted afterwards shows that only an overflow leads to halving.
  try {
    generate_digest(*p, briefs(3), "week");
    ADD_FAILURE() << "no error";
  } catch (const ContextLengthError&) {
    ADD_FAILURE() << "split on a failure that is no overflow";
  } catch (const ProviderError&) {
  }
  EXPECT_EQ(server_.completion_requests().size(), 1u);
}

TEST_F(DigestModel, QuestionsSplitTheSameWayWithTheirOwnMessages) {
  overflow_above_four("Combine them into a single answer");
  auto p = provider();
  const std::vector<ItemBrief> six = briefs(6);
  // The spaces around the question are deliberate: the messages checked below carry it trimmed.
  std::string answer = answer_question(*p, six, "  Who asked about the budget?  ");
  auto reqs = server_.completion_requests();
  ASSERT_EQ(reqs.size(), 4u);  // 6 overflows; 3 and 3; one merge
  EXPECT_EQ(system_of(reqs[0]), question_system_text());
  // A leaf puts its briefs before the question, and the first half holds the first three in their
  // original order. The merge turns this round, with the question first and then the two partial
  // answers.
  EXPECT_EQ(user_of(reqs[1]), format_briefs(std::vector<ItemBrief>(six.begin(), six.begin() + 3)) +
                                  "\n\nQuestion: Who asked about the budget?");
  EXPECT_EQ(system_of(reqs[3]), question_merge_system_text());
  EXPECT_EQ(user_of(reqs[3]), "Question: Who asked about the budget?\n\nAnswer A:\nleaf 1\n\nAnswer B:\nleaf 2");
  // Questions have limits of their own, 600 tokens at temperature 0, against 700 and 0.2 for
  // digests.
  EXPECT_EQ(reqs[0].json_body()["max_tokens"], 600);
  EXPECT_EQ(reqs[0].json_body()["temperature"], 0.0);
  EXPECT_EQ(answer, "merge 1");
}

TEST(DigestTexts, PeriodLabelAndTodayOnlyLines) {
  std::string today = digest_system_text("today");
  std::string week = digest_system_text("week");
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. The period name is inserted as it stands, hence "their today".
  EXPECT_EQ(today.rfind(std::string(GROUNDING) + " You are the user's executive assistant. Below are their today ", 0),
            0u);
  EXPECT_NE(today.find("\n- Tomorrow morning — "), std::string::npos);
  EXPECT_NE(today.find("Include ONLY events tagged (today)"), std::string::npos);
  EXPECT_EQ(week.find("Tomorrow morning"), std::string::npos);
  EXPECT_NE(week.find("Below are their week emails"), std::string::npos);
  // The placeholder has to be replaced; left in place it would be sent to the model as it stands.
  EXPECT_EQ(week.find("{period}"), std::string::npos);
  // The merge text must list the same sections as the leaf text, so the one for tomorrow morning
  // appears for today and is absent for the week.
  EXPECT_NE(digest_merge_system_text("today").find("'Updates & FYI', 'Tomorrow morning', and 'Noise'"),
            std::string::npos);
  EXPECT_NE(digest_merge_system_text("week").find("'Updates & FYI', and 'Noise'. Merge"), std::string::npos);
  EXPECT_NE(digest_merge_system_text("week").find("of the user's week, already"), std::string::npos);
}

TEST(BriefWindows, TodayYesterdayWeekAndOpenInTwoZones) {
  struct Case {
    const char* zone;
    double now;
    double day_zero;
  };
  const std::vector<Case> zones = {
      {"UTC", WED_0800_UTC, 1781049600},
      {"Europe/Berlin", BERLIN_SUN_0800, BERLIN_MIDNIGHT},
  };
  for (const auto& z : zones) {
    ZoneScope scope(z.zone);
    SCOPED_TRACE(z.zone);
    double d0 = z.day_zero;
    EXPECT_EQ(local_midnight(z.now), d0);
    auto today = brief_windows("today", z.now);
    EXPECT_EQ(today.size(), 3u);
    // 129600 s is 36 hours, which reaches noon tomorrow on an ordinary day. The windows are plain
    // seconds added to local midnight, not clock times, so on the 23-hour Sunday in Berlin the end
    // falls at 13:00 on Monday.
    EXPECT_EQ(today["calendar"], TimeWindow(d0, d0 + 129600));
    // The start is seven hours before midnight, 17:00 the day before. Mail that came in after
    // working hours thus still belongs to today's briefing.
    EXPECT_EQ(today["email"], TimeWindow(d0 - 86400 + 17 * 3600, d0 + 86400));
    EXPECT_EQ(today["messages"], today["email"]);
    // The optional third argument moves that evening start; 18 makes it six hours before midnight.
    // The call above shows that the default is 17.
    EXPECT_EQ(brief_windows("today", z.now, 18)["email"].first, d0 - 86400 + 18 * 3600);
    // Apart from today, a period has one window for all three capabilities, and "all" is open at
    // both ends.
    for (const char* cap : {"email", "messages", "calendar"}) {
      EXPECT_EQ(brief_windows("yesterday", z.now)[cap], TimeWindow(d0 - 86400, d0));
      EXPECT_EQ(brief_windows("week", z.now)[cap], TimeWindow(d0 - 7 * 86400, d0 + 86400));
      EXPECT_EQ(brief_windows("all", z.now)[cap], TimeWindow(std::nullopt, std::nullopt));
    }
    // Unlike the briefing windows, these bounds cover just the 24 hours from midnight, without the
    // evening before or the next morning.
    EXPECT_EQ(period_bounds("today", z.now), TimeWindow(d0, d0 + 86400));
    EXPECT_EQ(period_bounds("yesterday", z.now), TimeWindow(d0 - 86400, d0));
    EXPECT_EQ(period_bounds("week", z.now), TimeWindow(d0 - 7 * 86400, d0 + 86400));
    EXPECT_EQ(period_bounds("all", z.now), TimeWindow(std::nullopt, std::nullopt));
  }
  // 08:00 local on an ordinary day: mail from 17:00 yesterday to midnight tonight, events to noon tomorrow.
  ZoneScope berlin("Europe/Berlin");
  double june_0800 = 1781071200;  // 2026-06-10 08:00 CEST
  auto w = brief_windows("today", june_0800);
  // With `now` eight hours after midnight, the offsets from midnight of -7, 24 and 36 hours become
  // -15, 16 and 28.
  EXPECT_EQ(*w["email"].first, june_0800 - 15 * 3600);
  EXPECT_EQ(*w["email"].second, june_0800 + 16 * 3600);
  EXPECT_EQ(*w["calendar"].second, june_0800 + 28 * 3600);
}

TEST(AutoBriefGate, Table) {
  struct Case {
    const char* name;
    double local_minutes;  // minutes after local midnight
    bool enabled;
    // An empty value means never briefed or change unknown, and neither holds a briefing back.
    std::optional<double> last_ago_minutes, change_ago_minutes;
    bool expected;
  };
  // The hours form a half-open range: 9:00 is inside, 17:00 is not. An interval of 1.0 hour is met
  // at exactly 60 minutes. A change must be strictly later than the last briefing, so one minute
  // ago counts against a briefing 60 minutes old, but 60 or 61 minutes ago does not.
  const std::vector<Case> cases = {
      {"at the end hour", 17 * 60, true, std::nullopt, std::nullopt, false},
      {"a minute before the end, never briefed", 16 * 60 + 59, true, std::nullopt, std::nullopt, true},
      {"before the start hour", 8 * 60 + 59, true, std::nullopt, std::nullopt, false},
      {"at the start hour", 9 * 60, true, std::nullopt, std::nullopt, true},
      {"disabled", 12 * 60, false, std::nullopt, std::nullopt, false},
      {"59 minutes after the last", 12 * 60, true, 59.0, 1.0, false},
      {"60 minutes after, change since", 12 * 60, true, 60.0, 1.0, true},
      {"60 minutes after, no change since", 12 * 60, true, 60.0, 61.0, false},
      {"change at the snapshot itself", 12 * 60, true, 60.0, 60.0, false},
      {"60 minutes after, change unknown", 12 * 60, true, 60.0, std::nullopt, true},
  };
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    ZoneScope scope(zone);
    double d0 = local_midnight(BERLIN_SUN_0800);
    for (const auto& c : cases) {
      double now = d0 + c.local_minutes * 60;
      // On the day the clocks go forward, hours after 02:00 local sit one hour earlier.
      if (std::string(zone) == "Europe/Berlin" && c.local_minutes >= 180) now -= 3600;
      // Both times are taken back from the shifted `now`, so the intervals in the table hold in
      // either zone.
      std::optional<double> last, change;
      if (c.last_ago_minutes) last = now - *c.last_ago_minutes * 60;
      if (c.change_ago_minutes) change = now - *c.change_ago_minutes * 60;
      EXPECT_EQ(should_auto_brief(now, c.enabled, 1.0, 9, 17, last, change), c.expected) << zone << ": " << c.name;
    }
  }
}

}  // namespace
}  // namespace brelvo
