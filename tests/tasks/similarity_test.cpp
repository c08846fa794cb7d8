#include "common/similarity.h"
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace brelvo {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kBudgetA =
    "Anna will send the revised budget spreadsheet to the finance team by Friday, including the travel costs for the "
    "Berlin offsite, the new licence fees for the design tools, and a short note explaining why the hardware line went "
    "up compared with the plan from March.";
const std::string kBudgetB =
    "Anna is going to send the updated budget spreadsheet to finance before Friday; it should include the Berlin "
    "offsite travel costs, the licence fees for the new design tools and a note on why hardware is above the March "
    "plan, plus the contractor invoices.";

// Expected values are those of the reference longest-matching-blocks ratio with its junk rule.
TEST(SimilarityRatio, MatchesReferenceValues) {
  struct Case {
    std::string a, b;
    double ratio;
  };
  const Case cases[] = {
      {"abcd", "bcde", 0.75},
      {"send the report to anna", "send report to anna by friday", 0.7307692307692307},
      {"tide", "diet", 0.25},
      {"abxcd", "abcd", 0.8888888888888888},
      {"a", "b", 0.0},
      {"", "", 1.0},
      {"qabxcd", "abycdf", 0.6666666666666666},
      {"private thread", "private volatile thread", 0.7567567567567568},
      // Code points, not bytes.
      {"οδος", "οδοσ", 0.75},
      {"日本語のテキスト", "日本のテキスト", 0.9333333333333333},
      // Tie-breaks: earliest in the first text, then earliest in the second.
      {"abab", "baba", 0.75},
      {"xaby", "abxy", 0.75},
      {"aaab", "abaa", 0.5},
      {"abcabc", "cbacba", 0.5},
      {"cab", "acb", 0.6666666666666666},
      // Long second texts: frequent characters cannot seed a match.
      {kBudgetA, kBudgetB, 0.04263565891472868},
      {kBudgetB, kBudgetA, 0.18604651162790697},
      {repeat("the quick brown fox jumps over the lazy dog ", 6),
       repeat("a quick brown fox jumped over a lazy dog! ", 6), 0.0},
      // No seed at all still widens from the start of both ranges.
      {repeat("ab", 100), repeat("ab", 100), 1.0},
      {repeat("ab", 99) + "a", repeat("ab", 99) + "a", 1.0},
      // Only the second text's length counts for the rule.
      {repeat("ab", 150), repeat("ab", 50), 0.5},
      // A rare seed is widened over popular neighbours.
      {"Zeee", std::string(250, 'e') + "Zeee", 0.031007751937984496},
  };
  for (const auto& c : cases) {
    EXPECT_GE(similarity_upper_bound(utf8_to_u32(c.a), utf8_to_u32(c.b)), c.ratio) << c.a.substr(0, 40);
    EXPECT_DOUBLE_EQ(similarity_ratio(c.a, c.b), c.ratio) << "a=" << c.a.substr(0, 40) << " b=" << c.b.substr(0, 40);
  }
}

TEST(SimilarityRatio, UpperBoundCountsSharedCharacters) {
  EXPECT_DOUBLE_EQ(similarity_upper_bound(U"tide", U"diet"), 1.0);
  EXPECT_DOUBLE_EQ(similarity_upper_bound(U"aab", U"abb"), 2.0 * 2 / 6);
  EXPECT_DOUBLE_EQ(similarity_upper_bound(U"ΟΔΟΣ", U"xyz"), 0.0);
  EXPECT_DOUBLE_EQ(similarity_upper_bound(U"", U""), 1.0);
}

TEST(SimilarityRatio, JunkRuleStartsAtTwoHundredCharacters) {
  std::u32string a = U"z" + std::u32string(60, U'x');
  // 199 characters: nothing is popular, the 60 x's match.
  EXPECT_EQ(matching_characters(a, std::u32string(199, U'x')), 60u);
  EXPECT_DOUBLE_EQ(similarity_ratio(a, std::u32string(199, U'x')), 120.0 / 260);
  // 200 characters: 'x' is popular, nothing seeds, and widening from the starts fails at 'z'.
  EXPECT_EQ(matching_characters(a, std::u32string(200, U'x')), 0u);
  EXPECT_DOUBLE_EQ(similarity_ratio(a, std::u32string(200, U'x')), 0.0);
  // The rule looks at the second text only.
  EXPECT_EQ(matching_characters(std::u32string(200, U'x'), a), 60u);
}

}  // namespace
}  // namespace brelvo
