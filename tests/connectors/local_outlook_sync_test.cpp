// The local mail and calendar connector through the real sync engine into a real store.db (content
// key in a real Secret Service): on this platform with no back-ends, and with scripted back-ends
// behind its four interfaces.
#include "common/ids.h"
#include "connectors/local_outlook.h"
#include "support/require.h"
#include "sync/sync_engine.h"
#include "sync_test_util.h"

#include <gtest/gtest.h>

#include <map>

namespace brelvo {
namespace {

using testing::TempDir;

const std::string kMailOnLinux = "local Outlook mail is not supported on linux yet";
const std::string kCalendarOnLinux = "local Outlook calendar is not supported on linux yet";

// A mail back-end that answers what the test put into its fields. The connector holds it through a
// shared pointer, so a test can change the fields between calls and read the counters afterwards.
struct ScriptedMail : MailBackend {
  Availability availability{true, "mail reachable"};
  std::vector<RawEmail> messages;  // as the back-end answers them: newest first
  std::vector<std::string> accounts;
  std::string raise;  // non-empty: `fetch` throws it
  bool accounts_raise = false;
  int probes = 0;
  // One entry per fetch: the watermark, empty when the connector had no usable cursor, and the
  // page size.
  std::vector<std::pair<std::optional<double>, std::int64_t>> asked;

  Availability available() override {
    ++probes;
    return availability;
  }
  std::vector<RawEmail> fetch(std::optional<double> watermark, std::int64_t limit) override {
    asked.emplace_back(watermark, limit);
    if (!raise.empty()) throw std::runtime_error(raise);
    return messages;
  }
  std::vector<std::string> list_accounts() override {
    if (accounts_raise) throw std::runtime_error("accounts unreadable");
    return accounts;
  }
};

// The calendar side has no watermark: it is asked for a window of days back and days forward, and
// asked keeps both numbers per call.
struct ScriptedCalendar : CalendarBackend {
  Availability availability{true, "calendar reachable"};
  std::vector<RawEvent> events;
  std::vector<CalendarRef> calendars;
  int probes = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;

  Availability available() override {
    ++probes;
    return availability;
  }
  std::vector<RawEvent> fetch_window(std::int64_t back, std::int64_t forward) override {
    asked.emplace_back(back, forward);
    return events;
  }
  std::vector<CalendarRef> list_calendars() override { return calendars; }
};

// Subject and body derive from the id, so a stored item can be traced to its message. Passing
// std::nullopt as sender gives a mail without one; leaving the argument out fills in a sender.
RawEmail mail(const std::string& id, double ts, std::optional<std::string> sender = "ana@example.com",
              std::optional<std::string> account = std::nullopt) {
  RawEmail m;
  m.id = id;
  m.ts = ts;
  m.sender = std::move(sender);
  m.subject = "Subject " + id;
  m.body = "Body " + id;
  m.account = std::move(account);
  return m;
}

// The optional texts stay distinct from empty ones, because the body built from location and notes
// has to cope with both.
RawEvent event(const std::string& id, double start, std::optional<std::string> calendar = std::nullopt,
               std::optional<std::string> location = std::nullopt, std::optional<std::string> notes = std::nullopt) {
  RawEvent e;
  e.id = id;
  e.start = start;
  e.title = "Event " + id;
  e.calendar = std::move(calendar);
  e.location = std::move(location);
  e.notes = std::move(notes);
  return e;
}

// Gives each test its own folder, store and pair of scripted back-ends, with time standing still
// at now_. Tests add an instance, build an engine on a registry and run that instance, then read
// the results from the store.
class LocalOutlookSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store takes its content key from the keyring session, so the session has to be there
    // before the store is opened.
    BRELVO_REQUIRE_COMPONENT(testing::keyring_session() != nullptr, testing::SecretServiceSession::missing_tools());
    store_ = testing::keyring_store(dir_ / "store.db");
  }

