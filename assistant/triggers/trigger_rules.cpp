#include "triggers/trigger_rules.h"

namespace brelvo {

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

}  // namespace brelvo
