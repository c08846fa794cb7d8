// Tool-argument planning: a task turned into the argument object of one MCP tool by the language
// model, strictly for dispatch (anything off-schema is an error) or leniently for review (what
// could be grounded plus the required names still missing); the grounding check that flags
// values the model most likely invented; routing of a task text to one discovered tool; and the
// small schema and parsing helpers that the field lookups reuse. Error messages name the kind of
// fault and at most the reply's length, never its text or any task content. Pure apart from the
// provider call; safe from any thread.
#pragma once

#include "common/json_text.h"
#include "llm/provider.h"
#include "mcp_client/mcp_client.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brelvo {

// An unusable reply or an argument object that breaks the schema.
struct ToolArgumentError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::int64_t TOOL_ARGS_MAX_TOKENS = 1000;
inline constexpr std::int64_t TOOL_CLASSIFY_MAX_TOKENS = 50;

// The last user turn of the corrective retry.
extern const std::string_view TOOL_ARGS_RETRY_NUDGE;

struct ToolArgsRequest {
  json task;  // the task's serialised form (Task::to_dict)
  std::string tool_name;
  std::string description;
  json input_schema;                  // null when the tool has none
  std::optional<std::string> prompt;  // the user's task half of "tool_args"
  std::int64_t max_tokens = TOOL_ARGS_MAX_TOKENS;
  double temperature = 0.0;
};

// Drafts and validates. Throws ToolArgumentError (unusable after one corrective retry, a required
// key missing, a key outside a closed schema); provider errors pass through.
json build_tool_arguments(const ToolArgsRequest& request, LLMProvider& provider);

struct PreparedArguments {
  json arguments;                    // an object
  std::vector<std::string> missing;  // sorted required names absent from it
};

// Drafts, drops undeclared keys and reports the missing required ones. Throws ToolArgumentError
// only for an unusable reply; provider errors pass through.
PreparedArguments prepare_tool_arguments(const ToolArgsRequest& request, LLMProvider& provider);

// The system text of drafting: the context header filled (the caller-facing forms of the
// description and the schema), the task half, the rules.
std::string tool_args_system(const ToolArgsRequest& request);
// The one user message: the task's non-empty fields of interest as indent-2 JSON.
std::string tool_args_user_message(const json& task);

// One tool name exactly as listed, or "none"; never an invented name. A blank text or no named
// tool answers "none" without a model call. Provider errors pass through.
std::string suggest_tool_for_task(const std::string& task_text, const std::vector<mcp::ToolMeta>& tools,
                                  LLMProvider& provider, const std::optional<std::string>& prompt = std::nullopt,
                                  std::int64_t max_tokens = TOOL_CLASSIFY_MAX_TOKENS, double temperature = 0.0);

// task, context, owner, suggested_action, then each evidence quote, keeping the non-empty ones.
std::vector<std::string> task_grounding_texts(const json& task);

// Sorted argument names whose values look invented: placeholder wording anywhere, a required enum
// value outside its list, a required identifier-like value found in none of the texts.
std::vector<std::string> find_ungrounded_arguments(const json& arguments, const json& schema,
                                                   const std::vector<std::string>& grounding_texts);

// Whether a text value is placeholder wording ("<your-site>", "Replace with the actual ...").
bool is_placeholder_text(std::string_view value);
// Whether an argument name (or its property's `format`) marks an identifier.
bool is_identifier_like(const std::string& name, const json& property_schema);

// Throws ToolArgumentError when a required key is missing or a key lies outside a closed schema.
void validate_tool_arguments(const json& arguments, const json& schema);
// Sorted required names absent from the arguments; empty when the schema is not an object.
std::vector<std::string> missing_required(const json& arguments, const json& schema);
// Sorted names outside `properties` when `additionalProperties` is exactly false; else empty.
std::vector<std::string> undeclared_arguments(const json& arguments, const json& schema);
// The schema without its top-level `required`, "type" "object" added when absent; nullopt when
// the schema is not an object.
std::optional<json> draft_schema(const json& schema);

// Drops, at every depth, nulls, blank texts and containers left empty; a non-object gives {}.
json prune_empty_arguments(const json& arguments);
// Drops, at every depth, null members and null elements; everything else stays.
json prune_null_arguments(const json& arguments);

// Whether a schema counts as absent: null, or an empty object, list or text.
bool schema_is_empty(const json& schema);

// The tolerant parse of a reply into one JSON object. Throws ToolArgumentError.
json parse_json_object(const std::string& reply);

}  // namespace brelvo
