// The macOS and Windows back-ends of the local mail and calendar connector, as small layers that
// build on every platform. The platform services themselves (the osascript runner and its
// scripts, EventKit, Outlook's COM automation) are not part of this build, so each layer answers
// as its platform does when the service cannot be reached: `available` gives (false, why),
// readers give empty lists and writers throw LocalAppError. Each is constructed with the
// instance's or executor's config; the mail classes of macOS read `mail_app` (default "Mail").
#pragma once

#include "connectors/local_outlook.h"

#include <stdexcept>
#include <string>

namespace brelvo {

// A writer could not do its work.
class LocalAppError : public std::runtime_error, public NamedError {
 public:
  using std::runtime_error::runtime_error;
  std::string_view error_name() const noexcept override { return "LocalAppError"; }
};

// The application that the macOS mail classes script: `mail_app` when it is a non-blank text,
// else "Mail".
std::string mail_app_name(const json& config);

class OsaMailBackend : public MailBackend {
 public:
  explicit OsaMailBackend(const json& config);
  Availability available() override;
  std::vector<RawEmail> fetch(std::optional<double> watermark, std::int64_t limit) override;
  std::vector<std::string> list_accounts() override;
  const std::string& app() const { return app_; }

 private:
  std::string app_;
};

class OsaMailWriter : public MailWriter {
 public:
  explicit OsaMailWriter(const json& config);
  Availability available() override;
  json send(const EmailDraft& draft) override;
  const std::string& app() const { return app_; }

 private:
  std::string app_;
};

class EventKitCalendarBackend : public CalendarBackend {
 public:
  explicit EventKitCalendarBackend(const json& config);
  Availability available() override;
  std::vector<RawEvent> fetch_window(std::int64_t back_days, std::int64_t forward_days) override;
  std::vector<CalendarRef> list_calendars() override;
};

class EventKitCalendarWriter : public CalendarWriter {
 public:
  explicit EventKitCalendarWriter(const json& config);
  // The calendar back-end's answer: one permission covers reading and writing.
  Availability available() override;
  json create_event(const EventSpec& spec) override;

 private:
  EventKitCalendarBackend calendar_;
};

class Win32MailBackend : public MailBackend {
 public:
  explicit Win32MailBackend(const json& config);
  Availability available() override;
  std::vector<RawEmail> fetch(std::optional<double> watermark, std::int64_t limit) override;
  std::vector<std::string> list_accounts() override;
};

class Win32CalendarBackend : public CalendarBackend {
 public:
  explicit Win32CalendarBackend(const json& config);
  Availability available() override;
  std::vector<RawEvent> fetch_window(std::int64_t back_days, std::int64_t forward_days) override;
  std::vector<CalendarRef> list_calendars() override;
};

class Win32MailWriter : public MailWriter {
 public:
  explicit Win32MailWriter(const json& config);
  Availability available() override;
  json send(const EmailDraft& draft) override;
};

class Win32CalendarWriter : public CalendarWriter {
 public:
  explicit Win32CalendarWriter(const json& config);
  Availability available() override;
  json create_event(const EventSpec& spec) override;
};

}  // namespace brelvo
