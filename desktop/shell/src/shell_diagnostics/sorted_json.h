// The compact, key-sorted JSON text of the desktop program's diagnostics files (log lines, crash
// reports, bundle members). Pure functions, safe from any thread.
#pragma once

#include "common/json_text.h"

#include <string>

namespace brelvo::shell {

// No spaces or line breaks, object keys in ascending byte order at every depth, non-ASCII as
// UTF-8, invalid UTF-8 replaced by U+FFFD.
std::string sorted_compact_text(const json& value);

}  // namespace brelvo::shell
