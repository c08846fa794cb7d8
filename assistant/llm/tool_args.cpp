#include "llm/tool_args.h"

#include "common/text.h"
#include "llm/prompts.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

namespace brelvo {

const std::string_view TOOL_ARGS_RETRY_NUDGE =
    "Your previous reply was not a bare JSON object. Respond again with ONLY the JSON object of tool arguments — no "
    "prose, no explanations, no markdown fences.";

namespace {

bool is_blank_text(const json& v) {
  return v.is_string() && trim(v.get_ref<const std::string&>()).empty();
}

// A non-empty text or a non-empty list.
bool non_empty_field(const json& v) {
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array()) return !v.empty();
  return false;
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_member(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// One compiled pattern, shared by every thread (PCRE2 code is read-only once compiled; each match
// brings its own match data).
struct Pattern {
  explicit Pattern(const char* source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset, nullptr);
  }
  ~Pattern() { pcre2_code_free(code); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool search(std::string_view text) const {
    if (!code) return false;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    if (!match) return false;
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.get(), nullptr) >= 0;
  }

  pcre2_code* code = nullptr;
};

const std::vector<std::unique_ptr<Pattern>>& placeholder_patterns() {
  static const std::vector<std::unique_ptr<Pattern>> patterns = [] {
    std::vector<std::unique_ptr<Pattern>> p;
    for (const char* source : {
             R"(\(\s*replace[^)]*\))",
             R"(\breplace with (?:the )?actual\b)",
             R"(\bactual value\b)",
             R"(\byour[-_ ](?:domain|site|key|id|token|value|account|project)\b)",
             R"(\bplaceholder\b)",
             R"(\A<[^<>]+>\z)",
         })
      p.push_back(std::make_unique<Pattern>(source));
    return p;
  }();
  return patterns;
}

json prune_empty(const json& v, bool& empty) {
  if (v.is_null() || is_blank_text(v)) {
    empty = true;
    return v;
  }
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [key, value] : v.items()) {
      bool gone = false;
      json kept = prune_empty(value, gone);
      if (!gone) out[key] = std::move(kept);
    }
    empty = out.empty();
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& element : v) {
      bool gone = false;
      json kept = prune_empty(element, gone);
      if (!gone) out.push_back(std::move(kept));
    }
    empty = out.empty();
    return out;
  }
  empty = false;
  return v;
}

json prune_null(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [key, value] : v.items())
      if (!value.is_null()) out[key] = prune_null(value);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& element : v)
      if (!element.is_null()) out.push_back(prune_null(element));
    return out;
  }
  return v;
}

LLMResponse complete_draft(LLMProvider& provider, const std::vector<LLMMessage>& messages, const std::string& system,
                           const ToolArgsRequest& request) {
  CompleteOptions options;
  options.system = system;
  options.max_tokens = request.max_tokens;
  options.temperature = request.temperature;
  options.json_schema = draft_schema(request.input_schema);
  return provider.complete(messages, options);
}

// The shared core of both policies: one completion, one corrective retry on an unusable reply.
json draft(const ToolArgsRequest& request, LLMProvider& provider) {
  const std::string system = tool_args_system(request);
  std::vector<LLMMessage> messages = {{"user", tool_args_user_message(request.task)}};
  LLMResponse first = complete_draft(provider, messages, system, request);
  try {
    return prune_empty_arguments(parse_json_object(first.text));
  } catch (const ToolArgumentError&) {
    messages.push_back({"assistant", first.text});
    messages.push_back({"user", std::string(TOOL_ARGS_RETRY_NUDGE)});
    return prune_empty_arguments(parse_json_object(complete_draft(provider, messages, system, request).text));
  }
}

}  // namespace

bool schema_is_empty(const json& schema) {
  if (schema.is_null()) return true;
  if (schema.is_object() || schema.is_array()) return schema.empty();
  if (schema.is_string()) return schema.get_ref<const std::string&>().empty();
  return false;
}

std::string tool_args_system(const ToolArgsRequest& request) {
  std::string description = request.description.empty() ? "(none provided)" : request.description;
  std::string schema = schema_is_empty(request.input_schema) ? "(none provided)" : dumps_pretty(request.input_schema);
  return compose_tool_args(request.prompt, request.tool_name, description, schema);
}

