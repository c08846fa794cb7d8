// Small helpers of the language-model tests: golden files and a fake engine runtime file.
#pragma once

#include "common/files.h"
#include "support/scoped_env.h"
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

}  // namespace brelvo::testing
