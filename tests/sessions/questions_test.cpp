#include "sessions/session_questions.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(QuestionTerms, Cases) {
  struct Case {
    std::string question;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"What was decided about the Q3 launch budget?", {"decided", "launch", "budget"}},
      // Accented letters separate words; U+212A (Kelvin sign) lower-cases into "k".
      {"Résumé of the \u212Aickoff", {"kickoff"}},
      {"ROADMAP roadmap Roadmap", {"roadmap"}},
      {"alpha1 beta2 gamma3 delta4 epsilon5 zeta6 theta7",
       {"alpha1", "beta2", "gamma3", "delta4", "epsilon5", "zeta6"}},
      {"tell me about that meeting", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(question_terms(c.question), c.terms) << c.question;
}

TEST(QuestionTerms, MinutesRoundHalvesToEven) {
  EXPECT_EQ(minutes_half_even(150), 2);  // 2.5
  EXPECT_EQ(minutes_half_even(210), 4);  // 3.5
  EXPECT_EQ(minutes_half_even(89), 1);
}

TEST(RequestId, Form) {
  EXPECT_TRUE(is_request_id("abcd-123"));
  EXPECT_FALSE(is_request_id("short"));
  EXPECT_FALSE(is_request_id("bad id!"));
  EXPECT_FALSE(is_request_id(std::string(65, 'a')));
  EXPECT_TRUE(is_request_id(std::string(64, 'a')));
}

SessionCatalog catalog_of(const std::vector<std::string>& ids, const std::vector<std::string>& hits) {
  SessionCatalog c;
  for (const auto& id : ids)
    c.sessions.push_back(CatalogSession{id, "=== Session " + id + " ===", "text " + id, false});
  c.lexical_hits = hits;
  return c;
}

TEST(PickSessions, HitsThenRoutedThenOtherHits) {
  auto c = catalog_of({"s7", "s6", "s5", "s4", "s3", "s2", "s1"}, {"s7", "s6", "s5", "s4", "s3"});
  EXPECT_EQ(pick_sessions(c, {"s1", "nope", "s2"}), (std::vector<std::string>{"s7", "s6", "s1", "s2"}));
  EXPECT_EQ(pick_sessions(c, {"s6"}), (std::vector<std::string>{"s7", "s6", "s5", "s4"}));
  auto quiet = catalog_of({"s7", "s6", "s5", "s4", "s3"}, {});
  EXPECT_EQ(pick_sessions(quiet, {"x"}), (std::vector<std::string>{"s7", "s6", "s5", "s4"}));
}

TEST(AssembleCorpus, BudgetFirstBlockAlwaysStopsAtFirstMisfitSortedById) {
  SessionCatalog c;
  c.sessions.push_back({"20240103-100000", "H3", std::string(50, 'c'), false});
  c.sessions.push_back({"20240102-100000", "H2", std::string(300, 'b'), false});
  c.sessions.push_back({"20240101-100000", "H1", std::string(10, 'a'), false});
  // The first block alone exceeds the budget and is still read; nothing else then.
  Corpus big = assemble_corpus(c, {"20240102-100000", "20240101-100000"}, 100);
  EXPECT_EQ(big.read_ids, (std::vector<std::string>{"20240102-100000"}));
  // The second misfits and ends the adding, although the third would fit.
  Corpus stop = assemble_corpus(c, {"20240103-100000", "20240102-100000", "20240101-100000"}, 100);
  EXPECT_EQ(stop.read_ids, (std::vector<std::string>{"20240103-100000"}));
  Corpus two = assemble_corpus(c, {"20240103-100000", "20240101-100000"}, 1000);
  EXPECT_EQ(two.read_ids, (std::vector<std::string>{"20240101-100000", "20240103-100000"}));
  EXPECT_EQ(two.text, "H1\n" + std::string(10, 'a') + "\n\nH3\n" + std::string(50, 'c'));
  EXPECT_EQ(two.considered, 3u);
}

