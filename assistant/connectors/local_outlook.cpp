/*
 * Serves mail and calendar events of this computer through back-ends picked by a platform name.
 * Permission checks and syncs reach them through the same two accessors, which build a back-end on
 * first use and keep it. A sync fetches raw records, drops those the instance's config rules out,
 * maps the rest to items, sorts them by time and derives the next cursor. Mail moves forward from
 * a watermark, while the calendar delivers its whole window each time. On a platform without
 * back-ends the permission checks answer with a reason, whereas a sync lets the exception through.
 */
#include "connectors/local_outlook.h"

#include "common/text.h"
#include "connectors/local_outlook_platforms.h"
#include "connectors/mail_values.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace brelvo {
namespace {

// Being [[noreturn]], it lets the factories below end in this call without returning a value.
[[noreturn]] void unsupported(const char* what, std::string_view platform) {
  throw UnsupportedPlatformError(std::string("local Outlook ") + what + " is not supported on " +
                                 std::string(platform) + " yet");
}

// An empty text counts as missing, just like no value. The filters in the sync methods rely on
// this: a record whose account, sender or calendar is missing is not judged by it.
bool present(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// The non-blank texts of a config list; other entries (and a value that is no list) are
// ignored, so a stray blank never selects or excludes everything.
std::vector<std::string> config_texts(const json& config, const char* key) {
  std::vector<std::string> out;
  if (!config.is_object()) return out;
  auto it = config.find(key);
  if (it == config.end() || !it->is_array()) return out;
  // Trimming serves the test only; an accepted entry is kept exactly as written, blanks included.
  for (const auto& entry : *it)
    if (entry.is_string() && !trim(entry.get<std::string>()).empty()) out.push_back(entry.get<std::string>());
  return out;
}

Item mail_item(const RawEmail& m) {
  Item item;
  item.provider = LOCAL_OUTLOOK_PROVIDER;
  item.capability = "email";
  item.source_id = m.id;
  item.ts = m.ts;
  item.author = m.sender;
  item.thread_id = m.thread_id;
  item.url = m.url;
  item.account = m.account;
  item.subject = m.subject;
  item.body = m.body;
  return item;
}

// The calendar's name takes the place of the account. The body is put together from what exists:
// location "Room 2" and notes "Bring slides" give "Location: Room 2", an empty line, then "Bring
// slides"; with neither, the body is not set.
Item event_item(const RawEvent& e) {
  Item item;
  item.provider = LOCAL_OUTLOOK_PROVIDER;
  item.capability = "calendar";
  item.source_id = e.id;
  item.ts = e.start;
  item.author = e.organizer;
  item.url = e.url;
  item.account = e.calendar;
  item.attendees = e.attendees;
  item.subject = e.title;
  std::vector<std::string> parts;
  if (present(e.location)) parts.push_back("Location: " + *e.location);
  if (present(e.notes)) parts.push_back(*e.notes);
  if (!parts.empty()) item.body = join_texts(parts, "\n\n");
  return item;
}

// Oldest first. The stable sort leaves items of the same time in the back-end's order, and
// sync_calendar relies on the latest one being last.
void sort_by_time(std::vector<Item>& items) {
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.ts < b.ts; });
}

}  // namespace

// Decided when compiling: any target that is neither Windows nor Apple reports "linux".
std::string_view build_platform_id() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// The platform is compared at run time, exactly and with case, and both layers exist in every
// build, so "darwin" can be asked for anywhere. The three factories below work the same way.
std::unique_ptr<MailBackend> build_mail_backend(const json& config, std::string_view platform) {
  if (platform == "darwin") return std::make_unique<OsaMailBackend>(config);
  if (platform == "win32") return std::make_unique<Win32MailBackend>(config);
  unsupported("mail", platform);
}

std::unique_ptr<CalendarBackend> build_calendar_backend(const json& config, std::string_view platform) {
  if (platform == "darwin") return std::make_unique<EventKitCalendarBackend>(config);
  if (platform == "win32") return std::make_unique<Win32CalendarBackend>(config);
  unsupported("calendar", platform);
}

std::unique_ptr<MailWriter> build_mail_writer(const json& config, std::string_view platform) {
  if (platform == "darwin") return std::make_unique<OsaMailWriter>(config);
  if (platform == "win32") return std::make_unique<Win32MailWriter>(config);
  unsupported("send", platform);
}

std::unique_ptr<CalendarWriter> build_calendar_writer(const json& config, std::string_view platform) {
  if (platform == "darwin") return std::make_unique<EventKitCalendarWriter>(config);
  if (platform == "win32") return std::make_unique<Win32CalendarWriter>(config);
  unsupported("event creation", platform);
}

