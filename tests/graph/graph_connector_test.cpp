// The `msgraph` connector through the sync engine into a real store, against the fake Graph:
// delta pages, removals, the page limit, gone links, the calendar window, chat watermarks, sign-in
// failures and links that lead away from the Graph base. Then the value mappings on their own.
#include "connectors/html_text.h"
#include "connectors/msgraph_connector.h"
#include "graph_test_util.h"
#include "secrets/content_key.h"
#include "store/column_cipher.h"
#include "store/store.h"
#include "support/require.h"
#include "sync/sync_engine.h"

#include <gmock/gmock.h>

namespace brelvo::testing {
namespace {

using Reply = FakeMicrosoft::Reply;

// Seven fraction digits, as Graph writes them, one more than the parser keeps. The fraction is
// fixed text, so iso(300) comes back from the connector as 300.123456. Any fraction in the
// argument is cut off.
std::string iso(double epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.1234567Z", &tm);
  return buf;
}

// The id is repeated in the subject, body, thread and link, so a stored item shows which message
// each of its fields came from.
json mail(const std::string& id, double ts) {
  return json{{"id", id},
              {"receivedDateTime", iso(ts)},
              {"subject", "Subject " + id},
              {"from", {{"emailAddress", {{"name", "Ann"}, {"address", "ann@example.com"}}}}},
              {"body", {{"contentType", "text"}, {"content", "Body " + id}}},
              {"conversationId", "conv-" + id},
              {"webLink", "https://outlook.example/" + id}};
}

// Fixture for runs of the real engine, connector and encrypted store, with only Microsoft, the
// clock and the sleeping replaced. A test scripts replies by request target, calls
// run_instance("acct"), then looks at the stored items, the sync state and the requests the fake
// recorded. A scripted reply keeps answering repeated requests until the same target is scripted
// again.
class GraphSync : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sign-in comes first: the connectors built later find the tokens of "acct" through this
    // flow. The empty poster sends code exchanges and refreshes to the fake over HTTP.
    flow_ = std::make_shared<GraphAuthFlow>(fake_config(ms_), secrets_, TokenPoster{}, clock_.fn());
    ASSERT_TRUE(sign_in(*flow_, "acct")["ok"].get<bool>());
    // The key for the encrypted columns comes from the same secret store that holds the tokens.
    store_ = std::shared_ptr<Store>(
        open_store(dir_ / "store.db", std::make_shared<ColumnCipher>(content_key_provider(secrets_))));
    registry_ = std::make_shared<ConnectorRegistry>();
    // The engine gets its connectors from this factory. It captures the fixture, so each of them
    // shares the flow and clock and reports its throttling waits to slept().
    registry_->register_type(ConnectorType{
        MsGraphConnector::TYPE_NAME, MsGraphConnector::type_info(), [this](const ConnectorInstance& instance) {
          return std::make_unique<MsGraphConnector>(
              instance, MsGraphOptions{.flow = flow_,
                                       .base = ms_.graph_base(),
                                       .clock = clock_.fn(),
                                       .sleep = [this](double seconds) { slept(seconds); }});
        }});
    // Jitter is fixed at 0, so no random part enters the engine's timing.
    engine_ = std::make_unique<SyncEngine>(SyncEngineOptions{
        .store = store_, .registry = registry_, .clock = clock_.fn(), .jitter = [](double) { return 0.0; }});
  }

  // Writes the instance to the store, which is where run_instance() looks it up. The id has to be
  // "acct", the one SetUp signed in.
  void add_instance(std::vector<std::string> capabilities, json config = json::object()) {
    ConnectorInstance instance;
    instance.instance_id = "acct";
    instance.provider = "msgraph";
    instance.display_name = "Work";
    instance.capabilities = std::move(capabilities);
    instance.config = std::move(config);
    store_->upsert_instance(instance);
  }
  // A connector outside the engine, for computing start URLs or calling sync() directly. It has no
  // sleep hook, so throttling tests go through the engine instead. For matching URLs its config
  // must equal the one given to add_instance().
  MsGraphConnector connector(json config = json::object()) {
    ConnectorInstance instance;
    instance.instance_id = "acct";
    instance.provider = "msgraph";
    instance.config = std::move(config);
    return MsGraphConnector(instance, MsGraphOptions{.flow = flow_, .base = ms_.graph_base(), .clock = clock_.fn()});
  }
  // Cuts the authority off a full URL and leaves path and query, the form in which the fake keys
  // scripts and records requests. The URL must begin with the authority; this is not checked.
  std::string target(const std::string& url) const { return url.substr(ms_.authority().size()); }
  std::string initial_mail() { return target(connector().initial_mail_url()); }
  // The counterpart of target(): link("/mail/p3") is requested as "/v1.0/mail/p3", because the
  // base already ends in the version.
  std::string link(const std::string& path) const { return ms_.graph_base() + path; }