std::string tool_args_user_message(const json& task) {
  json payload = json::object();
  for (const char* key : {"task", "owner", "context", "suggested_action", "tags", "evidence"}) {
    const json* v = member(task, key);
    if (v && non_empty_field(*v)) payload[key] = *v;
  }
  return dumps_pretty(payload);
}

json build_tool_arguments(const ToolArgsRequest& request, LLMProvider& provider) {
  json arguments = draft(request, provider);
  validate_tool_arguments(arguments, request.input_schema);
  return arguments;
}

PreparedArguments prepare_tool_arguments(const ToolArgsRequest& request, LLMProvider& provider) {
  json arguments = draft(request, provider);
  for (const auto& name : undeclared_arguments(arguments, request.input_schema)) arguments.erase(name);
  PreparedArguments out;
  out.missing = missing_required(arguments, request.input_schema);
  out.arguments = std::move(arguments);
  return out;
}

std::string suggest_tool_for_task(const std::string& task_text, const std::vector<mcp::ToolMeta>& tools,
                                  LLMProvider& provider, const std::optional<std::string>& prompt,
                                  std::int64_t max_tokens, double temperature) {
  std::vector<const mcp::ToolMeta*> named;
  for (const auto& t : tools)
    if (!t.name.empty()) named.push_back(&t);
  const std::string text = trim(task_text);
  if (text.empty() || named.empty()) return "none";

  std::string listing;
  json names = json::array();
  for (const auto* t : named) {
    if (!listing.empty()) listing += '\n';
    listing += "- " + t->name + ": " + utf8_head(t->description, 200);
    names.push_back(t->name);
  }
  names.push_back("none");

  CompleteOptions options;
  options.system = compose_tool_classify(prompt, listing);
  options.max_tokens = max_tokens;
  options.temperature = temperature;
  options.json_schema = json{{"type", "string"}, {"enum", names}};
  std::string answer = trim(provider.complete({{"user", text}}, options).text);

  auto strip_char = [](char c) { return c == '`' || c == '"' || c == '\'' || c == ' ' || c == '.'; };
  std::size_t begin = 0, end = answer.size();
  while (begin < end && strip_char(answer[begin])) ++begin;
  while (end > begin && strip_char(answer[end - 1])) --end;
  const std::string lowered = unicode_lower(std::string_view(answer).substr(begin, end - begin));

  const mcp::ToolMeta* exact = nullptr;
  for (const auto* t : named)
    if (unicode_lower(t->name) == lowered) exact = t;  // the later of two that differ only in case
  if (exact) return exact->name;

  const mcp::ToolMeta* mentioned = nullptr;
  int count = 0;
  for (const auto* t : named) {
    if (lowered.find(unicode_lower(t->name)) != std::string::npos) {
      ++count;
      mentioned = t;
    }
  }
  return count == 1 ? mentioned->name : "none";
}

std::vector<std::string> task_grounding_texts(const json& task) {
  std::vector<std::string> out;
  for (const char* key : {"task", "context", "owner", "suggested_action"}) {
    std::string t = text_member(task, key);
    if (!t.empty()) out.push_back(std::move(t));
  }
  const json* evidence = member(task, "evidence");
  if (evidence && evidence->is_array()) {
    for (const auto& quote : *evidence) {
      if (quote.is_null()) continue;
      std::string t = scalar_text(quote);
      if (!t.empty()) out.push_back(std::move(t));
    }
  }
  return out;
}

bool is_placeholder_text(std::string_view value) {
  const std::string clean = utf8_sanitize(value);
  for (const auto& pattern : placeholder_patterns())
    if (pattern->search(clean)) return true;
  return false;
}

bool is_identifier_like(const std::string& name, const json& property_schema) {
  if (const json* format = member(property_schema, "format"); format && format->is_string()) {
    std::string f = ascii_lower(format->get<std::string>());
    if (f == "uri-reference" || f == "uri" || f == "uuid") return true;
  }
  static constexpr std::array<std::string_view, 12> endings = {"id",  "ids", "key", "keys", "uuid", "guid",
                                                               "gid", "arn", "ref", "code", "sku",  "slug"};
  const std::string lowered = ascii_lower(name);
  for (auto ending : endings) {
    if (lowered.size() < ending.size() || lowered.compare(lowered.size() - ending.size(), ending.size(), ending) != 0)
      continue;
    if (lowered.size() == ending.size()) return true;
    char before = lowered[lowered.size() - ending.size() - 1];
    if (before == '_' || before == '-' || before == '.') return true;
  }
  static constexpr std::array<std::string_view, 12> camel = {"Id",  "Ids", "Key", "Keys", "Uuid", "Guid",
                                                             "Gid", "Arn", "Ref", "Code", "Sku",  "Slug"};
  for (auto ending : camel)
    if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
      return true;
  return false;
}