ConnectorInfo LocalOutlookConnector::type_info() {
  return {LOCAL_OUTLOOK_PROVIDER, "Mail & Calendar (this computer)", true, {Capability::EMAIL, Capability::CALENDAR}};
}

// Builds no back-end, so a connector can be constructed on an unsupported platform; the error
// shows up on first use.
LocalOutlookConnector::LocalOutlookConnector(const ConnectorInstance& instance, LocalOutlookOptions options)
    : Connector(type_info(), instance), options_(std::move(options)) {}

std::vector<Capability> LocalOutlookConnector::enabled() const {
  std::vector<Capability> out;
  for (const auto& text : instance().capabilities)
    if (auto c = capability_from(text)) out.push_back(*c);
  // The default depends on the configured list being empty, not on the result: a list of nothing
  // but unknown names enables nothing.
  if (instance().capabilities.empty()) out = {Capability::EMAIL, Capability::CALENDAR};
  return out;
}

// If the factory throws, the pointer stays null and the next call tries again. The returned
// reference is valid as long as options_ holds the back-end.
MailBackend& LocalOutlookConnector::mail() {
  if (!options_.mail) options_.mail = build_mail_backend(instance().config, options_.platform);
  return *options_.mail;
}

CalendarBackend& LocalOutlookConnector::calendar() {
  if (!options_.calendar) options_.calendar = build_calendar_backend(instance().config, options_.platform);
  return *options_.calendar;
}

// The accessors are called inside the try because the first use may be what finds the platform
// unsupported. Other exceptions pass through.
Availability LocalOutlookConnector::probe(Capability capability) {
  try {
    if (capability == Capability::EMAIL) return mail().available();
    if (capability == Capability::CALENDAR) return calendar().available();
  } catch (const UnsupportedPlatformError& e) {
    return {false, e.what()};
  }
  // Reached only for capabilities other than email and calendar; auth filters those out before it
  // asks.
  return {true, ""};
}

// Collects every failure before answering, so a refused mail permission does not hide a refused
// calendar one.
AuthResult LocalOutlookConnector::auth() {
  std::vector<std::string> failures;
  for (Capability c : enabled()) {
    if (c != Capability::EMAIL && c != Capability::CALENDAR) continue;
    auto [ok, detail] = probe(c);
    if (!ok) failures.push_back(std::string(capability_value(c)) + ": " + detail);
  }
  if (!failures.empty()) return {false, join_texts(failures, "; "), true};
  return {true, "local access granted", false};
}

std::pair<bool, std::string> LocalOutlookConnector::capability_available(Capability capability) {
  return probe(capability);
}

// Asks the back-ends anew through auth on each call; any failure, an unsupported platform
// included, is reported as "needs_auth".
Health LocalOutlookConnector::health() {
  AuthResult a = auth();
  if (a.ok) return {"ok", "connected"};
  return {"needs_auth", a.detail};
}

std::optional<json> LocalOutlookConnector::list_sources() {
  json accounts = json::array();
  json calendars = json::array();
  auto caps = enabled();
  auto has = [&caps](Capability c) { return std::find(caps.begin(), caps.end(), c) != caps.end(); };
  if (has(Capability::EMAIL)) {
    try {
      for (auto& name : mail().list_accounts()) accounts.push_back(std::move(name));
    } catch (const std::exception&) {
      // Starting over with an empty array means a failed half never shows a partial list, and the
      // other half is still delivered.
      accounts = json::array();
    }
  }
  if (has(Capability::CALENDAR)) {
    try {
      for (const auto& c : calendar().list_calendars()) calendars.push_back({{"name", c.name}, {"account", c.account}});
    } catch (const std::exception&) {
      calendars = json::array();
    }
  }
  return json{{"accounts", std::move(accounts)}, {"calendars", std::move(calendars)}};
}

// A missing or null setting, or a config that is no object, gives the fallback; a value that is
// there but does not convert throws instead of being replaced silently. Fractions are cut towards
// zero: 7.9 gives 7 and -7.9 gives -7.
std::int64_t LocalOutlookConnector::config_int(const char* key, std::int64_t fallback) const {
  const json& config = instance().config;
  if (!config.is_object()) return fallback;
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return fallback;
  auto number = number_value(*it);
  // Past ±2^62 the value is no count of anything; refusing it keeps the cast defined.
  constexpr double limit = 4611686018427387904.0;
  if (!number || std::fabs(*number) >= limit)
    throw ConnectorError("local_outlook setting '" + std::string(key) + "' is not a number: " + dumps_compact(*it));
  return static_cast<std::int64_t>(std::trunc(*number));
}

