#include "llm/extraction.h"

#include "common/text.h"
#include "llm/prompts.h"

namespace brelvo {

const std::string_view EXTRACTION_RETRY_NUDGE =
    "Your previous reply was not a bare JSON array. Respond again with ONLY the JSON array described in the system "
    "prompt — no prose, no explanations, no markdown fences. If there are no action items, respond with [].";

const std::string_view EMPTY_REPLY_PLACEHOLDER = "(empty reply)";

std::string build_extraction_system(const ExtractOptions& options) {
  return compose_action_extraction(options.prompt, options.categories, options.tools, options.mode);
}

std::vector<json> parse_action_items(const std::string& reply) {
  const std::string text = trim(reply);
  if (text.empty()) throw ExtractionParseError("model returned an empty response");

  std::optional<json> value = try_parse_json(text);
  if (!value) {
    value = JsonSalvage(text).first_at('[');
    if (!value)
      throw ExtractionParseError("model response contained no JSON array (" + std::to_string(code_point_count(text)) +
                                 " chars)");
  }

  if (value->is_object()) {
    const json* only_array = nullptr;
    int arrays = 0;
    for (const auto& [key, member] : value->items()) {
      if (member.is_array()) {
        ++arrays;
        only_array = &member;
      }
    }
    if (arrays == 1) value = json(*only_array);
  }
  if (!value->is_array()) throw ExtractionParseError("expected a JSON array of action items");

  std::vector<json> items;
  for (const auto& element : *value) {
    if (element.is_object()) {
      items.push_back(element);
    } else if (element.is_string()) {
      std::string task = trim(element.get<std::string>());
      if (!task.empty()) items.push_back(json{{"task", task}});
    }
  }
  return items;
}

namespace {

std::vector<json> extract_at(const std::string& text, LLMProvider& provider, const ExtractOptions& options,
                             const std::string& system, int depth) {
  if (trim(text).empty()) return {};
  CompleteOptions call;
  call.system = system;
  call.max_tokens = options.max_tokens;
  call.temperature = options.temperature;

  std::vector<LLMMessage> messages = {{"user", text}};
  LLMResponse first;
  try {
    first = provider.complete(messages, call);
  } catch (const ContextLengthError&) {
    auto halves = depth >= kMaxExtractionDepth ? std::nullopt : halve_text(text);
    if (!halves) throw;
    std::vector<json> items = extract_at(halves->first, provider, options, system, depth + 1);
    std::vector<json> right = extract_at(halves->second, provider, options, system, depth + 1);
    items.insert(items.end(), std::make_move_iterator(right.begin()), std::make_move_iterator(right.end()));
    return items;
  }

  try {
    return parse_action_items(first.text);
  } catch (const ExtractionParseError&) {
    // One corrective retry; its own failures (a parse failure or any provider error) go to the caller.
    std::string failed = first.text.empty() ? std::string(EMPTY_REPLY_PLACEHOLDER) : first.text;
    messages.push_back({"assistant", failed});
    messages.push_back({"user", std::string(EXTRACTION_RETRY_NUDGE)});
    return parse_action_items(provider.complete(messages, call).text);
  }
}

}  // namespace

std::vector<json> extract_action_items(const std::string& text, LLMProvider& provider, const ExtractOptions& options) {
  return extract_at(text, provider, options, build_extraction_system(options), 0);
}

}  // namespace brelvo
