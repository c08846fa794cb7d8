// The calendar auto-record loop, with the calendar helpers it shares with the feed and the session
// list: finding an online-meeting join link, and matching a session to the calendar event nearest
// its start. The helpers are pure and safe from any thread; a tick runs on the loop's thread.
#pragma once

#include "audit/audit_log.h"
#include "config/app_config.h"
#include "diagnostics/diag_log.h"
#include "recording/recording_service.h"
#include "store/store.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvo {

// The whole first online-meeting join link in `text` (Teams, Zoom, Meet, Webex, or any link with
// "/j/" and a digit), case ignored; none for empty text. A link ends before the first white space
// (no-break space included), quote or angle bracket.
std::optional<std::string> detect_meeting_link(std::string_view text);

// (start in epoch seconds or none, subject) of one calendar event.
using CalendarEvent = std::pair<std::optional<double>, std::string>;

// The subject of the event whose start lies nearest the session's start (its id read as local
// time) and at most 900 seconds away; among equally near events the later in the list wins.
// None when the id does not parse or no event is near enough. A missing start counts as 0.
std::optional<std::string> match_meeting_title(std::string_view session_id, const std::vector<CalendarEvent>& events);

// What a tick needs of the recorder: its status record, and a start that answers the status or
// throws RecorderError when the recorder refuses.
struct AutoRecorder {
  std::function<json()> status;
  std::function<json(const recording::RecordingOptions&)> start;
};
AutoRecorder auto_recorder(recording::RecordingService& service);

// Where a tick reports.
struct AutoRecordSinks {
  DiagLog& diag;
  AuditLog& audit;
};

// Seconds between ticks; the first tick comes one interval after the loop starts.
inline constexpr double AUTO_RECORD_INTERVAL_S = 30.0;

// One tick of the loop at `now` (epoch seconds). With `auto_record_calendar` on and the recorder
// idle, starts a recording of the first calendar item with a join link inside its window (the
// microphone, and the system audio under standing consent) and adds its id to `fired`; a refusal
// leaves `fired` as it is, so a later tick inside the window tries again. Only the bodies of items
// inside their window and not fired are read, decrypted and scanned, in order up to the first
// link; a body that cannot be read elsewhere in the calendar does not hold the tick back. Never
// throws: failures go to the diagnostics log.
void maybe_auto_record(double now, const AppConfig& config, Store& store, const AutoRecorder& recorder,
                       std::set<std::string>& fired, const AutoRecordSinks& sinks) noexcept;

}  // namespace brelvo
