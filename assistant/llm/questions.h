// Questions over transcripts: answering over saved sessions and choosing which to read; finding
// the question just put to the user (with a fallback that needs no model); and the two-stage
// live question alert, a cheap gate on every line of the other participants and a model
// confirmation of the lines that pass. Stateless; safe from any thread with a provider of that
// thread's own. No operation raises on a badly formatted reply; provider errors pass through.
#pragma once

#include "common/json_text.h"
#include "llm/provider.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

// The 26 words that open a question ("what", "can", "is", "anyone", ...).
extern const std::vector<std::string_view> QUESTION_WORDS;

// Lower-cased and trimmed: non-empty, and holding a "?" or opening with a question word (the
// part before the first run of white space or commas).
bool is_question_like(std::string_view text);

// The cheap gate of the live alert: a question-like text, or one that names a user name as a
// whole word (Unicode word boundaries, the name taken literally, case ignored). No model call.
bool looks_like_question(std::string_view text, const std::vector<std::string>& user_names);

// The trimmed text of the latest question-like line whose speaker is exactly "Others"
// (`lines`: an array of {speaker?, text?}), or nullopt.
std::optional<std::string> fallback_question(const json& lines);

// The tolerant object parse of a reply: trimmed; a fenced reply loses its backtick runs and
// whatever precedes its first "{"; then the whole rest must be one JSON object. nullopt else.
std::optional<json> parse_reply_object(std::string_view reply);

struct AskOptions {
  std::optional<std::string> prompt;  // custom task half; absent or blank: the built-in one
  std::int64_t max_tokens = 1000;
  double temperature = 0.0;
  json history = json::array();  // earlier {question, answer} turns, oldest first
};

// The answer to `question` over `transcripts` (which travel in the system prompt), trimmed.
// No splitting: a context overflow passes to the caller.
std::string ask_transcripts(LLMProvider& provider, const std::string& transcripts, const std::string& question,
                            const AskOptions& options = {});

struct RouteOptions {
  std::optional<std::string> prompt;
  std::int64_t max_tokens = 300;
  double temperature = 0.0;
};

// Session ids the model picked from `catalog` for `question`, most relevant first, each once;
// empty when the reply holds no usable object. The caller checks them against its catalog.
std::vector<std::string> route_sessions(LLMProvider& provider, const std::string& catalog, const std::string& question,
                                        const RouteOptions& options = {});

struct QuestionOptions {
  std::optional<std::string> prompt;
  std::int64_t max_tokens = 300;
  double temperature = 0.0;
};

struct ExtractedQuestion {
  bool found = false;
  std::string question;
  std::string context;
};

// The most recent question put to the user in `lines`. `found` needs a truthy "found" and a
// non-empty question; an unusable reply gives found false with empty texts.
ExtractedQuestion extract_question(LLMProvider& provider, const json& lines, const std::vector<std::string>& user_names,
                                   const QuestionOptions& options = {});

struct AlertOptions {
  std::optional<std::string> prompt;
  std::int64_t max_tokens = 200;
  double temperature = 0.0;
};

struct QuestionAlert {
  bool asked = false;
  std::string question;
};

// Whether the last lines of `context` put a question to the user now. `asked` needs "asked"
// to be JSON true (not merely truthy) and a non-empty question; an unusable reply never alerts.
QuestionAlert confirm_question_alert(LLMProvider& provider, const std::string& context,
                                     const std::vector<std::string>& user_names, const AlertOptions& options = {});

}  // namespace brelvo
