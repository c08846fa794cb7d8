// The missing-field resolver: while a task is prepared, required arguments the draft lacks are
// looked up through the same server's read-only lookup tools in a bounded loop of model decision,
// one lookup call and a re-draft with the result in view, recorded in a trace. Never fails its
// caller: whatever goes wrong leaves the affected fields missing. No state between calls.
#pragma once

#include "common/json_text.h"
#include "llm/provider.h"
#include "mcp_client/mcp_client.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

// (lookup tool name, arguments) -> call result, bound by the caller to the server and its sign-in.
using LookupCaller = std::function<mcp::CallResult(const std::string& tool, const json& arguments)>;

inline constexpr int MAX_LOOKUPS = 3;
inline constexpr std::int64_t RESOLVER_MAX_TOKENS = 1000;
inline constexpr std::size_t LOOKUP_TEXT_LIMIT = 4000;

// The system texts, with their tokens unfilled ("{listing}"; "{name}" and "{schema}").
extern const std::string_view LOOKUP_DECISION_PROMPT;
extern const std::string_view LOOKUP_REDRAFT_PROMPT;

struct LookupTraceEntry {
  std::string tool;
  bool ok = false;  // the call succeeded and the tool reported no error
  json to_json() const { return json{{"tool", tool}, {"ok", ok}}; }
};

struct ResolvedArguments {
  json arguments;                         // an object
  std::vector<std::string> missing;       // sorted required names still absent
  std::vector<LookupTraceEntry> trace;    // one entry per lookup call, in call order
  std::vector<std::string> lookup_texts;  // each successful lookup's text, for grounding
};

// Asked before each lookup pass; false ends the loop there (a caller's deadline).
using PassGate = std::function<bool()>;

// `lookup_tools` must already have passed the read-only gate (the executing tool excluded); only
// those are ever called, each at most once. An empty `may_start_pass` never stops the loop.
ResolvedArguments resolve_missing_fields(const json& task, const json& arguments, const std::string& tool_name,
                                         const json& input_schema, const std::vector<mcp::ToolMeta>& lookup_tools,
                                         const LookupCaller& caller, LLMProvider& provider,
                                         int max_lookups = MAX_LOOKUPS, std::int64_t max_tokens = RESOLVER_MAX_TOKENS,
                                         const PassGate& may_start_pass = {});

// The named tools, each name once: of two with the same name the later, in the place of the first.
std::vector<const mcp::ToolMeta*> tools_by_name(const std::vector<const mcp::ToolMeta*>& tools);
std::vector<const mcp::ToolMeta*> tools_by_name(const std::vector<mcp::ToolMeta>& tools);

// The listing of lookup tools shared with the field-option search: per tool "- name: description"
// (first 200 characters), then "  schema: " and the schema as one-line JSON, or "(none)".
std::string lookup_listing(const std::vector<const mcp::ToolMeta*>& tools);

}  // namespace brelvo
