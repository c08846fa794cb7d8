#include "llm/questions.h"

#include "common/text.h"
#include "llm/prompts.h"
#include "llm/summaries.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <set>

namespace brelvo {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Python-like truth of a JSON value: false, null, 0, "", [] and {} are false.
bool truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return v.get<double>() != 0.0;
    case json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

// A JSON value as text: strings as they are, anything else in its JSON form; null is "".
std::string as_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return dumps_compact(v);
}

std::string member_text(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? "" : trim(as_text(*it));
}

// The name as a PCRE2 pattern that matches it literally.
std::string literal_pattern(std::string_view name) {
  std::string out;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (u < 0x80 && !alnum) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// Whether `text` holds `name` with a Unicode word boundary on each side, case ignored.
bool contains_name(const std::string& text, const std::string& name) {
  std::string pattern = "\\b" + literal_pattern(name) + "\\b";
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, CodeFree> code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                                           PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset,
                                                           nullptr));
  if (!code) return false;
  std::unique_ptr<pcre2_match_data, MatchDataFree> match(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  if (!match) return false;
  int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.get(), nullptr);
  return rc >= 0;
}

std::string complete_one(LLMProvider& provider, const std::string& system, std::vector<LLMMessage> messages,
                         std::int64_t max_tokens, double temperature) {
  CompleteOptions options;
  options.system = system;
  options.max_tokens = max_tokens;
  options.temperature = temperature;
  return trim(provider.complete(messages, options).text);
}

}  // namespace

const std::vector<std::string_view> QUESTION_WORDS = {
    "what", "who", "when", "where", "why", "how", "which", "can",  "could", "would", "will", "should", "shall",
    "may",  "do",  "does", "did",   "are", "is",  "was",   "were", "have",  "has",   "any",  "anyone", "anybody",
};

bool is_question_like(std::string_view text) {
  std::string t = trim(unicode_lower(text));
  if (t.empty()) return false;
  if (t.find('?') != std::string::npos) return true;
  auto end = std::find_if(t.begin(), t.end(), [](char c) { return is_blank(c) || c == ','; });
  std::string_view first(t.data(), static_cast<size_t>(end - t.begin()));
  return std::find(QUESTION_WORDS.begin(), QUESTION_WORDS.end(), first) != QUESTION_WORDS.end();
}

bool looks_like_question(std::string_view text, const std::vector<std::string>& user_names) {
  if (is_question_like(text)) return true;
  std::string subject;
  for (const auto& raw : user_names) {
    std::string name = trim(raw);
    if (name.empty()) continue;
    if (subject.empty()) subject = utf8_sanitize(text);
    if (contains_name(subject, utf8_sanitize(name))) return true;
  }
  return false;
}

std::optional<std::string> fallback_question(const json& lines) {
  if (!lines.is_array()) return std::nullopt;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->is_object()) continue;
    auto speaker = it->find("speaker");
    if (speaker == it->end() || !speaker->is_string() || speaker->get_ref<const std::string&>() != "Others") continue;
    std::string text = member_text(*it, "text");
    if (is_question_like(text)) return text;
  }
  return std::nullopt;
}

std::optional<json> parse_reply_object(std::string_view reply) {
  std::string t = trim(reply);
  if (t.starts_with("```")) {
    size_t start = t.find_first_not_of('`');
    size_t end = t.find_last_not_of('`');
    t = start == std::string::npos ? "" : t.substr(start, end - start + 1);
    if (size_t brace = t.find('{'); brace != std::string::npos) t = t.substr(brace);
    t = trim(t);
  }
  try {
    json value = parse_json(t);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string ask_transcripts(LLMProvider& provider, const std::string& transcripts, const std::string& question,
                            const AskOptions& options) {
  std::vector<LLMMessage> messages;
  if (options.history.is_array()) {
    for (const auto& turn : options.history) {
      if (!turn.is_object()) continue;
      std::string q = member_text(turn, "question");
      std::string a = member_text(turn, "answer");
      if (q.empty() || a.empty()) continue;
      messages.push_back({"user", q});
      messages.push_back({"assistant", a});
    }
  }
  messages.push_back({"user", question});
  return complete_one(provider, compose_session_ask(options.prompt, transcripts), std::move(messages),
                      options.max_tokens, options.temperature);
}

std::vector<std::string> route_sessions(LLMProvider& provider, const std::string& catalog, const std::string& question,
                                        const RouteOptions& options) {
  std::string user = "Question: " + question + "\n\nSession catalog:\n" + catalog;
  std::string reply = complete_one(provider, compose_session_route(options.prompt), {{"user", user}},
                                   options.max_tokens, options.temperature);
  std::vector<std::string> ids;
  auto object = parse_reply_object(reply);
  if (!object) return ids;
  auto sessions = object->find("sessions");
  if (sessions == object->end() || !sessions->is_array()) return ids;
  std::set<std::string> seen;
  for (const auto& value : *sessions) {
    std::string id = trim(as_text(value));
    if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
  }
  return ids;
}

ExtractedQuestion extract_question(LLMProvider& provider, const json& lines, const std::vector<std::string>& user_names,
                                   const QuestionOptions& options) {
  std::string system = compose_question_extract(options.prompt, names_clause(user_names));
  auto object = parse_reply_object(
      complete_one(provider, system, {{"user", format_lines(lines)}}, options.max_tokens, options.temperature));
  ExtractedQuestion result;
  if (!object) return result;
  result.question = member_text(*object, "question");
  auto found = object->find("found");
  result.found = found != object->end() && truthy(*found) && !result.question.empty();
  result.context = member_text(*object, "context");
  return result;
}

QuestionAlert confirm_question_alert(LLMProvider& provider, const std::string& context,
                                     const std::vector<std::string>& user_names, const AlertOptions& options) {
  std::string system = compose_question_alert(options.prompt, names_clause(user_names));
  auto object =
      parse_reply_object(complete_one(provider, system, {{"user", context}}, options.max_tokens, options.temperature));
  QuestionAlert result;
  if (!object) return result;
  result.question = member_text(*object, "question");
  // Only a real true raises an alert: a reply of "false" as text must not interrupt the user.
  auto asked = object->find("asked");
  result.asked = asked != object->end() && asked->is_boolean() && asked->get<bool>() && !result.question.empty();
  return result;
}

}  // namespace brelvo
