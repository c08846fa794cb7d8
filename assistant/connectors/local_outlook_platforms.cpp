/*
 * Gives the macOS and Windows classes fixed answers, built from one failure text per platform
 * service. The reason that `available` reports and the one a writer throws come from the same
 * text, so a user reads the same cause in both places. Readers ignore their arguments, and the
 * config matters only for the application name kept by the macOS mail classes.
 */
#include "connectors/local_outlook_platforms.h"

#include "common/text.h"

namespace brelvo {
namespace {

// What each layer meets when it reaches for its platform service in this build.
constexpr const char* OSASCRIPT_FAILURE = "the osascript runner is not part of this build";
constexpr const char* EVENTKIT_FAILURE = "the EventKit binding is not part of this build";
constexpr const char* COM_FAILURE = "the COM binding is not part of this build";

// A script run that failed: its error text trimmed, else a plain "not available".
Availability script_failure(const std::string& app, const std::string& error) {
  // The application's name is used only when the error is blank: "Mail" with an error of blanks
  // gives "Mail not available", while any other error text stands alone.
  std::string detail = trim(error);
  return {false, detail.empty() ? app + " not available" : detail};
}

std::string eventkit_unavailable() {
  return std::string("EventKit unavailable (install the macOS extra): ") + EVENTKIT_FAILURE;
}

// Shared by all four Windows classes, for their availability answers and for what their writers
// throw.
std::string com_unavailable() {
  return std::string("COM automation library unavailable (install the Windows extra): ") + COM_FAILURE;
}

}  // namespace

std::string mail_app_name(const json& config) {
  if (config.is_object()) {
    auto it = config.find("mail_app");
    // A number, a null or a blank text falls through to the default. The blank test trims, but the
    // name is returned as configured.
    if (it != config.end() && it->is_string() && !trim(it->get<std::string>()).empty()) return it->get<std::string>();
  }
  return "Mail";
}

OsaMailBackend::OsaMailBackend(const json& config) : app_(mail_app_name(config)) {}

Availability OsaMailBackend::available() {
  return script_failure(app_, OSASCRIPT_FAILURE);
}

// An empty list rather than an exception, as MailBackend demands; sync_mail then simply produces
// no items.
std::vector<RawEmail> OsaMailBackend::fetch(std::optional<double>, std::int64_t) {
  return {};
}

std::vector<std::string> OsaMailBackend::list_accounts() {
  return {};
}

OsaMailWriter::OsaMailWriter(const json& config) : app_(mail_app_name(config)) {}

Availability OsaMailWriter::available() {
  return script_failure(app_, OSASCRIPT_FAILURE);
}

// Throwing is the only outcome here, so a caller never receives a result for a mail that was not
// sent.
json OsaMailWriter::send(const EmailDraft&) {
  throw LocalAppError(OSASCRIPT_FAILURE);
}

EventKitCalendarBackend::EventKitCalendarBackend(const json&) {}

Availability EventKitCalendarBackend::available() {
  return {false, eventkit_unavailable()};
}

std::vector<RawEvent> EventKitCalendarBackend::fetch_window(std::int64_t, std::int64_t) {
  return {};
}

std::vector<CalendarRef> EventKitCalendarBackend::list_calendars() {
  return {};
}

// The writer holds a calendar back-end of its own, separate from any the connector keeps, and uses
// it only to answer `available`.
EventKitCalendarWriter::EventKitCalendarWriter(const json& config) : calendar_(config) {}

Availability EventKitCalendarWriter::available() {
  return calendar_.available();
}

json EventKitCalendarWriter::create_event(const EventSpec&) {
  throw LocalAppError(eventkit_unavailable());
}

Win32MailBackend::Win32MailBackend(const json&) {}

Availability Win32MailBackend::available() {
  return {false, com_unavailable()};
}

std::vector<RawEmail> Win32MailBackend::fetch(std::optional<double>, std::int64_t) {
  return {};
}

std::vector<std::string> Win32MailBackend::list_accounts() {
  return {};
}

Win32CalendarBackend::Win32CalendarBackend(const json&) {}

Availability Win32CalendarBackend::available() {
  return {false, com_unavailable()};
}

// With no events, sync_calendar hands back the cursor it was given.
std::vector<RawEvent> Win32CalendarBackend::fetch_window(std::int64_t, std::int64_t) {
  return {};
}

// Being empty and not an error, this reaches list_sources as an ordinary empty "calendars" list.
std::vector<CalendarRef> Win32CalendarBackend::list_calendars() {
  return {};
}

Win32MailWriter::Win32MailWriter(const json&) {}

Availability Win32MailWriter::available() {
  return {false, com_unavailable()};
}

json Win32MailWriter::send(const EmailDraft&) {
  throw LocalAppError(com_unavailable());
}

Win32CalendarWriter::Win32CalendarWriter(const json&) {}

Availability Win32CalendarWriter::available() {
  return {false, com_unavailable()};
}

// Throws the same text that `available` gives as its reason, so checking first tells the caller
// why creation would fail.
json Win32CalendarWriter::create_event(const EventSpec&) {
  throw LocalAppError(com_unavailable());
}

}  // namespace brelvo