TEST(Catalog, EntriesHitsAndExcerpts) {
  TempDir dir;
  write_text(dir / "transcript-20240501-090000.txt", "[09:00:01] You: the Road Map review\n[09:00:05] Others: fine\n");
  write_text(dir / "session-20240501-090000.json", dumps_pretty(json{{"id", "20240501-090000"},
                                                                     {"duration_seconds", 150},
                                                                     {"words_total", 12},
                                                                     {"speaker_names", {{"Others", "Dana"}}}}));
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "[10:00:00] You: word" + std::to_string(i) + "\n";
  write_text(dir / "transcript-20240502-100000.txt", long_text);
  write_text(dir / "transcript-20240503-100000.txt", " \n \n");  // blank: skipped
  write_text(dir / "transcript-20240504-100000.txt", "[11:00:00] You: summarised\n");
  write_text(dir / "session-20240504-100000.json",
             dumps_pretty(json{{"id", "20240504-100000"}, {"summary", {{"text", "  Agreed\n\n on   things "}}}}));

  SessionCatalog c = build_catalog(dir.path(), {"roadmap", "nothing"});
  ASSERT_EQ(c.sessions.size(), 3u);
  EXPECT_EQ(c.sessions[0].id, "20240504-100000");
  EXPECT_EQ(c.lexical_hits, (std::vector<std::string>{"20240501-090000"}));
  EXPECT_EQ(c.sessions[2].text, "[09:00:01] You: the Road Map review\n[09:00:05] Dana: fine");
  EXPECT_EQ(c.sessions[2].header, "=== Session 2024-05-01T09:00:00 (20240501-090000) ===");
  std::vector<std::string> lines;
  std::string rest = c.text;
  for (size_t at; (at = rest.find('\n')) != std::string::npos; rest = rest.substr(at + 1))
    lines.push_back(rest.substr(0, at));
  lines.push_back(rest);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "- id: 20240504-100000 | started: 2024-05-04T10:00:00");
  EXPECT_EQ(lines[1], "  summary: Agreed on things");
  EXPECT_NE(lines[3].find(" […] "), std::string::npos);
  EXPECT_EQ(lines[4],
            "- id: 20240501-090000 | started: 2024-05-01T09:00:00 | 2 min | 12 words | transcript contains: roadmap");
  EXPECT_EQ(lines[5], "  excerpt: [09:00:01] You: the Road Map review [09:00:05] Dana: fine");
}

TEST(MeetingContext, NearestWithinTheWindow) {
  std::optional<double> start = session_start_epoch("20240501-090000");
  ASSERT_TRUE(start);
  auto item = [](double ts, std::optional<std::string> subject, std::optional<std::string> body) {
    Item it;
    it.ts = ts;
    it.subject = std::move(subject);
    it.body = std::move(body);
    return it;
  };
  auto at_900 =
      meeting_context("20240501-090000", {item(*start + 900, "Planning", "Agenda " + std::string(2000, 'x'))});
  ASSERT_TRUE(at_900);
  EXPECT_EQ(at_900->title, "Planning");
  EXPECT_EQ(at_900->text.substr(0, 40), "Title: Planning\nAgenda / description: Ag");
  EXPECT_EQ(at_900->text.size(), std::string("Title: Planning\nAgenda / description: ").size() + 1500);
  EXPECT_FALSE(meeting_context("20240501-090000", {item(*start + 901, "Late", std::nullopt)}));
  // Equal distance: the later one in the list wins; an untitled entry gets the placeholder.
  auto tie = meeting_context(
      "20240501-090000", {item(*start - 60, "Before", std::nullopt), item(*start + 60, std::nullopt, std::nullopt)});
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->text, "Title: (untitled meeting)");
  EXPECT_FALSE(tie->title);
  EXPECT_FALSE(meeting_context("not-an-id", {item(0, "x", std::nullopt)}));
}

}  // namespace
}  // namespace brelvo
