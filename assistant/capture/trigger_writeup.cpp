#include "capture/trigger_writeup.h"

#include "common/text.h"
#include "llm/prompts.h"
#include "llm/provider.h"

#include <sstream>

namespace brelvo {
namespace {

constexpr std::size_t kRawLineCodePoints = 160;

// A reply value as text: absent, null, false, 0 and "" give "".
std::string value_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
  if (v.is_number()) return v == json(0) ? "" : v.dump();
  return v.dump();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The raw fallback of a trigger: the excerpt's first line naming the phrase (else its first
// line), cut at 160 code points; without an excerpt the phrase itself.
std::string raw_trigger_text(const std::string& excerpt, const std::string& phrase) {
  if (excerpt.empty()) return phrase.empty() ? "(captured)" : phrase;
  std::vector<std::string> lines = split_lines(excerpt);
  std::string chosen = lines.empty() ? excerpt : lines.front();
  if (!phrase.empty()) {
    const std::string needle = unicode_lower(phrase);
    for (const auto& line : lines) {
      if (unicode_lower(line).find(needle) != std::string::npos) {
        chosen = line;
        break;
      }
    }
  }
  if (code_point_count(chosen) <= kRawLineCodePoints) return chosen;
  return utf8_head(chosen, kRawLineCodePoints) + "\xE2\x80\xA6";
}

// The record of a hit before its write-up.
json trigger_record(const json& hit) {
  json record = json::object();
  for (const char* name : {"category", "label", "phrase", "session_id", "at", "ts"})
    record[name] = field_or_null(hit, name);
  std::string destination = text_field(hit, "destination");
  record["destination"] = destination.empty() ? "notes" : destination;
  record["excerpt"] = trim(text_field(hit, "context"));
  record["text"] = nullptr;
  record["evidence"] = json::array();
  return record;
}

// Asks the model to write the hit up into `record`; false when it judged there was nothing new.
// `text` is left with what it wrote (empty when the model gave none or failed).
bool write_up(const AppConfig& config, const json& hit, SecretReader* secrets, DiagLog* diag, json& record,
              std::string& text) {
  const std::string excerpt = record["excerpt"].get<std::string>();
  try {
    auto provider = build_provider(config.llm, secrets);
    CompleteOptions options;
    options.system = trigger_system(config, hit);
    options.max_tokens = 300;
    options.temperature = 0.0;
    LLMResponse reply = provider->complete({LLMMessage{"user", excerpt}}, options);
    TriggerReply parsed = parse_trigger_response(reply.text);
    if (!parsed.capture) {
      record["skipped"] = true;
      record["text"] = parsed.text.empty() ? json(nullptr) : json(parsed.text);
      if (diag)
        diag->info("trigger_skipped", json{{"category", field_or_null(hit, "category")},
                                           {"phrase", field_or_null(hit, "phrase")},
                                           {"reason", "llm_judged_not_a_new_item"}});
      return false;
    }
    text = parsed.text;
    record["text"] = text.empty() ? json(nullptr) : json(text);
    record["evidence"] = parsed.evidence;
  } catch (const std::exception& e) {
    record["error"] = e.what();
    if (diag)
      diag->warn("trigger_llm_failed", json{{"provider", config.llm.provider},
                                            {"model", config.llm.model},
                                            {"error", e.what()},
                                            {"category", text_field(hit, "category")}});
  }
  return true;
}

}  // namespace

json field_or_null(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? json(nullptr) : *it;
}

std::string text_field(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

TriggerReply parse_trigger_response(std::string_view reply) {
  TriggerReply out;
  std::string text = trim(reply);
  if (text.starts_with("```")) {
    std::size_t b = text.find_first_not_of('`');
    std::size_t e = text.find_last_not_of('`');
    text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    if (auto brace = text.find('{'); brace != std::string::npos) text = text.substr(brace);
    text = trim(text);
  }
  json value;
  try {
    value = json::parse(text);
  } catch (const std::exception&) {
    value = json();
  }
  if (!value.is_object()) {
    out.text = text;
    return out;
  }
  if (auto it = value.find("capture"); it != value.end() && it->is_boolean() && !it->get<bool>()) out.capture = false;
  out.text = trim(value_text(field_or_null(value, "text")));
  const json evidence = field_or_null(value, "evidence");
  if (evidence.is_string()) {
    if (std::string e = trim(evidence.get<std::string>()); !e.empty()) out.evidence.push_back(e);
  } else if (evidence.is_array()) {
    for (const json& e : evidence) {
      std::string quote = trim(e.is_string() ? e.get<std::string>() : e.dump());
      if (!quote.empty()) out.evidence.push_back(quote);
    }
  }
  return out;
}

std::string trigger_system(const AppConfig& config, const json& hit) {
  std::optional<std::string> rule_prompt;
  if (std::string p = text_field(hit, "prompt"); !trim(p).empty()) rule_prompt = p;
  std::optional<std::string> category;
  if (auto c = text_field(hit, "category"); !c.empty()) category = c;
  return compose_trigger_capture(rule_prompt, config.prompts, category, config.capture_mode);
}

json process_trigger_record(const AppConfig& config, const json& hit, const TriggerDestinations& destinations,
                            SecretReader* secrets, DiagLog* diag, json& record) {
  record = trigger_record(hit);
  std::string text;
  if (config.llm.is_usable(secrets) && !record["excerpt"].get<std::string>().empty()) {
    if (!write_up(config, hit, secrets, diag, record, text)) return record;
  }
  if (text.empty()) {
    record["text"] = raw_trigger_text(record["excerpt"].get<std::string>(), text_field(hit, "phrase"));
    record["raw"] = true;
  }
  auto handler = destinations.find(record["destination"].get<std::string>());
  if (handler == destinations.end()) handler = destinations.find("notes");
  return handler->second(record);
}

json process_trigger(const AppConfig& config, const json& hit, const TriggerDestinations& destinations,
                     SecretReader* secrets, DiagLog* diag) {
  json record;
  return process_trigger_record(config, hit, destinations, secrets, diag, record);
}

}  // namespace brelvo
