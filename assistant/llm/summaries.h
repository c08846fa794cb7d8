// Summaries of transcript text: the live catch-up of the last minutes of a meeting, and meeting
// notes for a whole saved session that survive any context size by map-reduce (halve what does
// not fit, summarise both halves, then combine their notes). Stateless; safe from any thread
// with a provider of that thread's own.
#pragma once

#include "common/json_text.h"
#include "llm/provider.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelvo {

// How many times a map-reduce caller halves its input before letting the overflow through.
inline constexpr int MAX_REDUCE_DEPTH = 6;

// Opens the text of the combine step, followed by two line feeds and the two partial notes.
extern const std::string_view COMBINE_NOTES_INTRO;

// One completion of one user turn with a system text; the reply trimmed. Provider errors pass.
std::string complete_one(LLMProvider& provider, const std::string& system, const std::string& user,
                         std::int64_t max_tokens, double temperature);

// One text line per transcript line object ({speaker?, text?}): "speaker: text" when the
// speaker is non-empty, else the text alone; joined by line feeds.
std::string format_lines(const json& lines);

struct WindowSummaryOptions {
  std::optional<std::string> prompt;  // custom task half; absent or blank: the built-in one
  std::int64_t max_tokens = 400;
  double temperature = 0.0;
};

// The catch-up prose for `lines` (an array of line objects), trimmed. Provider errors pass.
std::string summarize_window(LLMProvider& provider, const json& lines, const WindowSummaryOptions& options = {});

struct SessionSummaryOptions {
  std::optional<std::string> prompt;  // custom task half; absent or blank: the built-in one
  std::int64_t max_tokens = 1200;
  double temperature = 0.0;
  std::optional<std::string> meeting_context;  // the matched calendar entry, sent above the transcript
};

// Meeting notes for a whole transcript, trimmed. On ContextLengthError the text is halved
// (`halve_text`), both halves are summarised and their notes combined, down to
// MAX_REDUCE_DEPTH levels; an overflow that cannot be split further passes to the caller, as
// does every other provider error.
std::string summarize_session(LLMProvider& provider, const std::string& transcript,
                              const SessionSummaryOptions& options = {});

}  // namespace brelvo
