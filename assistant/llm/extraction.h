// Action items from a text (a meeting transcript, or a synced mail, calendar or chat item):
// one request to the language model with the locked extraction prompt, halving the text when it
// does not fit, and one corrective retry when the reply is not the JSON array asked for.
// Stateless; safe from any thread with a provider of that thread's own.
#pragma once

#include "common/json_text.h"
#include "llm/provider.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo {

// The model's reply (after the corrective retry) held no usable array. The message never
// contains any of the reply.
class ExtractionParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ExtractOptions {
  std::vector<std::string> categories;  // the user's tag labels
  std::vector<std::string> tools;       // tool names the model may suggest (plus "none")
  std::string mode = "strict";          // "strict" or "eager"; anything else counts as "strict"
  std::optional<std::string> prompt;    // custom task half; absent or blank: the built-in one
  std::int64_t max_tokens = 2000;
  double temperature = 0.0;
};

// Depth limit of the halving: at most 64 pieces.
inline constexpr int kMaxExtractionDepth = 6;

// The nudge sent as the last user turn of the corrective retry.
extern const std::string_view EXTRACTION_RETRY_NUDGE;
// Stands in for an empty failed reply in the retry's assistant turn (some services refuse an
// empty turn).
extern const std::string_view EMPTY_REPLY_PLACEHOLDER;

// The system prompt for `options` (categories, tools, mode, custom task half).
std::string build_extraction_system(const ExtractOptions& options);

// The suggestions in the model's order: objects as written, texts as {"task": trimmed text}.
// An empty or blank text returns [] without a request. Throws ContextLengthError when the text
// cannot be reduced enough (depth limit or no split), any other ProviderError unchanged, and
// ExtractionParseError when the corrective retry also gives no usable array.
std::vector<json> extract_action_items(const std::string& text, LLMProvider& provider,
                                       const ExtractOptions& options = {});

// The tolerant parse of one reply (whole text, else the first array found at a "[", a
// one-array wrapper object unwrapped). Throws ExtractionParseError.
std::vector<json> parse_action_items(const std::string& reply);

}  // namespace brelvo
