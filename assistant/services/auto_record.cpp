#include "services/auto_record.h"

#include "audio/capture.h"
#include "recording/auto_record_decision.h"
#include "services/capture_service.h"
#include "sessions/session_questions.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cmath>
#include <memory>

namespace brelvo {

namespace {

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// PCRE2 rather than std::regex: libstdc++'s matcher recurses per character and a long run without
// blanks overflows the stack. UCP makes \s cover the no-break space of calendar bodies.
constexpr std::string_view kMeetingLink =
    R"(https?://[^\s"'<>]*?)"
    R"((?:teams\.microsoft\.com/l/meetup|teams\.live\.com/meet|zoom\.us/j/|zoom\.us/my/|meet\.google\.com/)"
    R"(|webex\.com/meet|/j/\d)[^\s"'<>]*)";

const pcre2_code* meeting_link_pattern() {
  static const std::unique_ptr<pcre2_code, CodeFree> code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return std::unique_ptr<pcre2_code, CodeFree>(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kMeetingLink.data()), kMeetingLink.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr));
  }();
  return code.get();
}

// The tick's last word on a failure; even building the line may fail, and the tick must not.
void log_tick_error(DiagLog& diag, const char* what) noexcept {
  try {
    diag.warn("auto_record_error", json{{"error", what}});
  } catch (...) {
    // Nothing is left to tell: the log itself failed, and the next tick tries again.
  }
}

}  // namespace

std::optional<std::string> detect_meeting_link(std::string_view text) {
  const pcre2_code* code = meeting_link_pattern();
  if (text.empty() || code == nullptr) return std::nullopt;
  std::unique_ptr<pcre2_match_data, MatchDataFree> match(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!match) return std::nullopt;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.get(), nullptr);
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
  return std::string(text.substr(ovector[0], ovector[1] - ovector[0]));
}

std::optional<std::string> match_meeting_title(std::string_view session_id, const std::vector<CalendarEvent>& events) {
  auto start = session_start_epoch(session_id);
  if (!start) return std::nullopt;
  std::vector<double> times;
  times.reserve(events.size());
  for (const auto& event : events) times.push_back(event.first.value_or(0.0));
  auto nearest = nearest_within_window(*start, times);
  if (!nearest) return std::nullopt;
  return events[*nearest].second;
}

AutoRecorder auto_recorder(recording::RecordingService& service) {
  return AutoRecorder{.status = [&service] { return service.status(); },
                      .start = [&service](const recording::RecordingOptions& o) { return service.start(o); }};
}

void maybe_auto_record(double now, const AppConfig& config, Store& store, const AutoRecorder& recorder,
                       std::set<std::string>& fired, const AutoRecordSinks& sinks) noexcept {
  try {
    if (!config.auto_record_calendar) return;
    const std::optional<recording::RecorderState> state = recording::state_in(recorder.status());
    if (state && recording::is_live(*state)) return;

    ItemQuery query;
    query.capability = "calendar";
    query.since = now - 3600;
    query.limit = 100;
    const std::vector<ItemStart> items = store.list_item_starts(query);
    std::vector<recording::MeetingCandidate> candidates;
    candidates.reserve(items.size());
    for (const ItemStart& item : items) candidates.push_back({item.item_id, item.ts, false});
    // Only a meeting that could be picked has its body read and scanned, in order, up to the first
    // with a join link: that one is the pick.
    for (recording::MeetingCandidate& c : candidates) {
      if (!recording::may_record(now, c.item_id, c.start, fired)) continue;
      const std::optional<std::string> body = store.item_body(c.item_id);
      if (body && detect_meeting_link(*body)) {
        c.has_join_link = true;
        break;
      }
    }
    const std::optional<std::string> pick = recording::meeting_to_record(now, candidates, fired);
    if (!pick) return;
    double start = now;
    for (const auto& c : candidates)
      if (c.item_id == *pick) start = c.start;

    const bool others = config.others_consent_dont_ask;
    const audio::DeviceId system_device =
        others ? audio::DeviceId(audio::SYSTEM_DEVICE_ID) : audio::DeviceId(std::monostate{});
    try {
      recorder.start(recording_options(config, std::monostate{}, system_device));
    } catch (const recording::RecorderError& e) {
      sinks.diag.warn("auto_record_failed", json{{"error", e.what()}});
      return;
    }
    fired.insert(*pick);
    sinks.diag.info(
        "auto_record_started",
        json{{"item_id", *pick}, {"others", others}, {"start_delta", std::round((now - start) * 10.0) / 10.0}});
    sinks.audit.log("auto_record_started", json{{"item_id", *pick}, {"others", others}});
  } catch (const std::exception& e) {
    log_tick_error(sinks.diag, e.what());
  } catch (...) {
    log_tick_error(sinks.diag, "unknown failure");
  }
}

}  // namespace brelvo