  // Dereferences the optional unchecked, so call it after a run or a set_sync_state() has written
  // a state for that capability.
  SyncState state(const std::string& capability) { return *store_->get_sync_state("acct", capability); }
  std::vector<Item> items(const std::string& capability) {
    return store_->list_items(ItemQuery{.instance_id = "acct", .capability = capability});
  }
  std::vector<std::string> graph_targets() const {
    std::vector<std::string> out;
    for (const auto& r : ms_.graph_requests()) out.push_back(r.target);
    return out;
  }
  // Mail pages 1..n under "/mail/page/<i>", one message each, ending in a delta link.
  void script_mail_pages(int n, const std::string& delta = "/me/mailFolders/inbox/messages/delta?$deltatoken=end") {
    // For n = 3 the chain is the initial URL, page 2, page 3, then the delta link. Page 1 sits
    // under the initial URL because a run without a cursor begins there. Times rise by one second
    // a page, so items sort in page order.
    for (int i = 1; i <= n; ++i) {
      json page{{"value", {mail("m" + std::to_string(i), 1'600'000'000.0 + i)}}};
      if (i < n) {
        page["@odata.nextLink"] = link("/mail/page/" + std::to_string(i + 1) + "?$skiptoken=" + std::to_string(i + 1));
      } else {
        page["@odata.deltaLink"] = link(delta);
      }
      ms_.script(i == 1 ? initial_mail() : "/v1.0/mail/page/" + std::to_string(i) + "?$skiptoken=" + std::to_string(i),
                 Reply{200, page});
    }
  }

  // The throttling waits of the connector: recorded, then `after_wait` (the fake's pause may be
  // lifted there instead of waiting it out).
  void slept(double seconds) {
    // The wait is recorded before the hook runs, so it counts even if the hook changes the fake's
    // throttling.
    waits_.push_back(seconds);
    if (after_wait_) after_wait_();
  }

  // The order of these members matters. secrets_ is initialized from dir_, so dir_ has to come
  // before it. Destruction runs backwards: the engine and store go first, while the fake server,
  // the clock and the directory they use still exist.
  TempDir dir_;
  FakeMicrosoft ms_;
  ManualClock clock_;
  std::vector<double> waits_;
  std::function<void()> after_wait_;
  std::shared_ptr<TokenStore> secrets_ = file_store(dir_);
  std::shared_ptr<GraphAuthFlow> flow_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<ConnectorRegistry> registry_;
  std::unique_ptr<SyncEngine> engine_;
};

TEST_F(GraphSync, MailPagesSkipRemovalsAndTheNextRunStartsAtTheDeltaLink) {
  add_instance({"email"});
  // The removed entry has only an id and a reason, no date or subject, and must be skipped, not
  // stored as an empty mail. The next link contains %20 and has to be requested byte for byte;
  // decoding or re-encoding it would miss the script below.
  ms_.script(initial_mail(),
             Reply{200,
                   {{"value", {mail("m1", 300), {{"id", "gone"}, {"@removed", {{"reason", "deleted"}}}}}},
                    {"@odata.nextLink", link("/mail/p2?$skiptoken=a%20b")}}});
  ms_.script("/v1.0/mail/p2?$skiptoken=a%20b",
             Reply{200, {{"value", {mail("m2", 100)}}, {"@odata.nextLink", link("/mail/p3")}}});
  ms_.script("/v1.0/mail/p3",
             Reply{200, {{"value", {mail("m3", 200)}}, {"@odata.deltaLink", link("/mail/delta?t=1")}}});
  // Scripted ahead for the second run. The first run must stop at the delta link of page 3 and
  // save it without following it.
  ms_.script("/v1.0/mail/delta?t=1",
             Reply{200, {{"value", {mail("m4", 400)}}, {"@odata.deltaLink", link("/mail/delta?t=2")}}});

  auto report = engine_->run_instance("acct");
  // A run can fail before it reports on any capability, so the message checks for an empty list
  // before it reads the first entry.
  ASSERT_TRUE(report.ok()) << (report.capabilities.empty() ? "" : report.capabilities[0].error.value_or(""));
  std::vector<std::string> ids;
  for (const auto& item : items("email")) ids.push_back(item.source_id);
  // Items come back by time, 100, 200, 300, not in the order of arrival m1, m2, m3.
  EXPECT_EQ(ids, (std::vector<std::string>{"m2", "m3", "m1"}));
  // The cursor is the complete delta link as Graph sent it, not a token extracted from it.
  EXPECT_EQ(state("email").cursor, link("/mail/delta?t=1"));
  Item m1 = items("email")[2];
  EXPECT_EQ(m1.author, "ann@example.com");
  EXPECT_EQ(m1.thread_id, "conv-m1");
  EXPECT_EQ(m1.subject, "Subject m1");
  EXPECT_EQ(m1.body, "Body m1");
  EXPECT_EQ(m1.url, "https://outlook.example/m1");
  // The seventh digit is dropped, not rounded: .1234567 would round to .123457. At such a small
  // time value a double is precise enough to show the difference.
  EXPECT_DOUBLE_EQ(m1.ts, 300.123456);

  // Following a link must send the same headers as the first request. Without the Prefer header on
  // a later page, Graph could return HTML bodies or times in another zone from there on.
  for (const auto& r : ms_.graph_requests()) {
    EXPECT_EQ(r.headers.at("prefer"), R"(outlook.body-content-type="text", outlook.timezone="UTC")");
    EXPECT_EQ(r.headers.at("accept"), "application/json");
    EXPECT_TRUE(r.headers.at("authorization").starts_with("Bearer at-"));
  }
  EXPECT_EQ(initial_mail(),
            "/v1.0/me/mailFolders/inbox/messages/delta?$select=id,receivedDateTime,from,subject,bodyPreview,body,"
            "conversationId,webLink");

  ASSERT_TRUE(engine_->run_instance("acct").ok());
  auto targets = graph_targets();
  // Three pages and one delta request. The second run adds a single call and does not go back to
  // the initial URL.
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[3], "/v1.0/mail/delta?t=1");
  EXPECT_EQ(items("email").size(), 4u);
  EXPECT_EQ(state("email").cursor, link("/mail/delta?t=2"));
}

TEST_F(GraphSync, ABigMailboxReadsOnFromThePendingLinkWithoutRepeats) {
  add_instance({"email"});
  script_mail_pages(60);
  ASSERT_TRUE(engine_->run_instance("acct").ok());
  // One run reads at most 50 pages. The next link of page 50 becomes the cursor, so the second run
  // goes on at page 51 and needs ten more requests.
  EXPECT_EQ(items("email").size(), 50u);
  EXPECT_EQ(state("email").cursor, link("/mail/page/51?$skiptoken=51"));
  ASSERT_TRUE(engine_->run_instance("acct").ok());
  EXPECT_EQ(items("email").size(), 60u);
  EXPECT_EQ(state("email").cursor, link("/me/mailFolders/inbox/messages/delta?$deltatoken=end"));
  auto targets = graph_targets();
  EXPECT_EQ(targets.size(), 60u);
  // Sixty requests with sixty different targets: no page was fetched twice, and the first page was
  // not read again at the start of the second run.
  EXPECT_EQ(std::set<std::string>(targets.begin(), targets.end()).size(), 60u);
}

TEST_F(GraphSync, AGoneStoredLinkStartsOverOnceButAGoneStartIsAnError) {
  add_instance({"email"});
  script_mail_pages(1, "/mail/delta?t=old");
  ASSERT_TRUE(engine_->run_instance("acct").ok());
  // Graph answers 410 when a delta link is too old. The connector then starts from the initial URL
  // within the same run, and the run still succeeds.
  ms_.script("/v1.0/mail/delta?t=old", Reply{410, {{"error", {{"code", "SyncStateNotFound"}}}}});
  // Replaces the first page scripted above, so the restart finds m7 and a new delta link.
  ms_.script(initial_mail(),
             Reply{200, {{"value", {mail("m7", 700)}}, {"@odata.deltaLink", link("/mail/delta?t=new")}}});
  ASSERT_TRUE(engine_->run_instance("acct").ok());
  EXPECT_EQ(state("email").cursor, link("/mail/delta?t=new"));
  // m1 from the first run is still there beside m7; starting over does not clear what was stored.
  EXPECT_EQ(items("email").size(), 2u);
  auto targets = graph_targets();
  EXPECT_EQ(std::vector<std::string>(targets.end() - 2, targets.end()),
            (std::vector<std::string>{"/v1.0/mail/delta?t=old", initial_mail()}));

  ms_.script("/v1.0/mail/delta?t=new", Reply{410, json::object()});
  // When the initial URL is gone too, the 410 is reported, since restarting again would loop. The
  // old cursor stays, so a later run makes the same attempt from the same place.
  ms_.script(initial_mail(), Reply{410, json::object()});
  EXPECT_FALSE(engine_->run_instance("acct").ok());
  EXPECT_EQ(state("email").status, "error");
  EXPECT_EQ(state("email").last_error, "GraphError: Graph request failed (410)");
  EXPECT_EQ(state("email").cursor, link("/mail/delta?t=new"));
}

TEST_F(GraphSync, TheCalendarWindowMovesWithToday) {
  add_instance({"calendar"}, json{{"calendar_back_days", 1}, {"calendar_forward_days", 2}});
  double t0 = clock_.now->load();
  // The expected URL is computed by a connector with the same settings and the same time as the
  // engine's, because both go into the window.
  std::string first =
      target(connector(json{{"calendar_back_days", 1}, {"calendar_forward_days", 2}}).initial_calendar_url(t0));
  // The clock starts at 2023-11-14T22:13:20Z. One day back and two days forward give the 13th and
  // the 16th at the same time of day. Here the whole query is form-encoded, with $select as
  // %24select, unlike the mail URL.
  EXPECT_EQ(first,
            "/v1.0/me/calendarView/delta?startDateTime=2023-11-13T22%3A13%3A20Z&endDateTime=2023-11-16T22%3A13%3A20Z"
            "&%24select=id%2Csubject%2Cstart%2Cend%2Corganizer%2Clocation%2CbodyPreview%2Cbody%2CwebLink%2Cattendees");
  json event{{"id", "e1"},
             {"subject", "Review"},
             {"start", {{"dateTime", "2023-11-15T10:00:00.0000000"}, {"timeZone", "UTC"}}},
             {"organizer", {{"emailAddress", {{"name", "Bo"}}}}},
             {"location", {{"displayName", "Room 4"}}},
             {"attendees", {{{"type", "required"}}, {{"type", "optional"}}}}};
  ms_.script(first, Reply{200, {{"value", {event}}, {"@odata.deltaLink", link("/cal/delta?t=1")}}});
  ms_.script("/v1.0/cal/delta?t=1",
             Reply{200, {{"value", json::array()}, {"@odata.deltaLink", link("/cal/delta?t=2")}}});
  ASSERT_TRUE(engine_->run_instance("acct").ok());
  auto stored = items("calendar");
  ASSERT_EQ(stored.size(), 1u);
  // The start has no offset in its text and is read as UTC: 11 h 46 min 40 s after the clock's
  // 1700000000, so 42400 seconds are added.
  EXPECT_EQ(stored[0].ts, 1700042400.0);
  // The organizer has no address here, so the name is used; the mail test shows that an address is
  // taken when there is one.
  EXPECT_EQ(stored[0].author, "Bo");
  // Two listed attendees plus one.
  EXPECT_EQ(stored[0].attendees, 3);
  EXPECT_EQ(stored[0].body, "Location: Room 4");

  // One hour on, the window is still valid and the stored delta link is used. Its answer brings a
  // new link, t=2, but does not make the window any younger.
  clock_.advance(3600);
  ASSERT_TRUE(engine_->run_instance("acct").ok());
  EXPECT_EQ(graph_targets().back(), "/v1.0/cal/delta?t=1");

  // A day after the window was fixed: a fresh window around the new today.
  clock_.advance(86400 - 3600);
  std::string fresh = target(connector(json{{"calendar_back_days", 1}, {"calendar_forward_days", 2}})
                                 .initial_calendar_url(clock_.now->load()));
  EXPECT_NE(fresh, first);
  ms_.script(fresh, Reply{200, {{"value", json::array()}, {"@odata.deltaLink", link("/cal/delta?t=3")}}});
  ASSERT_TRUE(engine_->run_instance("acct").ok());
  EXPECT_EQ(graph_targets().back(), fresh);
  // Tested for containing the link, not for being equal to it as the mail cursor is.
  EXPECT_THAT(*state("calendar").cursor, ::testing::HasSubstr(link("/cal/delta?t=3")));
}

TEST_F(GraphSync, ChatsByWatermark) {
  add_instance({"messages"});
  // The second chat has no id and is passed over without a messages request. The third has no
  // topic and gets the subject "Teams chat".
  ms_.script(
      "/v1.0/me/chats?$top=50",
      Reply{200,
            {{"value", {{{"id", "19:a@thread.v2"}, {"topic", "Design"}}, {{"topic", "no id"}}, {{"id", "19:b/x"}}}}}});
  // Of these three messages only h1 is stored: the first is a system event, the second has a
  // deletion date. Neither may appear as an item.
  json a_messages{
      {"value",
       {{{"id", "sys"}, {"messageType", "systemEventMessage"}, {"createdDateTime", "2023-11-14T10:00:00Z"}},
        {{"id", "del"}, {"createdDateTime", "2023-11-14T10:00:01Z"}, {"deletedDateTime", "2023-11-14T11:00:00Z"}},
        {{"id", "h1"},
         {"createdDateTime", "2023-11-14T10:00:02.5Z"},
         {"from", {{"user", {{"displayName", "Cy"}}}}},
         {"webUrl", "https://teams.example/h1"},
         {"body", {{"contentType", "html"}, {"content", "<p>Hello<br/>world &amp; <b>more</b></p>"}}}}}}};
  // The chat id goes into the path percent-encoded, ":" as %3A and "@" as %40. The script has to
  // use the encoded form to match.
  ms_.script("/v1.0/chats/19%3Aa%40thread.v2/messages?$top=20", Reply{200, a_messages});
  ms_.script(
      "/v1.0/chats/19%3Ab/x/messages?$top=20",
      Reply{200,
            {{"value", {{{"id", "p1"}, {"createdDateTime", "2023-11-14T09:00:00Z"}, {"body", {{"content", ""}}}}}}}});
  ASSERT_TRUE(engine_->run_instance("acct").ok());
  auto stored = items("messages");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].source_id, "p1");
  EXPECT_EQ(stored[0].subject, "Teams chat");
  // Empty content is stored as no body at all, not as an empty string.
  EXPECT_EQ(stored[0].body, std::nullopt);
  EXPECT_EQ(stored[1].source_id, "h1");
  EXPECT_EQ(stored[1].subject, "Design");
  EXPECT_EQ(stored[1].thread_id, "19:a@thread.v2");
  EXPECT_EQ(stored[1].author, "Cy");
  // An HTML body is turned into plain text: the br becomes a line break, the other tags disappear
  // and the reference is decoded.
  EXPECT_EQ(stored[1].body, "Hello\nworld & more");
  // The watermark is the latest creation time over both chats, h1 at 10:00:02.5, not that of the
  // chat read last, whose message is from 09:00:00.
  EXPECT_EQ(state("messages").cursor, format_float(1699956002.5));

  // At the watermark: skipped; later: taken.
  a_messages["value"].push_back({{"id", "same"}, {"createdDateTime", "2023-11-14T10:00:02.5Z"}});
  a_messages["value"].push_back({{"id", "later"}, {"createdDateTime", "2023-11-14T10:05:00Z"}});
  ms_.script("/v1.0/chats/19%3Aa%40thread.v2/messages?$top=20", Reply{200, a_messages});
  ASSERT_TRUE(engine_->run_instance("acct").ok());
  EXPECT_EQ(items("messages").size(), 3u);
  EXPECT_EQ(state("messages").cursor, format_float(1699956300.0));
}

TEST_F(GraphSync, ThrottlingWaitsWhatGraphAsksWithinItsBounds) {
  // Each row gives the Retry-After value, whether the pause ends after a wait, the waits expected
  // and the pages stored. 60 seconds is the longest wait accepted. It is repeated up to
  // GRAPH_MAX_THROTTLE_WAITS times; at 61 the run fails at once without waiting.
  struct Case {
    const char* name;
    int retry_after;
    bool pause_lifts;  // the pause is over after each wait
    std::vector<double> waits;
    std::size_t stored;  // of the five pages
  } cases[] = {
      {"waited out", 1, true, {1, 1}, 5},
      {"at the bound, never over", 60, false, std::vector<double>(GRAPH_MAX_THROTTLE_WAITS, 60), 2},
      {"beyond the bound", 61, false, {}, 2},
  };
  script_mail_pages(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the instance clears its items and cursor, so each row reads from page 1 again.
    // Otherwise the five items of the first row would still be counted in the second.
    store_->delete_instance("acct");
    add_instance({"email"});
    waits_.clear();
    // The fake answers two Graph requests and then throttles. In the first row the hook arms it
    // again after each wait, so the run goes two pages, wait, two pages, wait, last page: two
    // waits and five items.
    ms_.throttle(2, c.retry_after);
    after_wait_ = [&] {
      if (c.pause_lifts) ms_.throttle(2, c.retry_after);
    };
    auto report = engine_->run_instance("acct");
    EXPECT_EQ(waits_, c.waits);
    EXPECT_EQ(items("email").size(), c.stored);
    if (c.stored == 5) {
      EXPECT_TRUE(report.ok());
      EXPECT_EQ(state("email").cursor, link("/me/mailFolders/inbox/messages/delta?$deltatoken=end"));
    } else {
      EXPECT_FALSE(report.ok());
      // The pages read before the pause are kept. The cursor is the link that was refused, page 3,
      // so a later run does not repeat the first two.
      EXPECT_EQ(state("email").last_error, "GraphError: Graph request failed (429)");
      EXPECT_EQ(state("email").cursor, link("/mail/page/3?$skiptoken=3"));
    }
  }
}

TEST_F(GraphSync, ARefusedTokenGetsOneRefreshPerRun) {
  add_instance({"email"});
  script_mail_pages(3);
  // Counts refresh requests since the fixture was set up, so the expected numbers grow through the
  // test: 1, 2, 3 and again 3.
  auto refreshes = [&] {
    std::size_t n = 0;
    for (const auto& r : ms_.requests())
      if (r.params.count("grant_type") && r.params.at("grant_type") == "refresh_token") ++n;
    return n;
  };
  // By the clock these tokens are still valid, so access_token() alone would keep returning them.
  // It is the refusal by Graph that has to trigger the refresh.
  ms_.revoke_access_tokens();
  ASSERT_TRUE(engine_->run_instance("acct").ok()) << state("email").last_error.value_or("");
  EXPECT_EQ(items("email").size(), 3u);
  // The new token serves all three pages; one refresh is enough for the run.
  EXPECT_EQ(refreshes(), 1u);

  // Refused again after the refresh: "sign in again", without a second refresh in that run.
  ms_.fail_graph(401);
  EXPECT_FALSE(engine_->run_instance("acct").ok());
  EXPECT_EQ(state("email").last_error, "GraphAuthError: Microsoft sign-in expired — sign in again");
  EXPECT_EQ(refreshes(), 2u);
  ms_.fail_graph(std::nullopt);

  // A refresh token Microsoft no longer takes: "sign in again", and the next run asks for nothing.
  ms_.revoke_access_tokens();
  ms_.set_refresh_mode(FakeMicrosoft::RefreshMode::invalid_grant);
  EXPECT_FALSE(engine_->run_instance("acct").ok());
  EXPECT_EQ(state("email").last_error, "GraphAuthError: Microsoft sign-in expired — sign in again");
  // The third refresh was sent and refused, which marks the stored record.
  EXPECT_EQ(refreshes(), 3u);
  EXPECT_FALSE(engine_->run_instance("acct").ok());
  // The marked record is noticed before any request, so the status is "needs_auth" instead of
  // "error", and the message has no exception type in front.
  EXPECT_EQ(state("email").status, "needs_auth");
  EXPECT_EQ(state("email").last_error, "Microsoft sign-in expired — sign in again");
  EXPECT_EQ(refreshes(), 3u);
}

TEST_F(GraphSync, SignInFailuresAndOtherStatusesAreRecorded) {
  add_instance({"email"});
  script_mail_pages(1);
  // 401 and 403 both lead to the sign-in message, other failures to a GraphError with the status
  // in it. In each case last_error starts with the exception's type name.
  struct Case {
    int status;
    std::string error;
  } cases[] = {
      {403, "GraphAuthError: Microsoft sign-in expired — sign in again"},
      {401, "GraphAuthError: Microsoft sign-in expired — sign in again"},
      {500, "GraphError: Graph request failed (500)"},
  };
  for (const auto& c : cases) {
    ms_.fail_graph(c.status);
    EXPECT_FALSE(engine_->run_instance("acct").ok());
    EXPECT_EQ(state("email").status, "error");
    EXPECT_EQ(state("email").last_error, c.error);
  }
  // The same instance recovers as soon as Graph answers again: the earlier errors do not block a
  // run and the status returns to "ok".
  ms_.fail_graph(std::nullopt);
  ASSERT_TRUE(engine_->run_instance("acct").ok());
  EXPECT_EQ(state("email").status, "ok");

  // Without a sign-in for the instance: needs_auth, and no request.
  ASSERT_TRUE(secrets_->remove("graph-token:acct"));
  size_t before = ms_.graph_requests().size();
  engine_->run_instance("acct");
  EXPECT_EQ(state("email").status, "needs_auth");
  EXPECT_EQ(ms_.graph_requests().size(), before);
}

TEST_F(GraphSync, LinksAwayFromTheGraphBaseGetNoRequest) {
  add_instance({"email"});
  FakeMicrosoft elsewhere;
  // The second server accepts the first one's tokens. If a link were followed there, the request
  // would succeed and be recorded, so the check at the end does not depend on a refused token.
  for (const auto& token : ms_.issued_access_tokens()) elsewhere.accept_token(token);
  // Three ways out of the base: another port, the same host under another version path, and a link
  // that begins with the base text but leaves it through "..". A plain prefix comparison would let
  // the third one pass.
  std::string other_port = elsewhere.graph_base() + "/mail/p2";
  std::string other_path = ms_.authority() + "/v2.0/mail/p2";
  std::string dot_dot = ms_.graph_base() + "/../beta/mail";
  for (const auto& away : {other_port, other_path, dot_dot}) {
    ms_.script(initial_mail(), Reply{200, {{"value", {mail("m1", 1)}}, {"@odata.nextLink", away}}});
    EXPECT_FALSE(engine_->run_instance("acct").ok()) << away;
    EXPECT_EQ(state("email").last_error, "GraphError: refusing a Graph link outside " + ms_.graph_base());
  }
  // The delta link is checked when it arrives, although this run would not request it. Otherwise
  // it would be saved as the cursor and used by the next run.
  ms_.script(initial_mail(), Reply{200, {{"value", json::array()}, {"@odata.deltaLink", other_port}}});
  EXPECT_FALSE(engine_->run_instance("acct").ok());
  // A stored cursor is checked as well.
  store_->set_sync_state(SyncState{.instance_id = "acct", .capability = "email", .cursor = other_port});
  EXPECT_FALSE(engine_->run_instance("acct").ok());
  // The access token goes out in a header with each Graph request, so the test asks for no contact
  // at all, not merely for a failed run.
  EXPECT_TRUE(elsewhere.requests().empty());
  // The two remaining links point to the first server, so its own log is searched for the paths
  // they would have reached.
  for (const auto& r : ms_.requests()) EXPECT_FALSE(r.path.starts_with("/v2.0")) << r.path;
  for (const auto& r : ms_.requests()) EXPECT_FALSE(r.path.starts_with("/beta")) << r.path;
}

TEST_F(GraphSync, ConnectorRefusesWhatItCannotSync) {
  auto c = connector();
  // The capability is refused with a ConnectorError that names it; the instance is signed in, so
  // the refusal has nothing to do with authentication.
  EXPECT_THAT([&] { c.sync(Capability::ISSUES, std::nullopt); },
              ::testing::ThrowsMessage<ConnectorError>(::testing::StrEq("msgraph cannot sync capability 'issues'")));
  EXPECT_EQ(c.auth().detail, "signed in");
  EXPECT_EQ(c.health().status, "ok");
  EXPECT_EQ(c.health().detail, "connected");

  // Uses the same flow as "acct" but another instance id. Tokens belong to one instance, so the
  // sign-in of "acct" does not help here.
  ConnectorInstance other;
  other.instance_id = "nobody";
  other.provider = "msgraph";
  MsGraphConnector unsigned_in(other, MsGraphOptions{.flow = flow_, .base = ms_.graph_base()});
  EXPECT_EQ(unsigned_in.auth().detail, "sign-in required");
  EXPECT_THAT([&] { unsigned_in.sync(Capability::EMAIL, std::nullopt); },
              ::testing::ThrowsMessage<GraphAuthError>(::testing::StrEq("not signed in")));
  // Without a flow the message is about the app's configuration, not about signing in, even though
  // this instance has no tokens either.
  MsGraphConnector unconfigured(other, MsGraphOptions{.base = ms_.graph_base()});
  EXPECT_THAT([&] { unconfigured.sync(Capability::EMAIL, std::nullopt); },
              ::testing::ThrowsMessage<GraphAuthError>(::testing::StrEq("Microsoft app not configured")));
}

TEST(GraphValues, EventMappingsFromRecordedAnswers) {
  // The count is the listed attendees plus one, so an empty list gives 1, while an event without
  // the field gives no count. The body prefers the full content to the preview, and a non-empty
  // location goes in front, separated by a blank line.
  struct Case {
    json event;
    std::optional<std::int64_t> attendees;
    std::optional<std::string> body;
  } cases[] = {
      {json{{"attendees", {{{"a", 1}}, {{"b", 2}}}}}, 3, std::nullopt},
      {json{{"attendees", json::array()}}, 1, std::nullopt},
      {json::object(), std::nullopt, std::nullopt},
      {json{{"location", {{"displayName", "Lab"}}}, {"bodyPreview", "Agenda"}}, std::nullopt,
       "Location: Lab\n\nAgenda"},
      {json{{"location", {{"displayName", ""}}}, {"body", {{"content", "Full"}}}, {"bodyPreview", "Short"}},
       std::nullopt, "Full"},
  };
  for (const auto& c : cases) {
    json event = c.event;
    // A numeric id has to come out as the string "7".
    event["id"] = 7;
    event["start"] = {{"dateTime", "2024-02-29T12:00:00.1234567"}};
    ConnectorInstance instance;
    instance.instance_id = "i";
    // Stands in for the HTTP request: calendarView URLs return this one event, others an empty
    // object. The base address is therefore never contacted.
    auto getter = [&](const std::string& url, const std::string&) {
      if (url.find("calendarView") != std::string::npos) return json{{"value", {event}}};
      return json::object();
    };
    GraphOAuthConfig config;
    config.client_id = "x";
    TempDir dir;
    auto flow = std::make_shared<GraphAuthFlow>(config, file_store(dir));
    // No clock is injected here, so the expiry has to lie far in the future: 4e9 seconds is in the
    // year 2096. A closer date would send the flow to refresh a record that has no refresh token.
    ASSERT_TRUE(flow->store().set("graph-token:i", json{{"tokens", {{"access_token", "t"}, {"expires_at", 4e9}}}}));
    MsGraphConnector c2(instance, MsGraphOptions{.flow = flow, .getter = getter, .base = "https://graph.example/v1.0"});
    auto result = c2.sync(Capability::CALENDAR, std::nullopt);
    ASSERT_EQ(result.items.size(), 1u);
    EXPECT_EQ(result.items[0].source_id, "7");
    EXPECT_EQ(result.items[0].attendees, c.attendees) << c.event.dump();
    EXPECT_EQ(result.items[0].body, c.body) << c.event.dump();
    EXPECT_DOUBLE_EQ(result.items[0].ts, 1709208000.123456);
    // The answer has neither a next link nor a delta link, so there is nothing to continue from
    // and no cursor.
    EXPECT_EQ(result.cursor, std::nullopt);
  }
}

TEST(GraphValues, TimesParseAsUtcEpochSeconds) {
  // An offset is subtracted to reach UTC: 22:13:20+01:00 is 21:13:20Z, 3600 less than the first
  // row, and -0130 adds 5400. Without an offset the time is taken as UTC, and a bare date means
  // midnight. Whatever does not parse completely gives 0, including a day that does not exist and
  // text after a valid time.
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000},
      {"2023-11-14T22:13:20.1234567Z", 1700000000.123456},
      {"2023-11-14T22:13:20.1234567", 1700000000.123456},
      {"  2023-11-14T22:13:20+01:00 ", 1699996400},
      {"2023-11-14T22:13:20-0130", 1700005400},
      {"2023-11-14", 1699920000},
      {"2023-11-14T22:13", 1699999980},
      {"", 0},
      {"yesterday", 0},
      {"2023-02-30T00:00:00Z", 0},
      {"2023-11-14T22:13:20Zjunk", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_graph_time(c.text), c.expected) << c.text;
}

