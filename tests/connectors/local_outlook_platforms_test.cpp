// The platform dispatch of the local mail and calendar connector and the macOS and Windows layers
// as this build has them: their platform services cannot be reached, so they report unavailable.
#include "connectors/local_outlook_platforms.h"

#include <gtest/gtest.h>

#include <functional>

namespace brelvo {
namespace {

// The tests compare these texts in full, so new wording in a layer has to be repeated here. On
// macOS the calendar side reports the EventKit text and the mail side the osascript one; on
// Windows both share the COM text.
const std::string kEventKit =
    "EventKit unavailable (install the macOS extra): the EventKit binding is not part of this build";
const std::string kCom =
    "COM automation library unavailable (install the Windows extra): the COM binding is not part of this build";
const std::string kOsa = "the osascript runner is not part of this build";

// P is deduced from the argument, so a call names just the expected type. A null pointer gives
// false, and so does an unrelated layer.
template <typename T, typename P>
bool is_a(const std::unique_ptr<P>& p) {
  return dynamic_cast<const T*>(p.get()) != nullptr;
}

// The platform is passed as text, so the layers for macOS and Windows are chosen and constructed
// on Linux too. Construction therefore must not need the platform's services.
TEST(LocalOutlookDispatch, PicksTheLayersOfMacOsAndWindows) {
  const json config = json::object();
  EXPECT_TRUE(is_a<OsaMailBackend>(build_mail_backend(config, "darwin")));
  EXPECT_TRUE(is_a<EventKitCalendarBackend>(build_calendar_backend(config, "darwin")));
  EXPECT_TRUE(is_a<OsaMailWriter>(build_mail_writer(config, "darwin")));
  EXPECT_TRUE(is_a<EventKitCalendarWriter>(build_calendar_writer(config, "darwin")));
  EXPECT_TRUE(is_a<Win32MailBackend>(build_mail_backend(config, "win32")));
  EXPECT_TRUE(is_a<Win32CalendarBackend>(build_calendar_backend(config, "win32")));
  EXPECT_TRUE(is_a<Win32MailWriter>(build_mail_writer(config, "win32")));
  EXPECT_TRUE(is_a<Win32CalendarWriter>(build_calendar_writer(config, "win32")));
}

TEST(LocalOutlookDispatch, OtherPlatformsHaveNone) {
  // The last check of this test leaves the platform out and expects a refusal, which holds because
  // the build's own platform is linux.
  EXPECT_EQ(build_platform_id(), "linux");
  const json config = json::object();
  // The four factories return different pointer types; wrapping each in a function that returns
  // nothing lets one loop drive them. The second member is the message up to the platform name.
  const std::vector<std::pair<std::function<void(std::string_view)>, std::string>> factories = {
      {[&](std::string_view p) { build_mail_backend(config, p); }, "local Outlook mail is not supported on "},
      {[&](std::string_view p) { build_calendar_backend(config, p); }, "local Outlook calendar is not supported on "},
      {[&](std::string_view p) { build_mail_writer(config, p); }, "local Outlook send is not supported on "},
      {[&](std::string_view p) { build_calendar_writer(config, p); },
       "local Outlook event creation is not supported on "},
  };
  for (const auto& [build, text] : factories) {
    // The platform goes into the message as given: freebsd ends in "on freebsd yet", and an empty
    // one leaves two spaces before "yet".
    for (std::string platform : {"linux", "freebsd", ""}) {
      try {
        build(platform);
        ADD_FAILURE() << text << platform;
      } catch (const UnsupportedPlatformError& e) {
        EXPECT_EQ(std::string(e.what()), text + platform + " yet");
        EXPECT_EQ(e.error_name(), "UnsupportedPlatformError");
      }
    }
  }
  // The build's own platform is the default.
  EXPECT_THROW(build_mail_backend(config), UnsupportedPlatformError);
}

TEST(LocalOutlookLayers, ReadersAnswerUnavailableAndEmpty) {
  const json config{{"mail_app", "Microsoft Outlook"}};
  struct Mail {
    std::unique_ptr<MailBackend> backend;
    std::string detail;
  };
  std::vector<Mail> mails;
  mails.push_back({std::make_unique<OsaMailBackend>(config), kOsa});
  mails.push_back({std::make_unique<Win32MailBackend>(config), kCom});
  for (auto& m : mails) {
    EXPECT_EQ(m.backend->available(), (Availability{false, m.detail}));
    // Reading without the service gives an empty list and no exception, with or without a
    // watermark, so a caller has to ask available() to tell this from an empty mailbox.
    EXPECT_TRUE(m.backend->fetch(std::nullopt, 100).empty());
    EXPECT_TRUE(m.backend->fetch(1700000000.0, 1).empty());
    EXPECT_TRUE(m.backend->list_accounts().empty());
  }
  struct Calendar {
    std::unique_ptr<CalendarBackend> backend;
    std::string detail;
  };
  std::vector<Calendar> calendars;
  calendars.push_back({std::make_unique<EventKitCalendarBackend>(config), kEventKit});
  calendars.push_back({std::make_unique<Win32CalendarBackend>(config), kCom});
  for (auto& c : calendars) {
    EXPECT_EQ(c.backend->available(), (Availability{false, c.detail}));
    EXPECT_TRUE(c.backend->fetch_window(7, 30).empty());
    EXPECT_TRUE(c.backend->list_calendars().empty());
  }
}

// Writers differ from the readers: available() answers quietly, but an attempt to write throws,
// because a normal return could pass for a sent message or a created event.
TEST(LocalOutlookLayers, WritersAnswerUnavailableAndRaise) {
  const json config = json::object();
  EmailDraft draft{.to = {"a@example.com"}, .subject = "Hi"};
  EventSpec spec{.title = "Sync", .start = 1700000000.0};
  // An initializer list would copy its elements and unique_ptr cannot be copied, so the vector is
  // filled inside a lambda that is called at once and can still be const.
  const std::vector<std::pair<std::unique_ptr<MailWriter>, std::string>> mail = [&] {
    std::vector<std::pair<std::unique_ptr<MailWriter>, std::string>> v;
    v.emplace_back(std::make_unique<OsaMailWriter>(config), kOsa);
    v.emplace_back(std::make_unique<Win32MailWriter>(config), kCom);
    return v;
  }();
  for (const auto& [writer, detail] : mail) {
    EXPECT_EQ(writer->available(), (Availability{false, detail}));
    try {
      writer->send(draft);
      ADD_FAILURE() << detail;
    } catch (const LocalAppError& e) {
      EXPECT_EQ(std::string(e.what()), detail);
    }
  }
  const std::vector<std::pair<std::unique_ptr<CalendarWriter>, std::string>> calendar = [&] {
    std::vector<std::pair<std::unique_ptr<CalendarWriter>, std::string>> v;
    v.emplace_back(std::make_unique<EventKitCalendarWriter>(config), kEventKit);
    v.emplace_back(std::make_unique<Win32CalendarWriter>(config), kCom);
    return v;
  }();
  for (const auto& [writer, detail] : calendar) {
    EXPECT_EQ(writer->available(), (Availability{false, detail}));
    try {
      writer->create_event(spec);
      ADD_FAILURE() << detail;
    } catch (const LocalAppError& e) {
      EXPECT_EQ(std::string(e.what()), detail);
    }
  }
}

TEST(LocalOutlookLayers, TheMailApplicationName) {
  // A text counts only if it is more than blanks. A missing key, two spaces, the number 3 and a
  // null configuration each give Mail.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "Mail"},
      {json{{"mail_app", "Microsoft Outlook"}}, "Microsoft Outlook"},
      {json{{"mail_app", "  "}}, "Mail"},
      {json{{"mail_app", 3}}, "Mail"},
      {nullptr, "Mail"},
  };
  for (const auto& [config, app] : cases) {
    // Reader and writer are checked together, since differing rules would read from one
    // application and send through another.
    EXPECT_EQ(OsaMailBackend(config).app(), app) << dumps_compact(config);
    EXPECT_EQ(OsaMailWriter(config).app(), app) << dumps_compact(config);
  }
}

}  // namespace
}  // namespace brelvo
