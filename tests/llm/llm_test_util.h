// Small helpers of the language-model tests: golden files, environment overrides, a fake
// engine runtime file.
#pragma once

#include "common/files.h"
#include "support/test_support.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace brelvo::testing {

inline fs::path golden_dir() {
  return fs::path(BRELVO_LLM_GOLDEN_DIR);
}

inline std::string golden(const std::string& relative) {
  return read_text(golden_dir() / relative);
}

// Sets (or with nullptr unsets) one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace brelvo::testing
