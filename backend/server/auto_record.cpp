#include "server/auto_record.h"

#include "sessions/session_files.h"

#include <cmath>

namespace brelvo {

std::optional<std::string> _match_meeting_title(std::string_view session_id, const std::vector<CalendarEvent>& events) {
  auto start = _session_start_epoch(session_id);
  if (!start) return std::nullopt;
  std::optional<std::string> best;
  double best_distance = kMeetingMatchSeconds;
  for (const auto& [when, subject] : events) {
    double distance = std::fabs(when.value_or(0.0) - static_cast<double>(*start));
    if (distance <= best_distance) {
      best = subject;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace brelvo
