// Field option search: candidate values for one argument of the review dialog, from the same
// server's read-only lookup tools. The deterministic path comes first at every step (a cached
// decision, a decisive ranking, deterministic extraction) and never touches the provider; the
// model is asked at most twice (a decision, an extraction) and the lookup called at most once.
// `search_options` never fails: every problem becomes an error text. No state between calls.
#pragma once

#include "common/json_text.h"
#include "llm/field_resolver.h"
#include "llm/provider.h"
#include "mcp_client/mcp_client.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvo {

inline constexpr std::size_t FIELD_OPTIONS_LIMIT = 50;
inline constexpr std::int64_t LOOKUP_DECISION_MAX_TOKENS = 800;
inline constexpr std::int64_t OPTION_EXTRACTION_MAX_TOKENS = 1500;

// The system texts with their tokens unfilled ("{field}", "{tool}", "{listing}"; "{field}").
extern const std::string_view FIELD_LOOKUP_DECISION_PROMPT;
extern const std::string_view OPTION_EXTRACTION_PROMPT;

struct FieldOption {
  std::string value;
  std::string label;
  json to_json() const { return json{{"value", value}, {"label", label}}; }
  bool operator==(const FieldOption&) const = default;
};

struct FieldOptionsResult {
  bool ok = false;
  std::vector<FieldOption> options;
  std::optional<std::string> tool;  // the lookup tool called or about to be called
  json decision;                    // the decision record, or null
  std::optional<std::string> error;
  bool needs_auth = false;
  json to_json() const;  // {ok, options, tool, decision, error, needs_auth}
};

struct FieldSearchRequest {
  json task;  // the task's serialised form; its `task` and `context` are shown to the model
  std::string field;
  std::string field_description;
  std::string tool_name;   // the executing tool
  json current_arguments;  // null when absent
  std::string query;
  std::vector<mcp::ToolMeta> lookup_tools;  // already through the read-only gate
  json decision;                            // the cached decision, or null
  std::optional<std::string> forced_tool;   // a lookup tool the user picked
  std::size_t limit = FIELD_OPTIONS_LIMIT;
};

FieldOptionsResult search_options(const FieldSearchRequest& request, const LookupCaller& caller, LLMProvider& provider);

// Tools scoring above 0 for the field, best first; equal scores keep the given order.
std::vector<std::pair<int, const mcp::ToolMeta*>> rank_lookup_tools(const std::string& field,
                                                                    const std::string& field_description,
                                                                    const std::vector<mcp::ToolMeta>& tools);
// The ranking points into `tools`: a temporary list would leave it dangling.
std::vector<std::pair<int, const mcp::ToolMeta*>> rank_lookup_tools(const std::string&, const std::string&,
                                                                    std::vector<mcp::ToolMeta>&&) = delete;

// The model's decision among `tools`: {tool, arguments, query_param}, or nullopt for "no tool
// helps". Throws ToolArgumentError on an unusable reply; provider errors pass through.
std::optional<json> decide_lookup(const FieldSearchRequest& request, const std::vector<const mcp::ToolMeta*>& tools,
                                  LLMProvider& provider, std::int64_t max_tokens = LOOKUP_DECISION_MAX_TOKENS);

// A decision for the tool the user picked, `manual` true; never throws.
json manual_decision(const FieldSearchRequest& request, const mcp::ToolMeta& tool, LLMProvider& provider);

// The lookup argument that most likely carries search text, or nullopt.
std::optional<std::string> guess_query_param(const json& input_schema);

// Options found deterministically in the result texts; never throws.
std::vector<FieldOption> extract_options(const std::vector<std::string>& texts, const std::string& field,
                                         const std::string& query = "", std::size_t limit = FIELD_OPTIONS_LIMIT);

// Options the model names that occur in the result texts; never throws (no options on failure).
std::vector<FieldOption> extract_options_llm(const std::vector<std::string>& texts, const std::string& field,
                                             LLMProvider& provider, const std::string& query = "",
                                             std::size_t limit = FIELD_OPTIONS_LIMIT,
                                             std::int64_t max_tokens = OPTION_EXTRACTION_MAX_TOKENS);

}  // namespace brelvo
