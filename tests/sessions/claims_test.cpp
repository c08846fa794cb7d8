/*
 * Checks that a session id has at most one claim at a time, that a claim of several ids is all or
 * nothing, and that its description can be read back while it is held. try_claim gives an optional
 * that owns the claim, and the ids become free when that owner is reset or leaves scope.
 */
#include "sessions/session_claims.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

TEST(SessionClaims, SecondClaimFailsUntilTheFirstIsReleased) {
  SessionClaims claims;
  {
    auto first = claims.try_claim({"20240501-090000"});
    ASSERT_TRUE(first);
    EXPECT_TRUE(claims.is_claimed("20240501-090000"));
    EXPECT_FALSE(claims.try_claim({"20240501-090000"}));
  }
  EXPECT_FALSE(claims.is_claimed("20240501-090000"));
  EXPECT_TRUE(claims.try_claim({"20240501-090000"}));
}

TEST(SessionClaims, AClaimOfSeveralTakesAllOrNone) {
  SessionClaims claims;
  auto held = claims.try_claim({"b"});
  ASSERT_TRUE(held);
  EXPECT_FALSE(claims.try_claim({"a", "b"}));
  // The refused claim left "a" free.
  EXPECT_FALSE(claims.is_claimed("a"));
  // A repeated id within one claim does not clash with itself.
  auto both = claims.try_claim({"a", "c", "a"});
  ASSERT_TRUE(both);
  SessionClaims::Claim moved = std::move(*both);
  // Resetting the moved-from claim must not free the ids, which now belong to moved.
  both.reset();
  EXPECT_TRUE(claims.is_claimed("a"));
  EXPECT_TRUE(claims.is_claimed("c"));
}

TEST(SessionClaims, HolderNamesWhatRuns) {
  SessionClaims claims;
  EXPECT_EQ(claims.holder("a"), std::nullopt);
  auto held = claims.try_claim({"a"}, "a re-transcription");
  ASSERT_TRUE(held);
  EXPECT_EQ(claims.holder("a"), "a re-transcription");
  EXPECT_FALSE(claims.try_claim({"a"}, "a speaker separation"));
  EXPECT_EQ(claims.holder("a"), "a re-transcription");
  held.reset();
  EXPECT_EQ(claims.holder("a"), std::nullopt);
}

}  // namespace
}  // namespace brelvo
