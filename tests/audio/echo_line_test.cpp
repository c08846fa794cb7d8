#include "audio/echo_test.h"

#include "common/similarity.h"

#include <gtest/gtest.h>

namespace brelvo::audio {
namespace {

TEST(EchoNormalize, KeepsLettersDigitsAndSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"It's READY for review!", "its ready for review"},
           {"  Hello , world  ", "hello  world"},
           {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\x9C\xD0\x98\xD0\xA0! 42 \xE2\x82\xAC \xE2\x98\x85",
            "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80 42"},
           {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
           {"email: a_b@c.d #1", "email abcd 1"},
           {"...", ""},
       }) {
    EXPECT_EQ(normalize_for_echo(c.in), c.out) << c.in;
  }
}

TEST(EchoLcs, LongestCommonWordSubsequence) {
  using W = std::vector<std::string>;
  EXPECT_EQ(token_lcs(W{"a", "b", "c", "d"}, W{"x", "a", "c", "y", "d"}), 3u);
  EXPECT_EQ(token_lcs(W{}, W{"a"}), 0u);
  EXPECT_EQ(token_lcs(W{"a", "a"}, W{"a"}), 1u);
  EXPECT_EQ(token_lcs(W{"d", "c", "b", "a"}, W{"a", "b", "c", "d"}), 1u);
}

TEST(EchoTest, Cases) {
  struct Case {
    std::string what, mic, others;
    bool echo;
  };
  const std::string chinese =
      "\xE6\x88\x91\xE4\xBB\xAC\xE6\x98\x8E\xE5\xA4\xA9\xE5\xBC\x80\xE4\xBC\x9A\xE8\xAE\xA8"
      "\xE8\xAE\xBA\xE9\xA2\x84\xE7\xAE\x97\xE9\x97\xAE\xE9\xA2\x98";  // 12 characters
  for (const Case& c : std::vector<Case>{
           {"only case and punctuation differ", "It's ready for review!", "its ready for review", true},
           {"mic line inside a longer line", "send the report", "could you send the report today", true},
           {"11 characters never match", "Hello, world!", "hello world", false},
           {"similar enough by ratio", "we should move the launch to next week",
            "we should move the lunch to next week", true},
           {"unrelated", "I think the budget is fine", "the weather is terrible today", false},
           {"three words are never covered", "budge tonight okay", "send the budget tonight", false},
           {"non-Latin letters count", chinese, chinese + "\xEF\xBC\x81", true},
           {"non-Latin letters count, 11 are too few", chinese.substr(0, 33), chinese.substr(0, 33), false},
       }) {
    EXPECT_EQ(is_echo(c.mic, c.others), c.echo) << c.what;
  }
}

TEST(EchoTest, WordCoverageIsMeasuredOnTheMicrophoneLine) {
  // Five microphone words, one misheard, all others in order inside the system-audio line.
  const std::string mic = "send the updated budge tonight";
  const std::string others = "could you send the updated budget file tonight please";
  ASSERT_LT(similarity_ratio(normalize_for_echo(mic), normalize_for_echo(others)), ECHO_SIMILARITY);
  EXPECT_TRUE(is_echo(mic, others));
  EXPECT_FALSE(is_echo(others, mic));
  // Two of five misheard is below coverage.
  EXPECT_FALSE(is_echo("send the updates budge tonight", others));
}

}  // namespace
}  // namespace brelvo::audio