std::vector<std::string> find_ungrounded_arguments(const json& arguments, const json& schema,
                                                   const std::vector<std::string>& grounding_texts) {
  if (!schema.is_object() || !arguments.is_object()) return {};
  std::string corpus;
  for (const auto& text : grounding_texts) {
    if (text.empty()) continue;
    if (!corpus.empty()) corpus += ' ';
    corpus += alnum_lower(text);
  }

  std::set<std::string> flagged;
  for (const auto& [name, value] : arguments.items())
    if (value.is_string() && is_placeholder_text(value.get_ref<const std::string&>())) flagged.insert(name);

  const json* required = member(schema, "required");
  const json* properties = member(schema, "properties");
  if (required && required->is_array()) {
    for (const auto& entry : *required) {
      if (!entry.is_string()) continue;
      const std::string& name = entry.get_ref<const std::string&>();
      auto it = arguments.find(name);
      if (it == arguments.end() || flagged.count(name)) continue;
      const json* property = properties ? member(*properties, name.c_str()) : nullptr;
      static const json no_property = json::object();
      const json& prop = property && property->is_object() ? *property : no_property;
      if (const json* options = member(prop, "enum"); options && options->is_array()) {
        if (std::find(options->begin(), options->end(), *it) == options->end()) flagged.insert(name);
        continue;
      }
      if (!is_identifier_like(name, prop) || it->is_boolean()) continue;
      std::string normalised = alnum_lower(scalar_text(*it));
      if (normalised.size() < 2) continue;
      if (corpus.find(normalised) == std::string::npos) flagged.insert(name);
    }
  }
  return {flagged.begin(), flagged.end()};
}

void validate_tool_arguments(const json& arguments, const json& schema) {
  auto missing = missing_required(arguments, schema);
  if (!missing.empty()) throw ToolArgumentError("missing required argument(s): " + join_texts(missing, ", "));
  auto extra = undeclared_arguments(arguments, schema);
  if (!extra.empty()) throw ToolArgumentError("argument(s) not in the tool schema: " + join_texts(extra, ", "));
}

std::vector<std::string> missing_required(const json& arguments, const json& schema) {
  const json* required = member(schema, "required");
  if (!required || !required->is_array()) return {};
  std::set<std::string> missing;
  for (const auto& entry : *required) {
    if (!entry.is_string()) continue;
    const std::string& name = entry.get_ref<const std::string&>();
    if (!arguments.is_object() || !arguments.contains(name)) missing.insert(name);
  }
  return {missing.begin(), missing.end()};
}

std::vector<std::string> undeclared_arguments(const json& arguments, const json& schema) {
  const json* properties = member(schema, "properties");
  const json* additional = member(schema, "additionalProperties");
  if (!properties || !properties->is_object() || !additional || !additional->is_boolean() || additional->get<bool>())
    return {};
  if (!arguments.is_object()) return {};
  std::set<std::string> extra;
  for (const auto& [name, value] : arguments.items())
    if (!properties->contains(name)) extra.insert(name);
  return {extra.begin(), extra.end()};
}

std::optional<json> draft_schema(const json& schema) {
  if (!schema.is_object()) return std::nullopt;
  json out = schema;
  out.erase("required");
  if (!out.contains("type")) out["type"] = "object";
  return out;
}

json prune_empty_arguments(const json& arguments) {
  if (!arguments.is_object()) return json::object();
  bool empty = false;
  return prune_empty(arguments, empty);
}

json prune_null_arguments(const json& arguments) {
  return prune_null(arguments);
}

json parse_json_object(const std::string& reply) {
  const std::string text = trim(reply);
  if (text.empty()) throw ToolArgumentError("model returned an empty response");
  if (auto whole = try_parse_json(text)) {
    if (!whole->is_object()) throw ToolArgumentError("expected a JSON object of tool arguments");
    return std::move(*whole);
  }
  if (auto found = JsonSalvage(text).first_at('{')) return std::move(*found);
  throw ToolArgumentError("model response contained no JSON object (" + std::to_string(code_point_count(text)) +
                          " chars)");
}

}  // namespace brelvo
