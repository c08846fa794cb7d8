#include "triggers/trigger_rules.h"

#include "common/text.h"

namespace brelvo {
namespace {

std::optional<std::string> optional_text(const json& rule, const char* key) {
  auto it = rule.find(key);
  if (it == rule.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw TriggerRuleError(std::string("trigger rule: '") + key + "' must be text or null");
  return it->get<std::string>();
}

}  // namespace

TriggerRule trigger_rule_from_json(const json& rule) {
  if (!rule.is_object()) throw TriggerRuleError("trigger rule must be an object");
  TriggerRule r;
  auto label = optional_text(rule, "label");
  if (!label) throw TriggerRuleError("trigger rule: 'label' is required");
  r.label = *label;
  r.category = optional_text(rule, "category");
  if (auto destination = optional_text(rule, "destination")) r.destination = *destination;
  if (auto it = rule.find("enabled"); it != rule.end()) {
    if (!it->is_boolean()) throw TriggerRuleError("trigger rule: 'enabled' must be true or false");
    r.enabled = it->get<bool>();
  }
  if (auto it = rule.find("phrases"); it != rule.end() && !it->is_null()) {
    if (!it->is_array()) throw TriggerRuleError("trigger rule: 'phrases' must be a list of texts");
    for (const auto& phrase : *it) {
      if (!phrase.is_string()) throw TriggerRuleError("trigger rule: 'phrases' must be a list of texts");
      r.phrases.push_back(phrase.get<std::string>());
    }
  }
  r.prompt = optional_text(rule, "prompt");
  return r;
}

json trigger_rule_to_json(const TriggerRule& rule) {
  json r = json::object();
  r["label"] = rule.label;
  r["category"] = rule.category ? json(*rule.category) : json(nullptr);
  r["destination"] = rule.destination;
  r["enabled"] = rule.enabled;
  r["phrases"] = rule.phrases;
  r["prompt"] = rule.prompt ? json(*rule.prompt) : json(nullptr);
  return r;
}

json default_triggers() {
  auto rule = [](const char* label, const char* category, const char* destination, json phrases) {
    json r = json::object();
    r["label"] = label;
    r["category"] = category;
    r["destination"] = destination;
    r["enabled"] = true;
    r["phrases"] = std::move(phrases);
    r["prompt"] = nullptr;
    return r;
  };
  return json::array({
      rule("Action Item", "action", "tasks", {"action item", "i'll take that", "i will take that", "take an action"}),
      rule("Parking Lot", "parking_lot", "notes",
           {"parking lot", "parking-lot", "park that", "park it", "parking lot that"}),
      rule("Follow-up", "follow_up", "notes", {"follow up", "follow-up", "circle back", "loop back"}),
  });
}

std::string normalize_trigger_text(std::string_view text) {
  std::string lower = unicode_lower(text);
  std::string out = " ";
  for (char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      out.push_back(c);
    } else if (out.back() != ' ') {
      out.push_back(' ');
    }
  }
  if (out.back() != ' ') out.push_back(' ');
  return out;
}

bool phrase_can_fire(std::string_view phrase) {
  return normalize_trigger_text(phrase) != " ";
}

json match_rules(std::string_view line, const json& rules) {
  json hits = json::array();
  if (!rules.is_array()) return hits;
  const std::string haystack = normalize_trigger_text(line);
  for (const auto& rule : rules) {
    if (!rule.is_object()) continue;
    if (auto it = rule.find("enabled"); it != rule.end() && *it == false) continue;
    auto phrases = rule.find("phrases");
    if (phrases == rule.end() || !phrases->is_array()) continue;
    for (const auto& phrase : *phrases) {
      if (!phrase.is_string()) continue;
      const std::string& text = phrase.get_ref<const std::string&>();
      if (!phrase_can_fire(text)) continue;
      std::string needle = normalize_trigger_text(text);
      if (haystack.find(needle) != std::string::npos) {
        json hit = rule;
        hit["matched_phrase"] = phrase;
        hits.push_back(std::move(hit));
        break;
      }
    }
  }
  return hits;
}

}  // namespace brelvo
