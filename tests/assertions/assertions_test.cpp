// A read that breaks a library's precondition must stop the program in the assertion build,
// not read past the end of a container.
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brelvo {
namespace {

[[gnu::noinline]] std::string missing_key(const json& object) {
  return object["absent"].dump();
}

[[gnu::noinline]] int past_the_end(const std::vector<int>& values) {
  return values[values.size()];
}

TEST(Assertions, BrokenPreconditionsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const json object = json{{"present", 1}};
  const std::vector<int> values{1, 2, 3};
  struct Case {
    const char* what;
    std::function<void()> read;
    const char* message;
  };
  std::vector<Case> cases = {
      {"operator[] of a const JSON object without the key", [&] { (void)missing_key(object); }, "Assertion"},
  };
#ifdef _GLIBCXX_ASSERTIONS
  cases.push_back({"operator[] of a vector past its end", [&] { (void)past_the_end(values); }, "Assertion"});
#else
  (void)values;
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.read(), c.message);
  }
}

}  // namespace
}  // namespace brelvo
