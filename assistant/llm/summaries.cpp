#include "llm/summaries.h"

#include "common/text.h"
#include "llm/prompts.h"

#include <utility>

namespace brelvo {
namespace {

std::string text_field(const json& line, const char* key) {
  if (!line.is_object()) return "";
  auto it = line.find(key);
  if (it == line.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : dumps_compact(*it);
}

std::string summarize_resilient(LLMProvider& provider, const std::string& system, const std::string& text,
                                const SessionSummaryOptions& options, int depth) {
  std::optional<std::pair<std::string, std::string>> halves;
  try {
    return complete_one(provider, system, text, options.max_tokens, options.temperature);
  } catch (const ContextLengthError&) {
    if (depth >= MAX_REDUCE_DEPTH) throw;
    halves = halve_text(text);
    if (!halves) throw;
  }
  std::string left = summarize_resilient(provider, system, halves->first, options, depth + 1);
  std::string right = summarize_resilient(provider, system, halves->second, options, depth + 1);
  std::string combined = std::string(COMBINE_NOTES_INTRO) + "\n\n" + left + "\n\n" + right;
  return summarize_resilient(provider, system, combined, options, depth + 1);
}

}  // namespace

std::string complete_one(LLMProvider& provider, const std::string& system, const std::string& user,
                         std::int64_t max_tokens, double temperature) {
  CompleteOptions options;
  options.system = system;
  options.max_tokens = max_tokens;
  options.temperature = temperature;
  return trim(provider.complete({LLMMessage{"user", user}}, options).text);
}

const std::string_view COMBINE_NOTES_INTRO =
    "The text below is notes taken from consecutive parts of ONE meeting, in order. Produce a single unified "
    "summary from them:";

std::string format_lines(const json& lines) {
  std::string out;
  if (!lines.is_array()) return out;
  bool first = true;
  for (const auto& line : lines) {
    if (!first) out += '\n';
    first = false;
    std::string speaker = text_field(line, "speaker");
    std::string text = text_field(line, "text");
    out += speaker.empty() ? text : speaker + ": " + text;
  }
  return out;
}

std::string summarize_window(LLMProvider& provider, const json& lines, const WindowSummaryOptions& options) {
  return complete_one(provider, compose_window_summary(options.prompt), format_lines(lines), options.max_tokens,
                      options.temperature);
}

std::string summarize_session(LLMProvider& provider, const std::string& transcript,
                              const SessionSummaryOptions& options) {
  std::string system = compose_session_summary(options.prompt, options.meeting_context.has_value());
  std::string text = transcript;
  if (options.meeting_context) {
    text = "MEETING (from the calendar):\n" + *options.meeting_context + "\n\n--- TRANSCRIPT ---\n" + transcript;
  }
  return summarize_resilient(provider, system, text, options, 0);
}

}  // namespace brelvo
