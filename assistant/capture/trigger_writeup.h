// The write-up of a voice-trigger hit: the model's reply parsed, the prompt composed for the hit,
// and the record built and handed to its destination (the raw line when no model answers). Pure
// over their arguments but for the one model call and the destination's store; any thread.
#pragma once

#include "common/json_text.h"
#include "config/app_config.h"
#include "diagnostics/diag_log.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

// Where a trigger record goes, by destination name; each returns what it stored.
using TriggerDestinations = std::map<std::string, std::function<json(const json& record)>>;

// A field of a hit or record, or null when absent.
json field_or_null(const json& object, const char* name);
// A text field of a hit or record; "" when absent or not a text.
std::string text_field(const json& object, const char* name);

// The parse of a trigger write-up reply.
struct TriggerReply {
  bool capture = true;
  std::string text;
  std::vector<std::string> evidence;
};
TriggerReply parse_trigger_response(std::string_view reply);

// The system prompt for a trigger hit: the grounding, the rule's own instruction (or the
// category's task half) and the output contract with the capture mode's doubt rule.
std::string trigger_system(const AppConfig& config, const json& hit);

// The trigger record written up for `hit` and handed to its destination: returns what the
// destination returned, or the record itself when the model judged there was nothing new.
json process_trigger(const AppConfig& config, const json& hit, const TriggerDestinations& destinations,
                     SecretReader* secrets, DiagLog* diag);
// The same, leaving the record as written up in `record` (with `error` when the model failed and
// `skipped` when it judged there was nothing new).
json process_trigger_record(const AppConfig& config, const json& hit, const TriggerDestinations& destinations,
                            SecretReader* secrets, DiagLog* diag, json& record);

}  // namespace brelvo
