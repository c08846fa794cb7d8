// Calendar helpers of the auto-record loop, shared with the session list: matching a session to
// the calendar event nearest its start. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvo {

// (start in epoch seconds or none, subject) of one calendar event.
using CalendarEvent = std::pair<std::optional<double>, std::string>;

// The subject of the event whose start lies nearest the session's start (its id read as local
// time) and at most 900 seconds away; among equally near events the later in the list wins.
// None when the id does not parse or no event is near enough. A missing start counts as 0.
std::optional<std::string> _match_meeting_title(std::string_view session_id, const std::vector<CalendarEvent>& events);

}  // namespace brelvo
