// The `local_outlook` provider: mail and calendar events read from the desktop mail and calendar
// applications of this computer, where access is an operating-system permission rather than a
// token. The connector's own logic (permission per capability, item mapping, selections and
// watermark cursors) sits on four narrow interfaces; the platform code lives behind them and is
// picked by the platform dispatch below (macOS and Windows layers in local_outlook_platforms.h;
// every other platform has none). A connector object belongs to the thread that built it.
#pragma once

#include "connectors/registry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvo {

inline constexpr const char* LOCAL_OUTLOOK_PROVIDER = "local_outlook";

// One mail as a read back-end finds it.
struct RawEmail {
  std::string id;
  double ts = 0.0;  // epoch seconds of receipt
  std::optional<std::string> sender, subject, body, thread_id, url, account;
};

// One calendar event as a read back-end finds it.
struct RawEvent {
  std::string id;
  double start = 0.0;  // epoch seconds
  std::optional<double> end;
  std::optional<std::string> organizer, title, notes, location, url, calendar;
  std::optional<std::int64_t> attendees;  // number of invited people
};

struct CalendarRef {
  std::string name;
  std::string account;
};

// A mail to send.
struct EmailDraft {
  std::vector<std::string> to;
  std::string subject;
  std::string body;
  std::vector<std::string> cc;
  std::optional<std::string> reply_to_id;  // shown in previews only
};

// An event to create.
struct EventSpec {
  std::string title;
  double start = 0.0;
  std::optional<double> end;
  std::string body;
  std::string location;
  std::vector<std::string> attendees;
};

// (reachable and permitted, why).
using Availability = std::pair<bool, std::string>;

// Readers never throw for a missing permission or an unreachable application: `available`
// answers (false, reason) and the lists come back empty.
class MailBackend {
 public:
  virtual ~MailBackend() = default;
  virtual Availability available() = 0;
  // Newest first, at most `limit`, ideally only mail received after `watermark`.
  virtual std::vector<RawEmail> fetch(std::optional<double> watermark, std::int64_t limit) = 0;
  virtual std::vector<std::string> list_accounts() = 0;
};

class CalendarBackend {
 public:
  virtual ~CalendarBackend() = default;
  virtual Availability available() = 0;
  // The events starting between now − back_days and now + forward_days, in full every time.
  virtual std::vector<RawEvent> fetch_window(std::int64_t back_days, std::int64_t forward_days) = 0;
  virtual std::vector<CalendarRef> list_calendars() = 0;
};

// Writers throw on a real failure.
class MailWriter {
 public:
  virtual ~MailWriter() = default;
  virtual Availability available() = 0;
  virtual json send(const EmailDraft& draft) = 0;
};

class CalendarWriter {
 public:
  virtual ~CalendarWriter() = default;
  virtual Availability available() = 0;
  virtual json create_event(const EventSpec& spec) = 0;
};

// This platform has no local mail and calendar code.
class UnsupportedPlatformError : public std::runtime_error, public NamedError {
 public:
  using std::runtime_error::runtime_error;
  std::string_view error_name() const noexcept override { return "UnsupportedPlatformError"; }
};

// The operating system's short id as this build names it: "linux", "darwin" or "win32".
std::string_view build_platform_id();

// The back-end of `platform` ("darwin" or "win32"), built from the instance's or executor's
// config (an empty object when none). Every other platform throws UnsupportedPlatformError
// ("local Outlook mail is not supported on linux yet", and likewise calendar, send and event
// creation).
std::unique_ptr<MailBackend> build_mail_backend(const json& config, std::string_view platform = build_platform_id());
std::unique_ptr<CalendarBackend> build_calendar_backend(const json& config,
                                                        std::string_view platform = build_platform_id());
std::unique_ptr<MailWriter> build_mail_writer(const json& config, std::string_view platform = build_platform_id());
std::unique_ptr<CalendarWriter> build_calendar_writer(const json& config,
                                                      std::string_view platform = build_platform_id());

struct LocalOutlookOptions {
  std::string platform = std::string(build_platform_id());
  // Injected back-ends (tests); null: built by the platform's factory on first use and kept.
  std::shared_ptr<MailBackend> mail;
  std::shared_ptr<CalendarBackend> calendar;
  ConnectorLog log;
};

class LocalOutlookConnector : public Connector {
 public:
  static constexpr const char* TYPE_NAME = "LocalOutlookConnector";
  static ConnectorInfo type_info();

  explicit LocalOutlookConnector(const ConnectorInstance& instance, LocalOutlookOptions options = {});

  // Every enabled capability's permission; the failures as "email: …; calendar: …" with
  // `needs_user_action` (the user grants them in the system settings).
  AuthResult auth() override;
  // Email and calendar each on their own; a platform without back-ends gives (false, why).
  std::pair<bool, std::string> capability_available(Capability capability) override;
  Health health() override;
  // {"accounts": [names], "calendars": [{"name", "account"}]}; a half that fails is empty.
  std::optional<json> list_sources() override;
  // Mail after the watermark cursor, or the calendar window; other capabilities throw
  // ConnectorError, and so does a config number that does not convert.
  SyncResult sync(Capability capability, const std::optional<std::string>& since) override;

 private:
  // The capabilities of the instance, else email and calendar.
  std::vector<Capability> enabled() const;
  MailBackend& mail();
  CalendarBackend& calendar();
  Availability probe(Capability capability);
  SyncResult sync_mail(const std::optional<std::string>& since);
  SyncResult sync_calendar(const std::optional<std::string>& since);
  std::int64_t config_int(const char* key, std::int64_t fallback) const;

  LocalOutlookOptions options_;
};

// The `local_outlook` connector type of `platform`, logging to `log`.
ConnectorType local_outlook_type(std::string platform = std::string(build_platform_id()), ConnectorLog log = {});

}  // namespace brelvo
