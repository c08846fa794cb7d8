#include "recording/auto_record_decision.h"

namespace brelvo::recording {

std::optional<std::string> meeting_to_record(double now, const std::vector<MeetingCandidate>& candidates,
                                             const std::set<std::string>& fired, double before, double after) {
  for (const MeetingCandidate& c : candidates) {
    // An in-person or link-less block is not an online call to capture.
    if (!c.has_join_link || fired.contains(c.item_id)) continue;
    if (c.start >= now - after && c.start <= now + before) return c.item_id;
  }
  return std::nullopt;
}

}  // namespace brelvo::recording