SyncResult LocalOutlookConnector::sync(Capability capability, const std::optional<std::string>& since) {
  if (capability == Capability::EMAIL) return sync_mail(since);
  if (capability == Capability::CALENDAR) return sync_calendar(since);
  throw ConnectorError("local_outlook cannot sync capability '" + std::string(capability_value(capability)) + "'");
}

SyncResult LocalOutlookConnector::sync_mail(const std::optional<std::string>& since) {
  // The cursor is the text that format_float wrote in an earlier run. If it yields no number,
  // there is no watermark and the sync runs like a first one.
  std::optional<double> watermark = since ? number_value(json(*since)) : std::nullopt;
  std::int64_t limit = config_int("mail_limit", 100);
  std::vector<RawEmail> messages = mail().fetch(watermark, limit);

  // The back-ends read the newest mail first: a full page of new mail may hide older new mail
  // that no later sync reaches, so say so where the user can raise the limit.
  if (watermark && limit > 0 && static_cast<std::int64_t>(messages.size()) >= limit &&
      std::all_of(messages.begin(), messages.end(), [&](const RawEmail& m) { return m.ts > *watermark; }) &&
      options_.log)
    options_.log(
        "warn", "local_mail_limit_reached",
        json{
            {"instance_id", instance().instance_id}, {"display_name", instance().display_name}, {"mail_limit", limit}});

  std::vector<std::string> accounts_list = config_texts(instance().config, "accounts");
  std::set<std::string> accounts(accounts_list.begin(), accounts_list.end());
  std::vector<std::string> excluded;
  for (const auto& entry : config_texts(instance().config, "exclude_senders"))
    excluded.push_back(unicode_casefold(entry));

  SyncResult result;
  // Starting from the watermark keeps the cursor from ever moving back.
  std::optional<double> newest = watermark;
  for (const auto& m : messages) {
    // Back-ends need not apply the watermark themselves, so it is enforced here. The comparison is
    // strict, or the newest mail of the last run would be delivered again.
    if (watermark && !(m.ts > *watermark)) continue;
    if (!accounts.empty() && present(m.account) && !accounts.count(*m.account)) continue;
    if (present(m.sender) && !excluded.empty()) {
      std::string sender = unicode_casefold(*m.sender);
      if (std::any_of(excluded.begin(), excluded.end(),
                      [&](const std::string& e) { return sender.find(e) != std::string::npos; }))
        continue;
    }
    result.items.push_back(mail_item(m));
    // Only mail that is kept moves the cursor. With watermark 100 and mails at 130, 120 and 100,
    // where 130 is excluded, the item at 120 is kept and the cursor becomes 120.
    if (!newest || m.ts > *newest) newest = m.ts;
  }
  sort_by_time(result.items);
  // Without a watermark and without any kept mail, the caller gets its own cursor back.
  result.cursor = newest ? std::optional<std::string>(format_float(*newest)) : since;
  result.done = true;
  return result;
}

// The old cursor filters nothing: events are selected by their start, so one edited since the last
// run is delivered again as long as it lies in the window.
SyncResult LocalOutlookConnector::sync_calendar(const std::optional<std::string>& since) {
  std::int64_t back = config_int("calendar_back_days", 7);
  std::int64_t forward = config_int("calendar_forward_days", 30);
  std::vector<RawEvent> events = calendar().fetch_window(back, forward);

  std::vector<std::string> calendars_list = config_texts(instance().config, "calendars");
  std::set<std::string> calendars(calendars_list.begin(), calendars_list.end());
  SyncResult result;
  for (const auto& e : events) {
    if (!calendars.empty() && present(e.calendar) && !calendars.count(*e.calendar)) continue;
    result.items.push_back(event_item(e));
  }
  sort_by_time(result.items);
  // After the sort the last item has the latest start, which may well lie in the future. With no
  // items the old cursor is passed on.
  result.cursor = result.items.empty() ? since : std::optional<std::string>(format_float(result.items.back().ts));
  result.done = true;
  return result;
}

ConnectorType local_outlook_type(std::string platform, ConnectorLog log) {
  return ConnectorType{LocalOutlookConnector::TYPE_NAME, LocalOutlookConnector::type_info(),
                       [platform = std::move(platform), log = std::move(log)](const ConnectorInstance& instance) {
                         return std::make_unique<LocalOutlookConnector>(
                             instance, LocalOutlookOptions{.platform = platform, .log = log});
                       }};
}

}  // namespace brelvo
