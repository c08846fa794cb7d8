// Every built-in prompt text of the transcript features, the registry of the ten prompts a user
// may tune (each split into a replaceable task half and locked text around it), and the
// composition of each prompt as sent. With the default task half a composed prompt is exactly
// the built-in one. Constants and pure functions: safe from any thread.
#pragma once

#include "common/json_text.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvo {

// Locked and default texts. Tokens in braces are filled by `fill` only where a composition
// below says so; every other brace is plain text.
extern const std::string_view GROUNDING;
extern const std::string_view TRIGGER_GROUNDING;
extern const std::string_view SESSION_SUMMARY_TASK;
// Appended to the session-summary prompt when a calendar entry matched the meeting.
extern const std::string_view SESSION_SUMMARY_MEETING_CONTEXT;
extern const std::string_view WINDOW_SUMMARY_TASK;
extern const std::string_view SESSION_ASK_TASK;
extern const std::string_view SESSION_ASK_TRANSCRIPTS_SUFFIX;  // token {transcripts}
extern const std::string_view SESSION_ROUTE_TASK;
extern const std::string_view SESSION_ROUTE_OUTPUT;
extern const std::string_view QUESTION_EXTRACT_TASK;  // token {names_clause}
extern const std::string_view QUESTION_EXTRACT_OUTPUT;
extern const std::string_view QUESTION_ALERT_TASK;  // token {names_clause}
extern const std::string_view QUESTION_ALERT_OUTPUT;
extern const std::string_view EXTRACTION_TASK;
extern const std::string_view EXTRACTION_DOUBT_RULES_STRICT;
extern const std::string_view EXTRACTION_DOUBT_RULES_EAGER;
extern const std::string_view EXTRACTION_OUTPUT;  // tokens {categories}, {tools}
extern const std::string_view TRIGGER_CAPTURE_DEFAULT;
extern const std::string_view TRIGGER_CATEGORY_TASKS_ACTION;
extern const std::string_view TRIGGER_CATEGORY_TASKS_PARKING_LOT;
extern const std::string_view TRIGGER_CATEGORY_TASKS_FOLLOW_UP;
extern const std::string_view TRIGGER_OUTPUT_FORMAT;
extern const std::string_view TRIGGER_DOUBT_RULES_STRICT;
extern const std::string_view TRIGGER_DOUBT_RULES_EAGER;
extern const std::string_view TOOL_ARGS_CONTEXT;  // tokens {name}, {description}, {schema}
extern const std::string_view TOOL_ARGS_TASK;
extern const std::string_view TOOL_ARGS_RULES;
extern const std::string_view TOOL_CLASSIFY_TASK;
extern const std::string_view TOOL_CLASSIFY_OUTPUT;  // token {listing}

// The when-in-doubt rule of a capture mode; any mode but "eager" counts as "strict".
std::string_view extraction_doubt_rule(std::string_view mode);
std::string_view trigger_doubt_rule(std::string_view mode);
// The built-in task half of a trigger category ("action", "parking_lot", "follow_up"), or nullopt.
std::optional<std::string_view> trigger_category_task(std::string_view category);

struct PromptPlaceholder {
  std::string token;
  std::string hint;
};

// One tunable prompt as the settings page shows it (locked texts with tokens unfilled).
struct PromptSpec {
  std::string id;
  std::string label;
  std::string group;
  std::string description;
  std::string default_text;  // the built-in task half (`default`)
  std::string locked_prefix;
  std::string locked_suffix;
  std::vector<PromptPlaceholder> placeholders;

  // {id, label, group, description, default, locked_prefix, locked_suffix, placeholders}.
  json to_json() const;
};

// The ten specs in the settings page's order.
const std::vector<PromptSpec>& REGISTRY();
// The registry entry of `id`, or nullptr for an id outside the registry.
const PromptSpec* SPECS_BY_ID(std::string_view id);

// The trimmed override when it is non-blank, else `default_text` unchanged.
std::string task_half(std::string_view default_text, const std::optional<std::string>& override_text);

using FillValues = std::vector<std::pair<std::string, std::string>>;

// Replaces each "{name}" of `values` in one left-to-right scan: substituted values are never
// scanned again, absent tokens are skipped, other braces stay. An empty map returns `tmpl`.
std::string fill(std::string_view tmpl, const FillValues& values);

// The task half for a trigger rule without its own capture instruction: the non-blank
// "trigger_capture" override of `prompts` (an object of texts; anything else counts as none),
// else the category's built-in text, else TRIGGER_CAPTURE_DEFAULT.
std::string trigger_task(const json& prompts, const std::optional<std::string>& category);

// " (the user is addressed as: "A", "B")" from the trimmed non-blank names; "" when none.
std::string names_clause(const std::vector<std::string>& user_names);

// Composed prompts as sent. `custom` is the user's override of the task half (absent or blank:
// the built-in one).
// GROUNDING, one blank, the task half, then `suffix`.
std::string compose_grounded(std::string_view default_task, const std::optional<std::string>& custom,
                             std::string_view suffix = {});
std::string compose_session_summary(const std::optional<std::string>& custom, bool with_meeting_context);
std::string compose_window_summary(const std::optional<std::string>& custom);
std::string compose_session_ask(const std::optional<std::string>& custom, const std::string& transcripts);
std::string compose_session_route(const std::optional<std::string>& custom);
// `clause` is the result of `names_clause`; it fills "{names_clause}" of the task half.
std::string compose_question_extract(const std::optional<std::string>& custom, const std::string& clause);
std::string compose_question_alert(const std::optional<std::string>& custom, const std::string& clause);
// The action-extraction system prompt: task half (not filled), the mode's rule, and the output
// contract naming the categories ("(none configured)" when empty) and the tools plus "none".
std::string compose_action_extraction(const std::optional<std::string>& custom,
                                      const std::vector<std::string>& categories, const std::vector<std::string>& tools,
                                      std::string_view mode);
// The rule's own capture instruction when non-blank, else `trigger_task(prompts, category)`.
std::string compose_trigger_capture(const std::optional<std::string>& rule_instruction, const json& prompts,
                                    const std::optional<std::string>& category, std::string_view mode);
// Values are used as given (the caller formats the schema and the listing).
std::string compose_tool_args(const std::optional<std::string>& custom, const std::string& name,
                              const std::string& description, const std::string& schema);
std::string compose_tool_classify(const std::optional<std::string>& custom, const std::string& listing);

}  // namespace brelvo
