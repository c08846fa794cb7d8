#include "llm/field_resolver.h"

#include "common/text.h"
#include "llm/prompts.h"
#include "llm/tool_args.h"

#include <algorithm>
#include <optional>

namespace brelvo {

const std::string_view LOOKUP_DECISION_PROMPT =
    "A tool call is being prepared but some required arguments\n"
    "are unknown. You may consult ONE of these read-only lookup tools to find the\n"
    "missing value(s):\n"
    "{listing}\n"
    "\n"
    "Reply with ONLY a JSON object, no prose, no markdown fences:\n"
    "{\"tool\": \"<EXACTLY one name from the list>\", \"arguments\": {...}}\n"
    "or, if no listed tool could plausibly supply the missing value(s):\n"
    "{\"tool\": null}\n"
    "The arguments must conform to the chosen tool's schema; prefer broad listing\n"
    "over narrow guessing (e.g. list all projects rather than guessing a key).\n"
    "Never invent tool names.";

const std::string_view LOOKUP_REDRAFT_PROMPT =
    "You produce the JSON arguments for a single tool call.\n"
    "Tool name: {name}\n"
    "The tool's argument JSON schema:\n"
    "{schema}\n"
    "\n"
    "You previously drafted arguments but some required values were unknown. A\n"
    "lookup tool was consulted; its result is included in the conversation. Build\n"
    "the COMPLETE argument object again:\n"
    "- Return ONLY a JSON object, no prose, no markdown fences.\n"
    "- Keep the previously drafted values unless the lookup contradicts them.\n"
    "- Fill the missing field(s) from the lookup result when it contains the\n"
    "  answer (match on names/titles mentioned in the task).\n"
    "- If the lookup result does not contain the answer, leave that field out —\n"
    "  never invent identifiers.\n"
    "- Never add properties the schema does not define.";

namespace {

json task_member(const json& task, const char* key) {
  if (!task.is_object()) return nullptr;
  auto it = task.find(key);
  return it == task.end() ? json(nullptr) : *it;
}

json names_json(const std::vector<std::string>& names) {
  json out = json::array();
  for (const auto& n : names) out.push_back(n);
  return out;
}

struct Choice {
  std::string tool;
  json arguments;
};

// nullopt: stop the loop (no tool helps, an unusable reply or a failed exchange).
std::optional<Choice> decide(const json& task, const json& arguments, const std::vector<std::string>& missing,
                             const std::vector<const mcp::ToolMeta*>& candidates, LLMProvider& provider,
                             std::int64_t max_tokens) {
  json names = json::array();
  for (const auto* t : candidates) names.push_back(t->name);
  names.push_back(nullptr);
  json user = json::object();
  user["task"] = task_member(task, "task");
  user["context"] = task_member(task, "context");
  user["arguments_so_far"] = arguments;
  user["missing_required_fields"] = names_json(missing);

  CompleteOptions options;
  options.system = fill(LOOKUP_DECISION_PROMPT, {{"listing", lookup_listing(candidates)}});
  options.max_tokens = max_tokens;
  options.temperature = 0.0;
  options.json_schema = json{{"type", "object"},
                             {"properties", {{"tool", {{"enum", names}}}, {"arguments", {{"type", "object"}}}}},
                             {"required", json::array({"tool"})}};
  try {
    json reply = parse_json_object(provider.complete({{"user", dumps_pretty(user)}}, options).text);
    auto tool = reply.find("tool");
    if (tool == reply.end() || tool->is_null()) return std::nullopt;
    Choice choice;
    choice.tool = tool->is_string() ? tool->get<std::string>() : dumps_compact(*tool);
    auto args = reply.find("arguments");
    choice.arguments = args != reply.end() && args->is_object() ? *args : json::object();
    return choice;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<json> redraft(const json& task, const json& arguments, const std::vector<std::string>& missing,
                            const std::string& tool_name, const json& schema, const std::string& lookup_tool,
                            const std::string& lookup_text, LLMProvider& provider, std::int64_t max_tokens) {
  json user = json::object();
  user["task"] = task_member(task, "task");
  user["context"] = task_member(task, "context");
  user["previous_arguments"] = arguments;
  user["missing_required_fields"] = names_json(missing);
  user["lookup_tool"] = lookup_tool;
  user["lookup_result"] = lookup_text;

  CompleteOptions options;
  options.system =
      fill(LOOKUP_REDRAFT_PROMPT,
           {{"name", tool_name}, {"schema", schema_is_empty(schema) ? "(none provided)" : dumps_pretty(schema)}});
  options.max_tokens = max_tokens;
  options.temperature = 0.0;
  options.json_schema = draft_schema(schema);
  try {
    return prune_empty_arguments(parse_json_object(provider.complete({{"user", dumps_pretty(user)}}, options).text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<const mcp::ToolMeta*> tools_by_name(const std::vector<const mcp::ToolMeta*>& tools) {
  std::vector<const mcp::ToolMeta*> out;
  for (const auto* t : tools) {
    if (t->name.empty()) continue;
    auto same = std::find_if(out.begin(), out.end(), [&](const auto* o) { return o->name == t->name; });
    if (same != out.end()) {
      *same = t;
    } else {
      out.push_back(t);
    }
  }
  return out;
}

std::vector<const mcp::ToolMeta*> tools_by_name(const std::vector<mcp::ToolMeta>& tools) {
  std::vector<const mcp::ToolMeta*> all;
  for (const auto& t : tools) all.push_back(&t);
  return tools_by_name(all);
}

std::string lookup_listing(const std::vector<const mcp::ToolMeta*>& tools) {
  std::string out;
  for (const auto* t : tools) {
    if (!out.empty()) out += '\n';
    out += "- " + t->name + ": " + utf8_head(t->description, 200) +
           "\n  schema: " + (schema_is_empty(t->input_schema) ? std::string("(none)") : dumps_compact(t->input_schema));
  }
  return out;
}

ResolvedArguments resolve_missing_fields(const json& task, const json& arguments, const std::string& tool_name,
                                         const json& input_schema, const std::vector<mcp::ToolMeta>& lookup_tools,
                                         const LookupCaller& caller, LLMProvider& provider, int max_lookups,
                                         std::int64_t max_tokens, const PassGate& may_start_pass) {
  ResolvedArguments out;
  out.arguments = arguments.is_object() ? arguments : json::object();
  out.missing = missing_required(out.arguments, input_schema);

  std::vector<const mcp::ToolMeta*> candidates = tools_by_name(lookup_tools);
  auto drop = [&](const std::string& name) {
    candidates.erase(
        std::remove_if(candidates.begin(), candidates.end(), [&](const auto* c) { return c->name == name; }),
        candidates.end());
  };

  for (int pass = 0; pass < max_lookups; ++pass) {
    if (out.missing.empty() || candidates.empty()) break;
    if (may_start_pass && !may_start_pass()) break;
    auto choice = decide(task, out.arguments, out.missing, candidates, provider, max_tokens);
    if (!choice) break;
    if (std::none_of(candidates.begin(), candidates.end(), [&](const auto* c) { return c->name == choice->tool; }))
      break;

    mcp::CallResult result;
    try {
      if (caller) result = caller(choice->tool, choice->arguments);
    } catch (...) {
      result = mcp::CallResult{};
    }
    const bool ok = result.ok && !result.is_error;
    out.trace.push_back({choice->tool, ok});
    if (!ok) {
      drop(choice->tool);
      continue;
    }
    std::string text = utf8_head(join_texts(result.content, "\n"), LOOKUP_TEXT_LIMIT);
    out.lookup_texts.push_back(text);

    auto next =
        redraft(task, out.arguments, out.missing, tool_name, input_schema, choice->tool, text, provider, max_tokens);
    if (!next) break;
    out.arguments = std::move(*next);
    for (const auto& name : undeclared_arguments(out.arguments, input_schema)) out.arguments.erase(name);
    out.missing = missing_required(out.arguments, input_schema);
    drop(choice->tool);
  }
  return out;
}

}  // namespace brelvo
