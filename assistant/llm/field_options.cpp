#include "llm/field_options.h"

#include "common/text.h"
#include "llm/prompts.h"
#include "llm/tool_args.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

namespace brelvo {

const std::string_view FIELD_LOOKUP_DECISION_PROMPT =
    "The user is filling in the \"{field}\" argument for an upcoming\n"
    "call to the tool \"{tool}\" and wants candidate values to choose from. You may\n"
    "consult ONE of these read-only lookup tools:\n"
    "{listing}\n"
    "\n"
    "Reply with ONLY a JSON object, no prose, no markdown fences:\n"
    "{\"tool\": \"<EXACTLY one name from the list>\", \"arguments\": {...},\n"
    " \"query_param\": \"<name of the chosen tool's argument that carries the user's search text, or null>\"}\n"
    "or, if no listed tool could plausibly list candidate values for \"{field}\":\n"
    "{\"tool\": null}\n"
    "The arguments must conform to the chosen tool's schema; prefer broad listing\n"
    "over narrow guessing. If the user provided search text and the tool accepts a\n"
    "textual search/query argument, pass the search text there and name that\n"
    "argument in query_param. Never invent tool names.";

const std::string_view OPTION_EXTRACTION_PROMPT =
    "A read-only lookup tool was called to find candidate values\n"
    "for the tool-call argument \"{field}\". Extract the candidate options from its\n"
    "result. Reply with ONLY a JSON object, no prose, no markdown fences:\n"
    "{\"options\": [{\"value\": \"<the exact value to use for the argument>\", \"label\": \"<short human-readable "
    "name>\"}]}\n"
    "Rules:\n"
    "- \"value\" must appear VERBATIM in the result. Never invent or alter values.\n"
    "- Use {\"options\": []} if the result contains no candidates for \"{field}\".";

namespace {

constexpr std::size_t kExtractionCorpus = 6000;
constexpr std::size_t kRankDescription = 300;
constexpr std::size_t kErrorDetail = 160;

constexpr std::array<std::string_view, 8> kLabelKeys = {"name",    "displayname", "title",        "label",
                                                        "summary", "fullname",    "emailaddress", "email"};
constexpr std::array<std::string_view, 6> kValueKeys = {"id", "key", "accountid", "uuid", "guid", "value"};
constexpr std::array<std::string_view, 10> kQueryNames = {"searchstring", "search", "query",   "q",        "term",
                                                          "text",         "filter", "keyword", "keywords", "name"};
const std::set<std::string, std::less<>> kStopWords = {
    "all",  "and",  "for",   "get",   "ids",   "key",    "new",    "the",    "find",   "keys",    "list",
    "read", "your", "fetch", "query", "value", "browse", "lookup", "search", "values", "describe"};

// A text or a number (not a boolean) whose text form, trimmed, is not empty.
std::optional<std::string> usable_scalar(const json& v) {
  if (!v.is_string() && !v.is_number()) return std::nullopt;
  std::string text = trim(scalar_text(v));
  if (text.empty()) return std::nullopt;
  return text;
}

const mcp::ToolMeta* find_tool(const std::vector<const mcp::ToolMeta*>& tools, const std::string& name) {
  for (const auto* t : tools)
    if (t->name == name) return t;
  return nullptr;
}

std::optional<std::string> decision_text(const json& decision, const char* key) {
  if (!decision.is_object()) return std::nullopt;
  auto it = decision.find(key);
  if (it == decision.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool is_manual(const json& decision) {
  if (!decision.is_object()) return false;
  auto it = decision.find("manual");
  return it != decision.end() && it->is_boolean() && it->get<bool>();
}

json deterministic_decision(const mcp::ToolMeta& tool) {
  auto param = guess_query_param(tool.input_schema);
  return json{{"tool", tool.name}, {"arguments", json::object()}, {"query_param", param ? json(*param) : json()}};
}

// Word tokens: humps split, lower-cased, split at anything but a-z, short words and stop words
// dropped, a final "s" removed from longer words.
std::set<std::string> word_tokens(std::string_view text) {
  std::set<std::string> out;
  for (auto& word : identifier_words(text)) {
    if (word.size() < 3) continue;
    if (word.size() > 3 && word.back() == 's') word.pop_back();
    if (!kStopWords.count(word)) out.insert(std::move(word));
  }
  return out;
}

std::size_t overlap(const std::set<std::string>& wanted, const std::set<std::string>& have) {
  std::size_t n = 0;
  for (const auto& w : wanted) n += have.count(w);
  return n;
}

void collect_arrays(const json& v, std::vector<const json*>& out) {
  if (v.is_array()) {
    bool candidate = std::any_of(v.begin(), v.end(), [](const json& e) { return e.is_object() || e.is_string(); });
    if (candidate) out.push_back(&v);
    for (const auto& e : v) collect_arrays(e, out);
  } else if (v.is_object()) {
    for (const auto& [k, member] : v.items()) collect_arrays(member, out);
  }
}

// One object element with its members' names normalised once.
struct Element {
  explicit Element(const json& object) {
    for (const auto& [name, value] : object.items()) members.push_back({&name, alnum_lower(name), &value});
  }
  struct Member {
    const std::string* name;
    std::string norm;
    const json* value;
  };
  std::vector<Member> members;
};

std::optional<std::string> element_label(const Element& element, std::size_t value_member) {
  for (auto wanted : kLabelKeys)
    for (std::size_t i = 0; i < element.members.size(); ++i) {
      if (i == value_member || element.members[i].norm != wanted) continue;
      if (auto text = usable_scalar(*element.members[i].value)) return text;
    }
  return std::nullopt;
}

std::optional<FieldOption> option_from(const Element& element, std::size_t member) {
  auto value = usable_scalar(*element.members[member].value);
  if (!value) return std::nullopt;
  auto label = element_label(element, member);
  return FieldOption{*value, label ? *label : *value};
}

// The member carrying the field's value: the same normalised name, else the longest ending of
// the field's normalised name (at least 2 characters; the first on a tie).
std::optional<std::size_t> value_member(const Element& element, const std::string& field_norm) {
  std::optional<std::size_t> best;
  std::size_t best_len = 0;
  for (std::size_t i = 0; i < element.members.size(); ++i) {
    const std::string& norm = element.members[i].norm;
    if (norm == field_norm) return i;
    if (norm.size() >= 2 && norm.size() > best_len && norm.size() <= field_norm.size() &&
        field_norm.compare(field_norm.size() - norm.size(), norm.size(), norm) == 0) {
      best = i;
      best_len = norm.size();
    }
  }
  return best;
}

std::vector<FieldOption> finish(const std::vector<FieldOption>& options, const std::string& query, std::size_t limit) {
  const std::string filter = unicode_lower(trim(query));
  std::vector<FieldOption> out;
  std::unordered_set<std::string> taken;
  for (const auto& o : options) {
    if (out.size() >= limit) break;
    if (taken.count(o.value)) continue;
    if (!filter.empty() && unicode_lower(o.value).find(filter) == std::string::npos &&
        unicode_lower(o.label).find(filter) == std::string::npos)
      continue;
    taken.insert(o.value);
    out.push_back(o);
  }
  return out;
}

std::optional<json> salvage(const std::string& text) {
  if (auto whole = try_parse_json(text)) return whole;
  return JsonSalvage(text).first_at("{[");
}

FieldOptionsResult failed(std::string error, std::optional<std::string> tool = std::nullopt, json decision = nullptr,
                          bool needs_auth = false) {
  FieldOptionsResult r;
  r.error = std::move(error);
  r.tool = std::move(tool);
  r.decision = std::move(decision);
  r.needs_auth = needs_auth;
  return r;
}

}  // namespace

json FieldOptionsResult::to_json() const {
  json list = json::array();
  for (const auto& o : options) list.push_back(o.to_json());
  return json{{"ok", ok},
              {"options", list},
              {"tool", tool ? json(*tool) : json()},
              {"decision", decision},
              {"error", error ? json(*error) : json()},
              {"needs_auth", needs_auth}};
}

std::vector<std::pair<int, const mcp::ToolMeta*>> rank_lookup_tools(const std::string& field,
                                                                    const std::string& field_description,
                                                                    const std::vector<mcp::ToolMeta>& tools) {
  std::set<std::string> wanted = word_tokens(field);
  for (const auto& t : word_tokens(field_description)) wanted.insert(t);
  std::vector<std::pair<int, const mcp::ToolMeta*>> ranked;
  if (wanted.empty()) return ranked;
  const std::string field_norm = alnum_lower(field);
  for (const auto& tool : tools) {
    int score = 2 * static_cast<int>(overlap(wanted, word_tokens(tool.name))) +
                static_cast<int>(overlap(wanted, word_tokens(utf8_head(tool.description, kRankDescription))));
    if (tool.input_schema.is_object()) {
      auto props = tool.input_schema.find("properties");
      if (props != tool.input_schema.end() && props->is_object())
        for (const auto& [name, prop] : props->items())
          if (alnum_lower(name) == field_norm) {
            score -= 3;
            break;
          }
    }
    if (score > 0) ranked.emplace_back(score, &tool);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return ranked;
}

std::optional<json> decide_lookup(const FieldSearchRequest& request, const std::vector<const mcp::ToolMeta*>& tools,
                                  LLMProvider& provider, std::int64_t max_tokens) {
  const std::vector<const mcp::ToolMeta*> listed = tools_by_name(tools);
  if (listed.empty()) return std::nullopt;
  json names = json::array();
  for (const auto* t : listed) names.push_back(t->name);
  names.push_back(nullptr);

  auto member = [&](const char* key) {
    if (!request.task.is_object()) return json();
    auto it = request.task.find(key);
    return it == request.task.end() ? json() : *it;
  };
  json user = json::object();
  user["task"] = member("task");
  user["context"] = member("context");
  user["field"] = request.field;
  user["field_description"] = request.field_description;
  user["current_arguments"] = request.current_arguments;
  user["search_text"] = request.query.empty() ? json() : json(request.query);

  CompleteOptions options;
  options.system = fill(FIELD_LOOKUP_DECISION_PROMPT,
                        {{"field", request.field}, {"tool", request.tool_name}, {"listing", lookup_listing(listed)}});
  options.max_tokens = max_tokens;
  options.temperature = 0.0;
  options.json_schema = json{{"type", "object"},
                             {"properties",
                              {{"tool", {{"enum", names}}},
                               {"arguments", {{"type", "object"}}},
                               {"query_param", {{"type", json::array({"string", "null"})}}}}},
                             {"required", json::array({"tool"})}};
  json reply = parse_json_object(provider.complete({{"user", dumps_pretty(user)}}, options).text);

  auto tool = reply.find("tool");
  if (tool == reply.end() || tool->is_null()) return std::nullopt;
  const std::string chosen = scalar_text(*tool);
  if (!find_tool(listed, chosen)) throw ToolArgumentError("model picked a tool outside the allowed lookup list");
  auto args = reply.find("arguments");
  auto param = reply.find("query_param");
  bool has_param = param != reply.end() && param->is_string() && !param->get_ref<const std::string&>().empty();
  return json{{"tool", chosen},
              {"arguments", args != reply.end() && args->is_object() ? *args : json::object()},
              {"query_param", has_param ? *param : json()}};
}

json manual_decision(const FieldSearchRequest& request, const mcp::ToolMeta& tool, LLMProvider& provider) {
  std::optional<json> decided;
  try {
    decided = decide_lookup(request, {&tool}, provider);
  } catch (const std::exception&) {
    decided.reset();
  }
  json decision = decided && decision_text(*decided, "tool") == tool.name ? *decided : deterministic_decision(tool);
  decision["manual"] = true;
  return decision;
}

std::optional<std::string> guess_query_param(const json& schema) {
  if (!schema.is_object()) return std::nullopt;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> text_props;  // normalised name, name (later wins)
  for (const auto& [name, prop] : props->items()) {
    if (!prop.is_object()) continue;
    auto type = prop.find("type");
    if (type == prop.end() || !type->is_string() || type->get_ref<const std::string&>() != "string") continue;
    std::string norm = alnum_lower(name);
    auto same = std::find_if(text_props.begin(), text_props.end(), [&](const auto& p) { return p.first == norm; });
    if (same != text_props.end()) {
      same->second = name;
    } else {
      text_props.emplace_back(norm, name);
    }
  }
  for (auto wanted : kQueryNames)
    for (const auto& [norm, name] : text_props)
      if (norm == wanted) return name;
  for (const auto& [norm, name] : text_props)
    if (norm.find("search") != std::string::npos || norm.find("query") != std::string::npos) return name;
  if (text_props.size() == 1) return text_props.front().second;
  return std::nullopt;
}

std::vector<FieldOption> extract_options(const std::vector<std::string>& texts, const std::string& field,
                                         const std::string& query, std::size_t limit) {
  std::vector<json> parsed;
  parsed.reserve(texts.size());
  for (const auto& text : texts)
    if (auto value = salvage(text)) parsed.push_back(std::move(*value));

  std::vector<const json*> arrays;
  std::vector<json> singles;  // each parsed object as an array of one element
  singles.reserve(parsed.size());
  std::vector<std::size_t> single_at;  // where each single goes among the candidates
  for (const auto& value : parsed) {
    collect_arrays(value, arrays);
    if (value.is_object()) {
      singles.push_back(json::array({value}));
      single_at.push_back(arrays.size());
      arrays.push_back(nullptr);
    }
  }
  for (std::size_t i = 0; i < single_at.size(); ++i) arrays[single_at[i]] = &singles[i];

  const std::string field_norm = alnum_lower(field);
  std::vector<FieldOption> options;
  for (const json* array : arrays)
    for (const auto& element : *array) {
      if (!element.is_object()) continue;
      Element e(element);
      auto member = value_member(e, field_norm);
      if (!member) continue;
      if (auto option = option_from(e, *member)) options.push_back(std::move(*option));
    }
  if (options.empty()) {
    for (const json* array : arrays)
      for (const auto& element : *array) {
        if (element.is_string()) {
          std::string text = trim(element.get_ref<const std::string&>());
          if (!text.empty()) options.push_back({text, text});
          continue;
        }
        if (!element.is_object()) continue;
        Element e(element);
        std::optional<std::size_t> member;
        for (auto wanted : kValueKeys) {
          for (std::size_t i = 0; i < e.members.size() && !member; ++i)
            if (e.members[i].norm == wanted) member = i;
          if (member) break;
        }
        if (!member) continue;
        if (auto option = option_from(e, *member)) options.push_back(std::move(*option));
      }
  }
  return finish(options, query, limit);
}

std::vector<FieldOption> extract_options_llm(const std::vector<std::string>& texts, const std::string& field,
                                             LLMProvider& provider, const std::string& query, std::size_t limit,
                                             std::int64_t max_tokens) {
  const std::string corpus = utf8_head(join_texts(texts, "\n"), kExtractionCorpus);
  if (trim(corpus).empty()) return {};
  try {
    CompleteOptions options;
    options.system = fill(OPTION_EXTRACTION_PROMPT, {{"field", field}});
    options.max_tokens = max_tokens;
    options.temperature = 0.0;
    options.json_schema = json{{"type", "object"},
                               {"properties",
                                {{"options",
                                  {{"type", "array"},
                                   {"items",
                                    {{"type", "object"},
                                     {"properties", {{"value", {{"type", "string"}}}, {"label", {{"type", "string"}}}}},
                                     {"required", json::array({"value"})}}}}}}},
                               {"required", json::array({"options"})}};
    auto reply = salvage(trim(provider.complete({{"user", corpus}}, options).text));
    if (!reply) return {};
    json list = *reply;
    if (list.is_object()) {
      auto it = list.find("options");
      list = it == list.end() ? json() : json(*it);
    }
    if (!list.is_array()) return {};
    const std::string corpus_norm = alnum_lower(corpus);
    std::vector<FieldOption> found;
    for (const auto& element : list) {
      if (!element.is_object()) continue;
      auto v = element.find("value");
      auto value = v == element.end() ? std::nullopt : usable_scalar(*v);
      if (!value) continue;
      std::string norm = alnum_lower(*value);
      if (norm.empty() || corpus_norm.find(norm) == std::string::npos) continue;
      auto l = element.find("label");
      auto label = l == element.end() ? std::nullopt : usable_scalar(*l);
      found.push_back({*value, label ? *label : *value});
    }
    return finish(found, query, limit);
  } catch (const std::exception&) {
    return {};
  }
}

namespace {

using LookupTools = std::vector<const mcp::ToolMeta*>;

// Applies a forced tool, then drops a decision that names no available tool.
std::optional<FieldOptionsResult> apply_forced_tool(const FieldSearchRequest& request, const LookupTools& tools,
                                                    LLMProvider& provider, json& decision) {
  if (request.forced_tool) {
    const mcp::ToolMeta* forced = find_tool(tools, *request.forced_tool);
    if (!forced) return failed("that tool is not an available lookup tool here");
    if (!(is_manual(decision) && decision_text(decision, "tool") == forced->name))
      decision = manual_decision(request, *forced, provider);
  }
  auto chosen_name = decision_text(decision, "tool");
  if (!chosen_name || !find_tool(tools, *chosen_name)) decision = nullptr;
  return std::nullopt;
}

// A clear ranking winner decides alone; otherwise the model picks among the candidates, and the
// best ranked tool stands in when it cannot.
std::optional<FieldOptionsResult> choose_decision(const FieldSearchRequest& request, const LookupTools& tools,
                                                  LLMProvider& provider, json& decision) {
  auto ranked = rank_lookup_tools(request.field, request.field_description, request.lookup_tools);
  if (ranked.size() == 1 || (ranked.size() > 1 && ranked[0].first > ranked[1].first)) {
    decision = deterministic_decision(*ranked[0].second);
    return std::nullopt;
  }
  LookupTools among;
  if (ranked.empty()) {
    among = tools;
  } else {
    for (const auto& [score, t] : ranked) among.push_back(t);
  }
  try {
    if (auto decided = decide_lookup(request, among, provider)) decision = std::move(*decided);
  } catch (const std::exception&) {
    decision = nullptr;
  }
  if (decision.is_null()) {
    if (ranked.empty()) return failed("could not determine a lookup tool for this field — pick one below");
    decision = deterministic_decision(*ranked[0].second);
  }
  return std::nullopt;
}

json decided_arguments(const json& decision, const std::optional<std::string>& query_param, const std::string& query) {
  json arguments =
      decision.contains("arguments") && decision["arguments"].is_object() ? decision["arguments"] : json::object();
  if (query_param) {
    if (!query.empty()) {
      arguments[*query_param] = query;
    } else {
      arguments.erase(*query_param);
    }
  }
  return arguments;
}

// Normalised name -> value of the usable current arguments, the later winning.
std::vector<std::pair<std::string, json>> normalised_current(const json& current_arguments) {
  std::vector<std::pair<std::string, json>> current;
  for (const auto& [name, value] : current_arguments.items()) {
    if (!usable_scalar(value)) continue;
    std::string norm = alnum_lower(name);
    auto same = std::find_if(current.begin(), current.end(), [&](const auto& c) { return c.first == norm; });
    if (same != current.end()) {
      same->second = value;
    } else {
      current.emplace_back(norm, value);
    }
  }
  return current;
}

// Fills the schema's properties still unset from the form's current values of the same name.
void fill_from_current(json& arguments, const json& schema, const json& current_arguments) {
  const json* properties = nullptr;
  if (schema.is_object())
    if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) properties = &*it;
  if (!properties || !current_arguments.is_object()) return;
  const auto current = normalised_current(current_arguments);
  for (const auto& [name, prop] : properties->items()) {
    if (arguments.contains(name)) continue;
    std::string norm = alnum_lower(name);
    for (const auto& [cnorm, value] : current)
      if (cnorm == norm) {
        arguments[name] = value;
        break;
      }
  }
}

std::optional<FieldOptionsResult> missing_arguments(const json& arguments, const json& schema,
                                                    const std::optional<std::string>& query_param,
                                                    const std::string& tool_name, const json& decision) {
  std::vector<std::string> lacking = missing_required(arguments, schema);
  if (lacking.empty()) return std::nullopt;
  if (query_param && std::find(lacking.begin(), lacking.end(), *query_param) != lacking.end())
    return failed("type a search term first — this lookup requires one", tool_name, decision);
  return failed("this lookup needs " + join_texts(lacking, ", ") + " — fill " +
                    (lacking.size() > 1 ? "those fields" : "that field") + " in first, or pick a different tool",
                tool_name, decision);
}

mcp::CallResult call_lookup(const LookupCaller& caller, const std::string& tool_name, const json& arguments) {
  mcp::CallResult result;
  try {
    if (caller) result = caller(tool_name, arguments);
  } catch (...) {
    result = mcp::CallResult{};
  }
  return result;
}

std::optional<FieldOptionsResult> call_failure(const mcp::CallResult& result, const std::string& tool_name,
                                               const json& decision) {
  if (result.ok && !result.is_error) return std::nullopt;
  std::string detail = utf8_head(trim(result.error), kErrorDetail);
  if (detail.empty() && result.is_error) detail = "the server rejected the call (check its required inputs)";
  return failed(detail.empty() ? "lookup tool call failed" : "lookup tool call failed: " + detail, tool_name, decision,
                result.needs_auth);
}

}  // namespace

FieldOptionsResult search_options(const FieldSearchRequest& request, const LookupCaller& caller,
                                  LLMProvider& provider) {
  const LookupTools tools = tools_by_name(request.lookup_tools);
  if (tools.empty()) return failed("no read-only lookup tools available on this server");

  json decision = request.decision;
  if (auto failure = apply_forced_tool(request, tools, provider, decision)) return *failure;
  if (decision.is_null())
    if (auto failure = choose_decision(request, tools, provider, decision)) return *failure;

  const std::string tool_name = *decision_text(decision, "tool");
  const mcp::ToolMeta* tool = find_tool(tools, tool_name);
  const std::optional<std::string> query_param = decision_text(decision, "query_param");
  json arguments = decided_arguments(decision, query_param, request.query);
  const json& schema = tool->input_schema;
  fill_from_current(arguments, schema, request.current_arguments);
  if (auto failure = missing_arguments(arguments, schema, query_param, tool_name, decision)) return *failure;

  const mcp::CallResult result = call_lookup(caller, tool_name, arguments);
  if (auto failure = call_failure(result, tool_name, decision)) return *failure;

  const std::string filter = query_param && !request.query.empty() ? std::string() : request.query;
  std::vector<FieldOption> options = extract_options(result.content, request.field, filter, request.limit);
  if (options.empty()) options = extract_options_llm(result.content, request.field, provider, filter, request.limit);

  FieldOptionsResult out;
  out.ok = true;
  out.options = std::move(options);
  out.tool = tool_name;
  out.decision = std::move(decision);
  return out;
}

}  // namespace brelvo