TEST(GraphValues, HtmlToText) {
  // A br becomes a newline and other tags a space. Script and style go together with their
  // content, in any letter case. Runs of blanks shrink to one, but newlines stay. References are
  // decoded once and after the tags are removed: "&lt;b&gt;" remains as visible "<b>", and
  // "&amp;amp;" becomes "&amp;". A non-breaking space is kept as it is.
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"one<br>two", "one\ntwo"},
      {"one<BR />two", "one\ntwo"},
      {"<p>a</p><p>b</p>", "a b"},
      {"x<script type='t'>alert(1)\n</script>y<STYLE>p{}</style>z", "x y z"},
      {"a \t  b   \n c", "a b\n c"},
      {"&lt;b&gt; &amp;amp; &nbsp;&hellip;", "<b> &amp; \xc2\xa0\xe2\x80\xa6"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

// Python's html.unescape decides what a reference means; ours must agree on every tricky form.
TEST(GraphValues, CharacterReferencesDecodeAsPythonDoes) {
  BRELVO_REQUIRE_PROGRAMS("/usr/bin/python3");
  // The difficult forms: names without a semicolon, a known name as the prefix of a longer word
  // ("&notit;" beside "&notin;"), numbers that HTML maps to other characters or forbids,
  // surrogates and values beyond Unicode, incomplete references, names that stand for two
  // characters, and bytes outside ASCII right after a name.
  std::vector<std::string> inputs = {"&amp;&lt;&gt;&quot;&apos;",
                                     "&notit; &notin; &not",
                                     "&ampx &amp",
                                     "&AMP; &Amp;",
                                     "&#38; &#x26; &#X26;",
                                     "&#0; &#x80; &#x9F; &#128512; &#xD800; &#x110000; &#99999999999999;",
                                     "&#1; &#x0b; &#xfffe; &#x1FFFF;",
                                     "& &; &# &#x &#xg &#; a&b",
                                     "&NotNestedGreaterGreater; &CounterClockwiseContourIntegral;",
                                     "&emsp13;&fjlig;",
                                     "&abcdefghijklmnopqrstuvwxyzabcdefghij;",
                                     "&lt\xc3\xa9 &\xc3\xa9;",
                                     "&nbsp;&copy&reg;&frac12x",
                                     "&#65&#66;C"};
  TempDir dir;
  // Escaped to pure ASCII, so Python reads the same strings whatever encoding the locale gives
  // open(). The answer is safe in the same way, because json.dumps escapes by default.
  write_text(dir / "in.json", dumps(json(inputs), {.ensure_ascii = true}));
  std::string script =
      "import html, json, sys\n"
      "print(json.dumps([html.unescape(s) for s in json.load(open(sys.argv[1]))]))\n";
  write_text(dir / "oracle.py", script);
  ChildProcess python(
      {.argv = {"/usr/bin/python3", (dir / "oracle.py").string(), (dir / "in.json").string()}, .log_dir = dir.path()});
  // The exit code is checked before the output is parsed, so a Python error appears with its
  // stderr text and not as a JSON failure.
  ASSERT_EQ(python.wait(std::chrono::seconds(60)), 0) << python.stderr_text();
  json expected = parse_json(python.stdout_text());
  // Both lists are indexed together below, so their lengths must agree first.
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(html_unescape(inputs[i]), expected[i].get<std::string>()) << inputs[i];
}

}  // namespace
}  // namespace brelvo::testing
