// Tests that need a program, library or build product a machine may lack. On a developer's
// machine such a test is skipped; under CI=true it fails naming what is missing, so a CI run
// never passes with part of the suite left out.
#pragma once

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace brelvo::testing {

// Whether this run is a CI run (CI=true), where nothing may be left out.
inline bool ci_strict() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace brelvo::testing

// Skips (locally) or fails (CI=true) the current test when `present` is false; `component`
// names what is missing. Only for void functions: the test body, SetUp or a void helper.
#define BRELVO_REQUIRE_COMPONENT(present, component)                                                \
  do {                                                                                              \
    if (!(present)) {                                                                               \
      if (::brelvo::testing::ci_strict()) GTEST_FAIL() << "missing under CI=true: " << (component); \
      GTEST_SKIP() << "missing: " << (component);                                                   \
    }                                                                                               \
  } while (false)

// The same for programs by path: names every one of them that is not executable.
#define BRELVO_REQUIRE_PROGRAMS(...)                                                        \
  do {                                                                                      \
    const std::string brelvo_missing_ = ::brelvo::testing::missing_programs({__VA_ARGS__}); \
    BRELVO_REQUIRE_COMPONENT(brelvo_missing_.empty(), brelvo_missing_);                     \
  } while (false)
