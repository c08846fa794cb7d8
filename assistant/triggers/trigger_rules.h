// Voice-trigger rules: the rule record as JSON objects and the built-in default rules.
// Pure functions, safe from any thread.
#pragma once

#include "common/json_text.h"

namespace brelvo {

// The three built-in rules ("Action Item", "Parking Lot", "Follow-up"), a fresh copy per call.
json default_triggers();

}  // namespace brelvo
