/*
 * Gives a session the title of the calendar event that starts nearest to the time in its id, or
 * nullopt when none is within the window.
 */
#include "server/auto_record.h"

#include "sessions/session_questions.h"

namespace brelvo {

std::optional<std::string> _match_meeting_title(std::string_view session_id, const std::vector<CalendarEvent>& events) {
  auto start = session_start_epoch(session_id);
  if (!start) return std::nullopt;
  std::vector<double> times;
  times.reserve(events.size());
  // An event without a time still gets an entry, so indexes in `times` match `events`.
  for (const auto& event : events) times.push_back(event.first.value_or(0.0));
  auto nearest = nearest_within_window(*start, times);
  if (!nearest) return std::nullopt;
  return events[*nearest].second;
}

}  // namespace brelvo