  // A new id on each call keeps the items and sync states of several instances in one store apart,
  // which lets the table test below reuse its store. The interval is in minutes.
  ConnectorInstance add_instance(std::vector<std::string> capabilities, json config = json::object(),
                                 std::int64_t interval = 10) {
    ConnectorInstance i;
    i.instance_id = new_store_id();
    i.provider = LOCAL_OUTLOOK_PROVIDER;
    i.display_name = "This Mac";
    i.capabilities = std::move(capabilities);
    i.sync_interval_min = interval;
    i.config = std::move(config);
    return store_->upsert_instance(i);
  }

  // A fixed clock and zero jitter make due times exact to the second. The engine's clock refers to
  // the fixture, so an engine must not outlive it.
  std::unique_ptr<SyncEngine> engine(std::shared_ptr<ConnectorRegistry> registry) {
    return std::make_unique<SyncEngine>(SyncEngineOptions{.store = store_,
                                                          .registry = std::move(registry),
                                                          .clock = [this] { return now_; },
                                                          .jitter = [](double) { return 0.0; }});
  }

  // A registry whose `local_outlook` connectors get the test's back-ends and log.
  std::shared_ptr<ConnectorRegistry> scripted_registry() {
    auto registry = builtin_registry();
    ConnectorType type = local_outlook_type();
    // Starts from the real type and replaces just its build function, so the rest of its
    // description stays as in production while the connector gets the scripted parts. Registering
    // it puts it in the place of the built-in one.
    type.build = [this](const ConnectorInstance& instance) {
      return std::make_unique<LocalOutlookConnector>(
          instance,
          LocalOutlookOptions{.mail = mail_,
                              .calendar = calendar_,
                              .log = [this](const std::string& level, const std::string& event, const json& fields) {
                                logged_.push_back({{"level", level}, {"event", event}, {"fields", fields}});
                              }});
    };
    registry->register_type(type);
    return registry;
  }

  std::vector<Item> stored(const std::string& instance_id) {
    return store_->list_items(ItemQuery{.instance_id = instance_id});
  }

  // Declared before store_ and so destroyed after it: the fixture lets go of the store before the
  // folder object goes away.
  TempDir dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<ScriptedMail> mail_ = std::make_shared<ScriptedMail>();
  std::shared_ptr<ScriptedCalendar> calendar_ = std::make_shared<ScriptedCalendar>();
  std::vector<json> logged_;
  double now_ = 2'000'000.0;
};

// A platform without back-ends is reported as needs_auth per capability, with its own text and
// without a cursor. The run itself still counts as done, so ran is true.
TEST_F(LocalOutlookSyncTest, OnLinuxBothCapabilitiesNeedAuthWithThePlatformTexts) {
  auto inst = add_instance({"email", "calendar"}, json::object(), 15);
  auto e = engine(builtin_registry());
  auto report = e->run_instance(inst.instance_id, now_);
  ASSERT_TRUE(report.ran);
  ASSERT_EQ(report.capabilities.size(), 2u);
  for (const auto& [cap, text] :
       std::vector<std::pair<std::string, std::string>>{{"email", kMailOnLinux}, {"calendar", kCalendarOnLinux}}) {
    auto state = store_->get_sync_state(inst.instance_id, cap);
    ASSERT_TRUE(state) << cap;
    EXPECT_EQ(state->status, "needs_auth") << cap;
    EXPECT_FALSE(state->cursor) << cap;
    EXPECT_EQ(state->last_error, text) << cap;
  }
  EXPECT_TRUE(stored(inst.instance_id).empty());
  // A missing permission is no failure: the normal interval, no back-off.
  EXPECT_TRUE(e->due_instances(now_ + 15 * 60 - 1).empty());
  // 15 minutes are 900 seconds: one second earlier nothing is due, and at the exact second the
  // instance is, so the limit is inclusive.
  EXPECT_EQ(e->due_instances(now_ + 15 * 60), std::vector<std::string>{inst.instance_id});

  LocalOutlookConnector connector(inst);
  AuthResult auth = connector.auth();
  EXPECT_FALSE(auth.ok);
  EXPECT_TRUE(auth.needs_user_action);
  // The texts of the unavailable capabilities are joined with a semicolon, email first, each under
  // its name.
  EXPECT_EQ(auth.detail, "email: " + kMailOnLinux + "; calendar: " + kCalendarOnLinux);
  EXPECT_EQ(connector.capability_available(Capability::EMAIL), (Availability{false, kMailOnLinux}));
  EXPECT_EQ(connector.capability_available(Capability::CALENDAR), (Availability{false, kCalendarOnLinux}));
  // A capability the connector does not handle is not reported as a missing permission; trying to
  // sync it is what fails.
  EXPECT_EQ(connector.capability_available(Capability::MESSAGES), (Availability{true, ""}));
  EXPECT_EQ(connector.list_sources(), (json{{"accounts", json::array()}, {"calendars", json::array()}}));
  Health health = connector.health();
  EXPECT_EQ(health.status, "needs_auth");
  EXPECT_EQ(health.detail, auth.detail);
}

