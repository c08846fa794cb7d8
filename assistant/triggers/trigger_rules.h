// Voice-trigger rules: the rule record, the built-in default rules, and the phrase matcher that
// runs on every final transcript line while recording. Pure functions, safe from any thread.
#pragma once

#include "common/json_text.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

// One rule as the configuration stores it (an object with these keys).
struct TriggerRule {
  std::string label;
  std::optional<std::string> category;  // "action", "parking_lot", "follow_up" or the user's own
  std::string destination = "notes";    // "notes" or "tasks"
  bool enabled = true;
  std::vector<std::string> phrases;   // in order of preference
  std::optional<std::string> prompt;  // the rule's own capture instruction
};

// A rule object that lacks its label or holds a key of the wrong type.
struct TriggerRuleError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The record of a rule object, absent keys taking their defaults. Throws TriggerRuleError.
TriggerRule trigger_rule_from_json(const json& rule);

// {label, category, destination, enabled, phrases, prompt}.
json trigger_rule_to_json(const TriggerRule& rule);

// The three built-in rules ("Action Item", "Parking Lot", "Follow-up"), a fresh copy per call.
json default_triggers();

// Lower-cased, every run of characters other than a-z and 0-9 turned into one blank, trimmed,
// then one blank added at each end: "ACTION-ITEM:" -> " action item ".
std::string normalize_trigger_text(std::string_view text);

// Whether `phrase` can ever fire: it must hold a letter a-z or a digit once normalised (a
// phrase of punctuation alone would otherwise match every line, so the matcher skips it).
bool phrase_can_fire(std::string_view phrase);

// The hits of `line` against `rules` (an array of rule objects): for each enabled rule, in
// order, a copy of the rule with "matched_phrase" set to the first of its phrases that occurs
// in the line as whole words, ignoring case and punctuation. Disabled rules (enabled false),
// phrases without a letter or digit, and values that are no text never match.
json match_rules(std::string_view line, const json& rules);

}  // namespace brelvo
