#include "triggers/trigger_rules.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

// "label=matched phrase" for each hit, in order.
std::vector<std::string> hits_of(const json& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits)
    out.push_back(h["label"].get<std::string>() + "=" + h["matched_phrase"].get<std::string>());
  return out;
}

using Hits = std::vector<std::string>;

TEST(TriggerMatch, DefaultRulesOnSpokenLines) {
  const json rules = default_triggers();
  struct Case {
    std::string line;
    Hits hits;
  };
  std::vector<Case> cases = {
      {"Let's park it.", {"Parking Lot=park it"}},
      {"park it, please", {"Parking Lot=park it"}},
      {"We should park items for later", {}},
      {"ACTION-ITEM: ship the build", {"Action Item=action item"}},
      {"I'll take that one", {"Action Item=i'll take that"}},
      {"I ll take that", {"Action Item=i'll take that"}},
      {"i will take that", {"Action Item=i will take that"}},
      {"Put it on the parking-lot", {"Parking Lot=parking lot"}},
      {"parking lot that and follow up tomorrow", {"Parking Lot=parking lot", "Follow-up=follow up"}},
      {"We'll circle back and loop back later", {"Follow-up=circle back"}},
      {"Let's follow-up on this", {"Follow-up=follow up"}},
      {"followup needed", {}},                            // no word break inside
      {"circle backwards", {}},                           // phrase inside a longer word
      {"action\u00e9item", {"Action Item=action item"}},  // letters outside a-z separate words
      {"p\u00e4rk it", {}},
      {"r\u00e9sum\u00e9 action item", {"Action Item=action item"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(hits_of(match_rules(c.line, rules)), c.hits);
  }
}

TEST(TriggerMatch, RuleSwitchesAndOddRules) {
  json rules = json::array({
      {{"label", "Off"}, {"enabled", false}, {"phrases", {"hello"}}},
      {{"label", "NoEnabledKey"}, {"phrases", {"hello"}}, {"extra", 7}},
      {{"label", "NoPhrases"}},
      {{"label", "Punctuation"}, {"phrases", {"?!", "...", "", " - "}}},
      {{"label", "Mixed"}, {"phrases", {"---", json(5), "world"}}},
      {{"label", "NullPhrases"}, {"phrases", nullptr}},
      "not an object",
  });
  json hits = match_rules("Hello, world!", rules);
  EXPECT_EQ(hits_of(hits), (Hits{"NoEnabledKey=hello", "Mixed=world"}));
  // A hit is the rule as given plus the phrase.
  EXPECT_EQ(hits[0],
            (json{{"label", "NoEnabledKey"}, {"phrases", {"hello"}}, {"extra", 7}, {"matched_phrase", "hello"}}));
  // A phrase without letters or digits never fires, not even on an empty line.
  EXPECT_TRUE(match_rules("", json::array({{{"label", "P"}, {"phrases", {"!!"}}}})).empty());
  EXPECT_TRUE(match_rules("anything at all", json::array({{{"label", "P"}, {"phrases", {"!!"}}}})).empty());
  EXPECT_TRUE(match_rules("hello", json::array()).empty());
  EXPECT_TRUE(match_rules("hello", json::object()).empty());
}

TEST(TriggerMatch, FirstMatchingPhraseOfARuleWinsAndEachRuleHitsOnce) {
  json rules = json::array({{{"label", "R"}, {"phrases", {"second thing", "first thing"}}}});
  EXPECT_EQ(hits_of(match_rules("first thing, then second thing, first thing", rules)), (Hits{"R=second thing"}));
}

TEST(TriggerMatch, Normalisation) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"ACTION-ITEM:", " action item "},
      {"  I'll  take\tthat! ", " i ll take that "},
      {"Stra\u00dfe 42", " stra e 42 "},
      {"\u212aelvin", " kelvin "},  // the Kelvin sign lower-cases to k
      {"?!", " "},
      {"", " "},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_trigger_text(c.in), c.out) << c.in;
}

TEST(TriggerRules, DefaultsAreFreshCopies) {
  json a = default_triggers();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(
      dumps_compact(a[1]),
      R"({"label": "Parking Lot", "category": "parking_lot", "destination": "notes", "enabled": true, )"
      R"("phrases": ["parking lot", "parking-lot", "park that", "park it", "parking lot that"], "prompt": null})");
  a[0]["phrases"].push_back("changed");
  EXPECT_EQ(default_triggers()[0]["phrases"].size(), 4u);
}

TEST(TriggerRules, RecordDefaultsAndErrors) {
  TriggerRule r = trigger_rule_from_json({{"label", "Custom"}});
  EXPECT_EQ(trigger_rule_to_json(r), (json{{"label", "Custom"},
                                           {"category", nullptr},
                                           {"destination", "notes"},
                                           {"enabled", true},
                                           {"phrases", json::array()},
                                           {"prompt", nullptr}}));
  for (const json& rule : default_triggers()) EXPECT_EQ(trigger_rule_to_json(trigger_rule_from_json(rule)), rule);
  std::vector<json> bad = {
      json::array(),
      {{"category", "x"}},
      {{"label", 3}},
      {{"label", "x"}, {"enabled", "yes"}},
      {{"label", "x"}, {"phrases", "one"}},
      {{"label", "x"}, {"phrases", {1}}},
      {{"label", "x"}, {"prompt", 1}},
  };
  for (const auto& b : bad) EXPECT_THROW(trigger_rule_from_json(b), TriggerRuleError) << b.dump();
}

}  // namespace
}  // namespace brelvo
