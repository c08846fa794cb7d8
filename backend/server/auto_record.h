// Calendar helpers of the auto-record loop, shared with the feed and the session list: finding an
// online-meeting join link, and matching a session to the calendar event nearest its start. Pure
// functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvo {

// The whole first online-meeting join link in `text` (Teams, Zoom, Meet, Webex, or any link with
// "/j/" and a digit), case ignored; none for empty text. A link ends before the first white space
// (no-break space included), quote or angle bracket.
std::optional<std::string> _detect_meeting_link(std::string_view text);

// (start in epoch seconds or none, subject) of one calendar event.
using CalendarEvent = std::pair<std::optional<double>, std::string>;

// The subject of the event whose start lies nearest the session's start (its id read as local
// time) and at most 900 seconds away; among equally near events the later in the list wins.
// None when the id does not parse or no event is near enough. A missing start counts as 0.
std::optional<std::string> _match_meeting_title(std::string_view session_id, const std::vector<CalendarEvent>& events);

}  // namespace brelvo