// One row holds what is configured and what the back-ends answer, then what the store, the sync
// state and the log must show. Expectations left at their defaults differ in force: an unset
// mail_asked or window_asked is not checked, while a missing error demands that none is stored and
// warned left false demands an empty log.
struct SyncCase {
  std::string name;
  json config = json::object();
  std::vector<std::string> capabilities{"email"};
  std::optional<std::string> email_cursor;  // stored before the run
  std::vector<RawEmail> mail;
  std::vector<RawEvent> events;
  std::string mail_raises;
  Availability calendar_availability{true, "calendar reachable"};

  std::vector<std::string> stored;            // source ids, oldest first
  std::map<std::string, std::string> status;  // capability → state
  // Needs an entry for each capability in status, as the loop looks it up with at(), which throws
  // on a missing key.
  std::map<std::string, std::optional<std::string>> cursor;
  std::map<std::string, std::string> error;  // capability → last_error
  // The outer optional says whether to check at all, the inner one whether a watermark is
  // expected.
  std::optional<std::pair<std::optional<double>, std::int64_t>> mail_asked;
  std::optional<std::pair<std::int64_t, std::int64_t>> window_asked;
  bool warned = false;
  std::map<std::string, std::optional<std::string>> bodies;  // source id → body
};

// The mail rows rest on one rule: the cursor moves to the newest message that was kept, not the
// newest one fetched. With Work selected, messages at 4 (Personal), 3 (no account) and 1 (Work)
// give items at 1 and 3 and the cursor 3.0. When just deselected mail arrives, the cursor stays
// where it was. A cursor that is no number counts as none, so the back-end is asked without a
// watermark.
TEST_F(LocalOutlookSyncTest, ScriptedBackEndsThroughTheEngine) {
  // With a timestamp of this size, a step of 0.001 shows that the cursor text keeps milliseconds,
  // which a shorter number format would round away.
  const double w = 1700000000.0;
  const std::string ws = format_float(w);
  // Settings are converted before use: a mail_limit of 2.9 or the text "2" asks for 2 messages,
  // while "x" fails the sync. A page of 2 with both messages newer than the cursor 100 may have
  // left other new mail behind, hence the warning; a page of 101 and 100 reached the watermark, so
  // there is none. A calendar_back_days of 0 stays 0 and does not turn into the default of 7.
  const std::vector<SyncCase> cases = {
      {.name = "a message at the watermark is dropped, one a millisecond later kept",
       .email_cursor = ws,
       .mail = {mail("later", w + 0.001), mail("at", w), mail("older", w - 5)},
       .stored = {"later"},
       .status = {{"email", "ok"}},
       .cursor = {{"email", format_float(w + 0.001)}},
       .mail_asked = std::pair{std::optional<double>(w), 100}},
      {.name = "sender exclusion ignores case",
       .config = {{"exclude_senders", {"NEWSLETTER", "ÉQUIPE"}}},
       .mail = {mail("nosender", 13, std::nullopt), mail("ana", 12), mail("club", 11, "L'équipe <news@club.example>"),
                mail("shop", 10, "weekly-newsletter@shop.example")},
       .stored = {"ana", "nosender"},
       .status = {{"email", "ok"}},
       .cursor = {{"email", "13.0"}},
       .mail_asked = std::pair{std::optional<double>(), 100}},
      {.name = "blank and non-text entries select and exclude nothing",
       .config = {{"exclude_senders", {"", "   ", 5, nullptr}}, {"accounts", {"", " "}}},
       .mail = {mail("b", 2, "bo@example.com", "Personal"), mail("a", 1, "ana@example.com", "Work")},
       .stored = {"a", "b"},
       .status = {{"email", "ok"}},
       .cursor = {{"email", "2.0"}}},
      {.name = "only a deselected account: nothing, the cursor stays",
       .config = {{"accounts", {"Work"}}},
       .email_cursor = ws,
       .mail = {mail("p2", w + 20, "x@example.com", "Personal"), mail("p1", w + 10, "x@example.com", "Personal")},
       .stored = {},
       .status = {{"email", "ok"}},
       .cursor = {{"email", ws}}},
      {.name = "an account selection keeps mail without an account; dropped mail moves no cursor",
       .config = {{"accounts", {"Work"}}},
       .mail = {mail("personal", 4, "x@example.com", "Personal"), mail("none", 3), mail("work", 1, "w@x", "Work")},
       .stored = {"work", "none"},
       .status = {{"email", "ok"}},
       .cursor = {{"email", "3.0"}}},
      {.name = "a fraction of mail_limit is dropped; a full page of new mail is warned about",
       .config = {{"mail_limit", 2.9}},
       .email_cursor = "100",
       .mail = {mail("m102", 102), mail("m101", 101)},
       .stored = {"m101", "m102"},
       .status = {{"email", "ok"}},
       .cursor = {{"email", "102.0"}},
       .mail_asked = std::pair{std::optional<double>(100.0), 2},
       .warned = true},
      {.name = "a full page that reaches the watermark is no warning",
       .config = {{"mail_limit", "2"}},
       .email_cursor = "100.0",
       .mail = {mail("m101", 101), mail("m100", 100)},
       .stored = {"m101"},
       .status = {{"email", "ok"}},
       .cursor = {{"email", "101.0"}},
       .mail_asked = std::pair{std::optional<double>(100.0), 2}},
      {.name = "a cursor that is no number is no watermark",
       .email_cursor = "page-7",
       .mail = {mail("m1", 1)},
       .stored = {"m1"},
       .status = {{"email", "ok"}},
       .cursor = {{"email", "1.0"}},
       .mail_asked = std::pair{std::optional<double>(), 100}},
      {.name = "a mail_limit that does not convert fails the sync",
       .config = {{"mail_limit", "x"}},
       .email_cursor = ws,
       .mail = {mail("m1", w + 1)},
       .stored = {},
       .status = {{"email", "error"}},
       .cursor = {{"email", ws}},
       .error = {{"email", "ConnectorError: "}}},
      {.name = "a back-end that raises fails the sync",
       .email_cursor = ws,
       .mail_raises = "inbox locked",
       .stored = {},
       .status = {{"email", "error"}},
       .cursor = {{"email", ws}},
       .error = {{"email", "Error: inbox locked"}}},
      {.name = "a calendar selection keeps its events and the unnamed ones",
       .config = {{"calendars", {"Team"}}, {"calendar_back_days", 0}, {"calendar_forward_days", "14"}},
       .capabilities = {"calendar"},
       .events = {event("home", 60, "Home"), event("unnamed", 70), event("team", 50, "Team")},
       .stored = {"team", "unnamed"},
       .status = {{"calendar", "ok"}},
       .cursor = {{"calendar", "70.0"}},
       .window_asked = std::pair<std::int64_t, std::int64_t>{0, 14}},
      {.name = "event bodies from the location and the notes",
       .capabilities = {"calendar"},
       .events = {event("both", 1, std::nullopt, "Room 4", "Agenda"), event("place", 2, std::nullopt, "Room 4"),
                  event("notes", 3, std::nullopt, std::nullopt, "Agenda"), event("neither", 4, std::nullopt, "", "")},
       .stored = {"both", "place", "notes", "neither"},
       .status = {{"calendar", "ok"}},
       .cursor = {{"calendar", "4.0"}},
       .window_asked = std::pair<std::int64_t, std::int64_t>{7, 30},
       .bodies = {{"both", "Location: Room 4\n\nAgenda"},
                  {"place", "Location: Room 4"},
                  {"notes", "Agenda"},
                  {"neither", std::nullopt}}},
      {.name = "an empty capability list probes and syncs both",
       .capabilities = {},
       .mail = {mail("m", 5)},
       .events = {event("e", 9)},
       .stored = {"m", "e"},
       .status = {{"email", "ok"}, {"calendar", "ok"}},
       .cursor = {{"email", "5.0"}, {"calendar", "9.0"}},
       .mail_asked = std::pair{std::optional<double>(), 100},
       .window_asked = std::pair<std::int64_t, std::int64_t>{7, 30}},
      {.name = "a missing calendar permission does not hold up mail",
       .capabilities = {"email", "calendar"},
       .mail = {mail("m", 5)},
       .events = {event("e", 9)},
       .calendar_availability = {false, "calendar access denied"},
       .stored = {"m"},
       .status = {{"email", "ok"}, {"calendar", "needs_auth"}},
       .cursor = {{"email", "5.0"}, {"calendar", std::nullopt}},
       .error = {{"calendar", "calendar access denied"}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *mail_ = ScriptedMail{};
    *calendar_ = ScriptedCalendar{};
    // Both back-ends have just been reset in place, which also clears the probe counts and
    // recorded calls of the row before.
    mail_->messages = c.mail;
    mail_->raise = c.mail_raises;
    calendar_->events = c.events;
    calendar_->availability = c.calendar_availability;
    logged_.clear();
    // A fresh instance per row, so the items listed below cannot come from an earlier row in the
    // same store.
    auto inst = add_instance(c.capabilities, c.config);
    if (c.email_cursor)
      store_->set_sync_state(
          SyncState{.instance_id = inst.instance_id, .capability = "email", .cursor = c.email_cursor});
    auto e = engine(scripted_registry());
    auto report = e->run_instance(inst.instance_id, now_);
    // This holds for the failing rows too: a sync error is recorded in the capability's state, and
    // ran says just that the instance was run.
    ASSERT_TRUE(report.ran);

    std::vector<std::string> ids;
    for (const auto& item : stored(inst.instance_id)) {
      ids.push_back(item.source_id);
      EXPECT_EQ(item.provider, "local_outlook");
      if (auto b = c.bodies.find(item.source_id); b != c.bodies.end()) {
        EXPECT_EQ(item.body, b->second) << b->first;
      }
    }
    // Compares order as well as content, oldest first, although the mail back-end answers newest
    // first.
    EXPECT_EQ(ids, c.stored);
    for (const auto& [cap, status] : c.status) {
      auto state = store_->get_sync_state(inst.instance_id, cap);
      ASSERT_TRUE(state) << cap;
      EXPECT_EQ(state->status, status) << cap;
      // After an error the stored cursor must be the old one, so that the next run asks again from
      // the same point.
      EXPECT_EQ(state->cursor, c.cursor.at(cap)) << cap;
      auto error = c.error.find(cap);
      if (error == c.error.end()) {
        EXPECT_FALSE(state->last_error) << cap;
      } else {
        ASSERT_TRUE(state->last_error) << cap;
        // Calling rfind with position 0 makes this a prefix test; the wording that follows a
        // conversion failure is left open.
        EXPECT_EQ(state->last_error->rfind(error->second, 0), 0u) << *state->last_error;
      }
    }
    // Both capabilities of a stored instance were probed when it lists none.
    if (c.capabilities.empty()) {
      EXPECT_EQ(mail_->probes, 1);
      EXPECT_EQ(calendar_->probes, 1);
    }
    if (c.mail_asked) {
      // Comparing the whole list also shows that fetch was called exactly once.
      EXPECT_EQ(mail_->asked, (std::vector{*c.mail_asked}));
    }
    if (c.window_asked) {
      EXPECT_EQ(calendar_->asked, (std::vector{*c.window_asked}));
    }
    if (c.warned) {
      ASSERT_EQ(logged_.size(), 1u);
      EXPECT_EQ(logged_[0]["level"], "warn");
      EXPECT_EQ(logged_[0]["event"], "local_mail_limit_reached");
      EXPECT_EQ(logged_[0]["fields"]["instance_id"], inst.instance_id);
      EXPECT_EQ(logged_[0]["fields"]["mail_limit"], 2);
    } else {
      EXPECT_TRUE(logged_.empty()) << dumps_compact(json(logged_));
    }
  }
}

// Follows source fields to their places in the stored item. Mail and events share one item type,
// so an event's calendar name lands in account, its organizer in author and its start in ts.
TEST_F(LocalOutlookSyncTest, ItemsCarryTheSourceFields) {
  RawEmail m = mail("<m1@example.com>", 1700000000.5, "Ana <ana@example.com>", "Work");
  m.thread_id = "thread-1";
  m.url = "message://%3Cm1%40example.com%3E";
  RawEvent ev = event("ev1", 1700003600.0, "Team", "Room 4", "Agenda");
  ev.end = 1700007200.0;
  ev.organizer = "Bo";
  ev.url = "https://cal.example.com/ev1";
  ev.attendees = 3;
  mail_->messages = {m};
  calendar_->events = {ev};
  auto inst = add_instance({"email", "calendar"});
  engine(scripted_registry())->run_instance(inst.instance_id, now_);

  auto mails = store_->list_items(ItemQuery{.instance_id = inst.instance_id, .capability = "email"});
  ASSERT_EQ(mails.size(), 1u);
  const Item& a = mails[0];
  EXPECT_EQ(a.source_id, "<m1@example.com>");
  // The half second has to survive; it is exact in binary, so a plain comparison is enough.
  EXPECT_EQ(a.ts, 1700000000.5);
  EXPECT_EQ(a.author, "Ana <ana@example.com>");
  EXPECT_EQ(a.thread_id, "thread-1");
  EXPECT_EQ(a.url, m.url);
  EXPECT_EQ(a.account, "Work");
  EXPECT_EQ(a.subject, m.subject);
  EXPECT_EQ(a.body, m.body);
  EXPECT_FALSE(a.attendees);

  auto events = store_->list_items(ItemQuery{.instance_id = inst.instance_id, .capability = "calendar"});
  ASSERT_EQ(events.size(), 1u);
  const Item& b = events[0];
  EXPECT_EQ(b.source_id, "ev1");
  EXPECT_EQ(b.ts, 1700003600.0);
  EXPECT_EQ(b.author, "Bo");
  EXPECT_FALSE(b.thread_id);
  EXPECT_EQ(b.url, ev.url);
  EXPECT_EQ(b.account, "Team");
  EXPECT_EQ(b.attendees, 3);
  EXPECT_EQ(b.subject, "Event ev1");
  EXPECT_EQ(b.body, "Location: Room 4\n\nAgenda");
  EXPECT_EQ(store_->get_sync_state(inst.instance_id, "calendar")->cursor, "1700003600.0");

  // A second run re-reads the window in full; the store keeps one item per event.
  engine(scripted_registry())->run_instance(inst.instance_id, now_ + 600);
  // The event's start equals the stored cursor at this point, yet the event is read again; storing
  // the same source id a second time adds no item.
  EXPECT_EQ(store_->list_items(ItemQuery{.instance_id = inst.instance_id, .capability = "calendar"}).size(), 1u);
}

// Uses the connector without engine or store. The instance lists no capabilities, which counts as
// both.
TEST(LocalOutlookConnector, PermissionAndSourcesPerCapability) {
  auto mail = std::make_shared<ScriptedMail>();
  auto calendar = std::make_shared<ScriptedCalendar>();
  mail->availability = {false, "Automation permission needed"};
  mail->accounts = {"Work", "Personal"};
  calendar->calendars = {{"Team", "Work"}, {"Birthdays", ""}};
  ConnectorInstance inst;
  inst.instance_id = "i1";
  inst.provider = LOCAL_OUTLOOK_PROVIDER;
  LocalOutlookConnector both(inst, {.mail = mail, .calendar = calendar});
  AuthResult auth = both.auth();
  EXPECT_FALSE(auth.ok);
  EXPECT_TRUE(auth.needs_user_action);
  // Just the capability that lacks permission is named; the calendar's own text is left out.
  EXPECT_EQ(auth.detail, "email: Automation permission needed");
  EXPECT_EQ(both.capability_available(Capability::CALENDAR), (Availability{true, "calendar reachable"}));
  EXPECT_EQ(both.list_sources(),
            (json{{"accounts", {"Work", "Personal"}},
                  {"calendars",
                   {json{{"name", "Team"}, {"account", "Work"}}, json{{"name", "Birthdays"}, {"account", ""}}}}}));
  // One half failing leaves the other.
  mail->accounts_raise = true;
  EXPECT_EQ(both.list_sources().value()["accounts"], json::array());
  EXPECT_EQ(both.list_sources().value()["calendars"].size(), 2u);

  // The same connector is asked again, so availability has to be probed per call and not kept from
  // construction.
  mail->availability = {true, "Mail is scriptable"};
  auth = both.auth();
  EXPECT_TRUE(auth.ok);
  EXPECT_EQ(auth.detail, "local access granted");
  EXPECT_FALSE(auth.needs_user_action);
  EXPECT_EQ(both.health().status, "ok");
  EXPECT_EQ(both.health().detail, "connected");

  // Only the enabled capabilities are asked and listed.
  inst.capabilities = {"calendar"};
  // With mail denied again, the ok answer below shows that a capability the instance does not list
  // has no say.
  mail->availability = {false, "Automation permission needed"};
  LocalOutlookConnector calendar_only(inst, {.mail = mail, .calendar = calendar});
  EXPECT_TRUE(calendar_only.auth().ok);
  EXPECT_EQ(calendar_only.list_sources().value()["accounts"], json::array());

  try {
    // The availability check has no objection to messages, so sync itself has to refuse them.
    both.sync(Capability::MESSAGES, std::nullopt);
    ADD_FAILURE() << "synced messages";
  } catch (const ConnectorError& e) {
    EXPECT_EQ(std::string(e.what()), "local_outlook cannot sync capability 'messages'");
  }
}

// With no back-ends passed in, the platform text decides which layers the connector builds, so
// both foreign platforms can be tried here.
TEST(LocalOutlookConnector, ThePlatformIdPicksTheLayers) {
  ConnectorInstance inst;
  inst.instance_id = "i1";
  inst.provider = LOCAL_OUTLOOK_PROVIDER;
  LocalOutlookConnector mac(inst, {.platform = "darwin"});
  EXPECT_EQ(mac.auth().detail,
            "email: the osascript runner is not part of this build; calendar: EventKit unavailable (install the macOS "
            "extra): the EventKit binding is not part of this build");
  // The layers' readers answer empty lists, so a sync finds nothing and keeps the cursor.
  auto page = mac.sync(Capability::EMAIL, "5.0");
  EXPECT_TRUE(page.items.empty());
  // With no items there is no newer timestamp, and dropping the cursor would make the next sync
  // start without a watermark.
  EXPECT_EQ(page.cursor, "5.0");
  LocalOutlookConnector windows(inst, {.platform = "win32"});
  EXPECT_EQ(
      windows.capability_available(Capability::EMAIL).second,
      "COM automation library unavailable (install the Windows extra): the COM binding is not part of this build");
  EXPECT_TRUE(windows.sync(Capability::CALENDAR, std::nullopt).items.empty());
  // With no cursor to begin with and nothing read, none is made up.
  EXPECT_FALSE(windows.sync(Capability::CALENDAR, std::nullopt).cursor);
}

}  // namespace
}  // namespace brelvo
