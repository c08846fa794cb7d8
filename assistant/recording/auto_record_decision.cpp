#include "recording/auto_record_decision.h"

namespace brelvo::recording {

bool may_record(double now, const std::string& item_id, double start, const std::set<std::string>& fired, double before,
                double after) {
  return !fired.contains(item_id) && start >= now - after && start <= now + before;
}

std::optional<std::string> meeting_to_record(double now, const std::vector<MeetingCandidate>& candidates,
                                             const std::set<std::string>& fired, double before, double after) {
  for (const MeetingCandidate& c : candidates) {
    // An in-person or link-less block is not an online call to capture.
    if (c.has_join_link && may_record(now, c.item_id, c.start, fired, before, after)) return c.item_id;
  }
  return std::nullopt;
}

}  // namespace brelvo::recording
