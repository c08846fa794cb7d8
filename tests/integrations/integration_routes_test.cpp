// The integration routes over real HTTP on loopback: instances of the `fake` provider (and
// stand-in connector types) in a real connector store file, on-demand syncs and grants on their
// own threads, health from stored states, the feed, and the Microsoft sign-in through its hook.
#include "common/text.h"
#include "served_app.h"
#include "tasks/queue_store.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace brelvo::testing {
namespace {

// A connector type of the test's own, driven by its instance's config: `sources` is what
// list_sources answers, `sources_fail` makes it throw.
class StandInConnector : public Connector {
 public:
  using Connector::Connector;
  AuthResult auth() override { return {false, "stand-in", true}; }
  // Throws on every call, so this type serves the tests for listing, granting and sources; none of
  // the tests that register it posts to /sync.
  SyncResult sync(Capability, const std::optional<std::string>&) override { throw ConnectorError("not here"); }
  std::optional<json> list_sources() override {
    // The failure flag is looked at first, so it wins even when sources are given as well. The
    // contains check is needed because the reference is const, and operator[] on a const json must
    // not be given a missing key. With neither key the answer is nullopt, meaning there is no
    // list.
    const json& c = instance().config;
    if (c.value("sources_fail", false)) throw ConnectorError("the mail application did not answer");
    if (c.contains("sources")) return c["sources"];
    return std::nullopt;
  }
};

// Adds a connector type to the running app. The factory captures the info by value, because it is
// kept and called for instances long after this function has returned. An empty label is allowed,
// and a type registered with selectable false can exist without being offered to users.
void register_stand_in(AppState& st, const std::string& provider, const std::string& label, bool selectable = true) {
  ConnectorInfo info{provider, label, selectable, {Capability::EMAIL, Capability::CALENDAR}};
  st.integrations->connectors().register_type(
      ConnectorType{"StandInConnector", info,
                    [info](const ConnectorInstance& i) { return std::make_unique<StandInConnector>(info, i); }});
}

// Builds items for a fake instance's config. The time is cut to a whole number in the id and the
// subject, so 3 gives "email3" and "Item 3", while 3 and 3.5 would share an id. Use distinct whole
// times.
json fake_items(std::initializer_list<double> times, const std::string& capability = "email") {
  json items = json::array();
  for (double t : times)
    items.push_back({{"capability", capability},
                     {"source_id", capability + std::to_string(static_cast<int>(t))},
                     {"ts", t},
                     {"subject", "Item " + std::to_string(static_cast<int>(t))}});
  return items;
}

// An item for writing straight into the store, without a connector or a sync. Subject, body,
// account and url are left unset for the caller to fill in, and the instance named need not have
// been created.
Item stored_item(const std::string& instance, const std::string& capability, const std::string& source, double ts) {
  Item i;
  i.instance_id = instance;
  i.provider = "fake";
  i.capability = capability;
  i.source_id = source;
  i.ts = ts;
  return i;
}

// Gives each test its own directory and an app served from it. Requests go over HTTP, while
// app_->state() reaches the same app's stores and hooks directly, for setting up what no route
// can. The directory is declared before the app and so outlives it, which also lets a test replace
// the app and find its files again.
class IntegrationRoutes : public ::testing::Test {
 protected:
  void SetUp() override { app_ = std::make_unique<ServedApp>(dir_.path()); }
  // Runs after the test body has returned, so the app outlives the body's local variables. A hook
  // that captures locals must therefore be cleared by the test itself.
  void TearDown() override { app_.reset(); }

  // Uses EXPECT because a fatal assertion can only stand in a function returning void. After a
  // refused request the caller still gets the body, here the error answer.
  json create(const json& body) {
    auto r = app_->post("/integrations", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body();
  }
  json health(const std::string& id) { return app_->get("/integrations/" + id + "/health").json_body(); }
  // The query is appended as it stands, so it is either empty or starts with "?". An item whose
  // subject is null counts as an empty string, which keeps the size of the result equal to the
  // number of items answered.
  std::vector<std::string> feed_subjects(const std::string& query) {
    std::vector<std::string> out;
    auto r = app_->get("/integrations/items" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    json items = r.json_body()["items"];
    for (const auto& item : items) out.push_back(item["subject"].is_string() ? item["subject"] : "");
    return out;
  }
  std::vector<std::string> audit_events() {
    std::vector<std::string> out;
    for (const auto& line : app_->audit_lines()) out.push_back(line.value("event", ""));
    return out;
  }

  TempDir dir_;
  std::unique_ptr<ServedApp> app_;
};

TEST_F(IntegrationRoutes, CreateGivesIdsAndRefusesWhatItCannotStore) {
  // Without an id the route makes one: the provider, a dash and eight lowercase hex digits.
  json made = create({{"provider", "msgraph"}});
  EXPECT_TRUE(std::regex_match(made["instance_id"].get<std::string>(), std::regex("msgraph-[0-9a-f]{8}"))) << made;
  // The remaining checks pin the defaults of an instance created from a provider alone: no
  // capability states, not paused, a ten minute interval and an empty config.
  EXPECT_EQ(made["health"], json({{"status", "needs_auth"},
                                  {"detail", "not connected yet — use Grant access"},
                                  {"capabilities", json::object()}}));
  EXPECT_EQ(made["paused"], false);
  EXPECT_EQ(made["sync_interval_min"], 10);
  EXPECT_EQ(made["config"], json::object());

  // Each case must be refused before anything is stored; the list and the audit count at the end
  // of the test rely on that. The 409 case reuses the id generated above, and the last case holds
  // DEL (0x7f), which lies outside the usual control range below 0x20.
  struct Case {
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {{{"provider", "nope"}}, 400, "unknown provider 'nope'"},
      {{{"provider", "msgraph"}, {"instance_id", made["instance_id"]}}, 409, "instance_id already exists"},
      {{{"provider", "fake"}, {"instance_id", "a/b"}}, 400, "instance_id must not contain '/'"},
      {{{"provider", "fake"}, {"instance_id", "a\tb"}}, 400, "instance_id must not contain control characters"},
      {{{"provider", "fake"}, {"instance_id", "a\x7f"}}, 400, "instance_id must not contain control characters"},
  };
  for (const auto& c : cases) {
    auto r = app_->post("/integrations", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json_body()["detail"], c.detail) << c.body;
  }
  // An empty id counts as none.
  EXPECT_TRUE(
      create({{"provider", "fake"}, {"instance_id", ""}})["instance_id"].get<std::string>().starts_with("fake-"));

  auto listed = app_->get("/integrations").json_body()["integrations"];
  // Two instances remain, the first msgraph one and the fake one with an empty id; the five
  // refused bodies left nothing behind.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["instance_id"], made["instance_id"]);  // store order
  auto events = audit_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "integration_added"), 2);
}

TEST_F(IntegrationRoutes, ProvidersListHidesTypesNotForUsers) {
  // The empty label makes the list fall back to the provider's own id, as the first expected entry
  // shows.
  register_stand_in(app_->state(), "local_outlook", "");
  register_stand_in(app_->state(), "hidden", "Hidden", false);
  json providers = app_->get("/integrations/providers").json_body()["providers"];
  // Arrays compare in order and in full, so this also proves that "hidden" and the built-in "fake"
  // are absent.
  EXPECT_EQ(providers, json::parse(R"J([
    {"provider": "local_outlook", "label": "local_outlook", "capabilities": ["email", "calendar"]},
    {"provider": "msgraph", "label": "Microsoft 365 (Outlook & Teams)", "capabilities": ["email", "calendar", "messages"]}])J"));
}

TEST_F(IntegrationRoutes, UnknownInstanceAnswers404OnEveryRoute) {
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/sync/ghost"},
      {"GET", "/integrations/ghost"},
      {"PATCH", "/integrations/ghost"},
      {"DELETE", "/integrations/ghost"},
      {"POST", "/integrations/ghost/auth"},
      {"GET", "/integrations/ghost/health"},
      {"GET", "/integrations/ghost/sources"},
      {"POST", "/integrations/ghost/pause"},
      {"POST", "/integrations/ghost/resume"},
  };
  // The same "{}" is sent to every route. It is a valid PATCH body, so the 404 comes from the
  // unknown id and not from a refused body.
  for (const auto& [method, path] : routes) {
    auto r = app_->request(method, path, "{}");
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.json_body()["detail"], "no such connector instance") << method << " " << path;
  }
  // The pause request above must not have left a flag behind for an id that does not exist, or an
  // instance created later under that id would start paused.
  EXPECT_EQ(app_->state().integrations->sync_engine().is_paused("ghost"), false);
}

TEST_F(IntegrationRoutes, InvalidBodiesAnswer422) {
  // The PATCH cases need a real instance, since an unknown id would answer 404 instead of 422.
  create({{"provider", "fake"}, {"instance_id", "f1"}});
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    json loc;
  } cases[] = {
      {"POST", "/integrations", "{}", {"body", "provider"}},
      {"POST", "/integrations", R"({"provider": "fake", "capabilities": "email"})", {"body", "capabilities"}},
      {"POST", "/integrations", R"({"provider": "fake", "sync_interval_min": "often"})", {"body", "sync_interval_min"}},
      {"POST", "/integrations", R"({"provider": "fake", "config": []})", {"body", "config"}},
      {"PATCH", "/integrations/f1", R"({"capabilities": [1]})", {"body", "capabilities"}},
      {"PATCH", "/integrations/f1", R"({"config": "x"})", {"body", "config"}},
      {"PUT", "/config/provider-auth", R"({"scopes": "User.Read"})", {"body", "scopes"}},
      {"GET", "/integrations/items?limit=many", "", {"query", "limit"}},
      {"POST", "/integrations/ask", "{}", {"body", "question"}},
      {"POST", "/integrations/digest", R"({"period": 3})", {"body", "period"}},
      {"GET", "/integrations/briefings?limit=x", "", {"query", "limit"}},
  };
  for (const auto& c : cases) {
    auto r = app_->request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 422) << c.method << " " << c.path << " " << r.body;
    json detail = r.json_body()["detail"];
    // Here the detail is a list of errors, unlike the plain text of the 400, 404 and 409 answers.
    // The check is fatal because indexing a string below would throw.
    ASSERT_TRUE(detail.is_array()) << r.body;
    // The location names where the value came from, body or query, and then the field. It stops at
    // the field even when one element is at fault: [1] for capabilities gives ["body",
    // "capabilities"] without an index.
    EXPECT_EQ(detail[0]["loc"], c.loc) << c.path << " " << r.body;
  }
  // The refused PATCH bodies changed nothing: the capabilities are still the empty list from
  // creation.
  EXPECT_EQ(app_->get("/integrations/f1").json_body()["capabilities"], json::array());
}

TEST_F(IntegrationRoutes, OnDemandSyncOfAFakeInstance) {
  create({{"provider", "fake"},
          {"instance_id", "f1"},
          {"capabilities", {"email"}},
          {"config", {{"items", fake_items({1, 2, 3})}}}});
  auto r = app_->post("/sync/f1");
  EXPECT_EQ(r.json_body(), json({{"started", true}}));
  // The route only starts the sync, which runs on its own thread. Health and feed may be read only
  // once settle reports that the background work has ended.
  ASSERT_TRUE(app_->settle());
  json h = health("f1");
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(h["detail"], "connected");
  // The cursor is the highest time as text, so the items 1, 2 and 3 leave "3.0".
  EXPECT_EQ(h["capabilities"]["email"]["cursor"], "3.0");
  EXPECT_EQ(h["capabilities"]["email"]["last_error"], nullptr);
  EXPECT_EQ(feed_subjects("?instance_id=f1"), (std::vector<std::string>{"Item 3", "Item 2", "Item 1"}));

  // All instances, in store order; a failing one does not stop the next.
  create({{"provider", "fake"},
          {"instance_id", "f2"},
          {"capabilities", {"calendar"}},
          {"config", {{"items", fake_items({7}, "calendar")}}}});
  // The count covers every stored instance, so f1 is started again although it has already read
  // all its items.
  EXPECT_EQ(app_->post("/sync").json_body(), json({{"started", true}, {"count", 2}}));
  ASSERT_TRUE(app_->settle());
  EXPECT_EQ(feed_subjects("?capability=calendar"), (std::vector<std::string>{"Item 7"}));
}

TEST_F(IntegrationRoutes, SyncWithNoInstancesStillAnswers) {
  EXPECT_EQ(app_->post("/sync").json_body(), json({{"started", true}, {"count", 0}}));
}

TEST_F(IntegrationRoutes, HealthIsFoldedFromStoredStates) {
  // Through real syncs of the fake connector.
  struct SyncCase {
    json config;
    json capabilities;
    std::string status;
    std::string detail;
  } syncs[] = {
      {{{"sync_fail", true}}, {"email"}, "error", "email: ConnectorError: fake sync failure"},
      {{{"unavailable_caps", {"calendar"}}}, {"calendar"}, "needs_auth", "not connected yet — use Grant access"},
      {{{"unavailable_caps", {"calendar"}}},
       {"email", "calendar"},
       "needs_auth",
       "not connected yet — use Grant access"},
      {json::object(), json::array(), "needs_auth", "not connected yet — use Grant access"},
  };
  // Shared by both loops, so no id repeats: the syncs use s0 to s3 and the folds fold4 to fold8.
  int n = 0;
  // A failing sync puts the capability's name before its error. A capability the connector cannot
  // reach leaves the instance at needs_auth, even when email is asked for beside it. An instance
  // with no capabilities has no state to fold and says needs_auth too.
  for (const auto& c : syncs) {
    std::string id = "s" + std::to_string(n++);
    create({{"provider", "fake"}, {"instance_id", id}, {"capabilities", c.capabilities}, {"config", c.config}});
    app_->post("/sync/" + id);
    ASSERT_TRUE(app_->settle());
    json h = health(id);
    EXPECT_EQ(h["status"], c.status) << c.config;
    EXPECT_EQ(h["detail"], c.detail) << c.config;
  }

  // The fold's order, from states written straight into the store.
  struct FoldCase {
    // Taken together the cases give the precedence: error wins over paused and ok, and both paused
    // and needs_auth win over ok. An error without a text reads "sync error"; with one, the
    // capability is put in front, as in "b: boom". The stored text "no" of the needs_auth state is
    // not shown, the fixed sentence is.
    std::vector<std::pair<std::string, std::optional<std::string>>> states;  // status, last_error
    std::string status;
    std::string detail;
  } folds[] = {
      {{{"error", std::nullopt}, {"paused", std::nullopt}}, "error", "sync error"},
      {{{"ok", std::nullopt}, {"error", "boom"}}, "error", "b: boom"},
      {{{"paused", std::nullopt}, {"ok", std::nullopt}}, "paused", "paused"},
      {{{"ok", std::nullopt}, {"needs_auth", "no"}}, "needs_auth", "not connected yet — use Grant access"},
      {{{"ok", std::nullopt}, {"ok", std::nullopt}}, "ok", "connected"},
  };
  for (const auto& c : folds) {
    std::string id = "fold" + std::to_string(n++);
    // The capability "never" gets no state. It must appear as null in the health answer and must
    // not influence the folded status.
    create({{"provider", "fake"}, {"instance_id", id}, {"capabilities", {"a", "b", "never"}}});
    // State k belongs to capability k, so a case may hold at most two states. In the first case
    // "a" is in error and "b" is paused.
    const char* caps[] = {"a", "b"};
    for (size_t k = 0; k < c.states.size(); ++k) {
      SyncState s;
      s.instance_id = id;
      s.capability = caps[k];
      s.status = c.states[k].first;
      s.last_error = c.states[k].second;
      app_->state().connector_store->set_sync_state(s);
    }
    json h = health(id);
    EXPECT_EQ(h["status"], c.status) << id;
    EXPECT_EQ(h["detail"], c.detail) << id;
    EXPECT_EQ(h["capabilities"]["never"], nullptr);
    // The instance route must embed the very same health that the health route answers, so the two
    // cannot tell a user different things.
    EXPECT_EQ(app_->get("/integrations/" + id).json_body()["health"], h);
  }
}

TEST_F(IntegrationRoutes, PauseKeepsTheCursorAcrossARestartUntilResumed) {
  // Kept as a variable because the items are replaced further down, while the instance is paused.
  json config{{"items", fake_items({1, 2, 3})}};
  create({{"provider", "fake"}, {"instance_id", "f1"}, {"capabilities", {"email"}}, {"config", config}});
  app_->post("/sync/f1");
  ASSERT_TRUE(app_->settle());
  json paused = app_->post("/integrations/f1/pause").json_body();
  EXPECT_EQ(paused["paused"], true);
  // Pausing changes the reported status only; the stored state and its cursor stay, and that is
  // what lets a later sync go on from 3.0.
  EXPECT_EQ(paused["health"]["status"], "paused");
  EXPECT_EQ(paused["health"]["capabilities"]["email"]["cursor"], "3.0");

  // New items while paused: a sync on demand starts but brings nothing.
  config["items"] = fake_items({1, 2, 3, 4});
  ASSERT_EQ(app_->request("PATCH", "/integrations/f1", dumps_compact(json{{"config", config}})).status, 200);
  EXPECT_EQ(app_->post("/sync/f1").json_body(), json({{"started", true}}));
  ASSERT_TRUE(app_->settle());
  // The sync was accepted but read nothing, so item 4 is still missing from the feed.
  EXPECT_EQ(feed_subjects("").size(), 3u);

  // The old app has to be gone before the new one is built. Assigning directly would construct the
  // second app on the same directory while the first still had its files open.
  app_.reset();
  app_ = std::make_unique<ServedApp>(dir_.path());
  json after = app_->get("/integrations/f1").json_body();
  EXPECT_EQ(after["paused"], true);
  EXPECT_EQ(after["health"]["capabilities"]["email"]["cursor"], "3.0");

  json resumed = app_->post("/integrations/f1/resume").json_body();
  EXPECT_EQ(resumed["paused"], false);
  // The status is back to "ok" at once, folded from the state stored before the pause and without
  // a new sync.
  EXPECT_EQ(resumed["health"]["status"], "ok");
  app_->post("/sync/f1");
  ASSERT_TRUE(app_->settle());
  // Item 4 arrives and the first three are still listed once each, although the config offers all
  // four again.
  EXPECT_EQ(feed_subjects(""), (std::vector<std::string>{"Item 4", "Item 3", "Item 2", "Item 1"}));
  EXPECT_EQ(health("f1")["capabilities"]["email"]["cursor"], "4.0");
}

TEST_F(IntegrationRoutes, FeedSelectionLimitPreviewSummaryTasksAndJoinLinks) {
  Store& store = *app_->state().connector_store;
  // Selects the account "work" for this instance. A braced list with a single string becomes a
  // json array, so this is a list with one account.
  create({{"provider", "fake"}, {"instance_id", "mail"}, {"config", {{"accounts", {"work"}}}}});
  // Stores one item whose subject is also its source id, so the feed checks can name items by it.
  // The url is built from the same name because tasks are matched to an item by their link. The
  // stored item is returned for its id, which the summaries need.
  auto put = [&](const std::string& source, double ts, std::optional<std::string> account,
                 std::optional<std::string> body = std::nullopt, const std::string& capability = "email") {
    Item i = stored_item("mail", capability, source, ts);
    i.subject = source;
    i.account = std::move(account);
    i.body = std::move(body);
    i.url = "https://mail.example/" + source;
    return store.upsert_item(i);
  };
  // Two-byte characters on purpose: 281 of them are 562 bytes, so a preview cut by bytes would
  // differ from one cut at 280 characters.
  const std::string long_body = [] {
    std::string s;
    for (int k = 0; k < 281; ++k) s += "é";
    return s;
  }();
  // Exactly at the limit of 280 characters: this body must come back whole and without an
  // ellipsis.
  std::string exact;
  for (int k = 0; k < 280; ++k) exact += "é";
  Item work = put("work", 10, "work", long_body);
  put("home", 20, "home", exact);
  put("none", 30, std::nullopt);
  put("meet", 40, "elsewhere", "Agenda\nJoin: https://teams.microsoft.com/l/meetup-join/19%3ameeting_x now",
      "calendar");
  // Contains a join link like the calendar item's, but as an email it must not yield a meeting
  // link.
  put("mailmeet", 50, "work", "Join: https://teams.microsoft.com/l/meetup-join/19%3ameeting_y");

  // Both summaries belong to the same item; the feed shows the one added last.
  store.add_summary(Summary{.body = "older", .item_id = work.item_id});
  store.add_summary(Summary{.body = "newer", .item_id = work.item_id});
  app_->state().store->import_extraction(
      json::array({{{"task", "Reply to work"}, {"link", "https://mail.example/work"}},
                   {{"task", "File it"}, {"link", "https://mail.example/work"}},
                   {{"task", "Unrelated"}, {"link", "https://other.example/"}}}),
      "sync");

  // Newest first, with only "home" hidden, as its account is not selected. "none" stays because it
  // has no account, and "meet" stays although its account is not selected either: the account list
  // does not hide this calendar item.
  EXPECT_EQ(feed_subjects(""), (std::vector<std::string>{"mailmeet", "meet", "none", "work"}));
  json items = app_->get("/integrations/items").json_body()["items"];
  std::map<std::string, json> by;
  for (const auto& i : items) by[i["subject"]] = i;
  // The 281st character is cut off and an ellipsis marks the cut, so the preview has 281
  // characters again.
  EXPECT_EQ(by["work"]["preview"], exact + "…");
  EXPECT_EQ(by["work"]["summary"], "newer");
  // Two of the three imported tasks carry this item's url. The third links elsewhere and is
  // attached to no item here.
  ASSERT_EQ(by["work"]["tasks"].size(), 2u);
  EXPECT_EQ(by["work"]["tasks"][0]["task"], "Reply to work");
  EXPECT_EQ(by["work"]["tasks"][0]["status"], "pending");
  EXPECT_EQ(by["work"]["tasks"][1]["task"], "File it");
  EXPECT_EQ(by["none"]["preview"], "");
  EXPECT_EQ(by["none"]["summary"], nullptr);
  EXPECT_EQ(by["none"]["tasks"], json::array());
  EXPECT_EQ(by["meet"]["meeting_link"], "https://teams.microsoft.com/l/meetup-join/19%3ameeting_x");
  EXPECT_EQ(by["mailmeet"]["meeting_link"], nullptr);  // only calendar items carry one
  EXPECT_EQ(by["meet"]["provider"], "fake");
  EXPECT_EQ(by["meet"]["ts"], 40.0);

  // Deselecting hides without deleting; an empty selection shows everything again.
  EXPECT_EQ(app_->request("PATCH", "/integrations/mail", R"({"config": {"accounts": []}})").status, 200);
  EXPECT_EQ(feed_subjects(""), (std::vector<std::string>{"mailmeet", "meet", "none", "home", "work"}));
  EXPECT_EQ(feed_subjects("?capability=email&instance_id=mail").size(), 4u);
  // Position 3 is "home" in the order just checked.
  EXPECT_EQ(app_->get("/integrations/items").json_body()["items"][3]["preview"], exact);

  // The limit is clamped first and applies before the selection.
  EXPECT_EQ(app_->request("PATCH", "/integrations/mail", R"({"config": {"accounts": ["home"]}})").status, 200);
  // The limit first takes the two newest, "mailmeet" at 50 and "meet" at 40; the selection then
  // hides "mailmeet", whose account is "work". An answer can therefore be shorter than its limit
  // even though older items would match.
  EXPECT_EQ(feed_subjects("?limit=2"), (std::vector<std::string>{"meet"}));  // "mailmeet" was hidden
  // 205 items are enough to go past the upper bound of 200. They are written for an instance that
  // was never created, and the feed lists them all the same.
  for (int k = 0; k < 205; ++k) store.upsert_item(stored_item("bulk", "messages", "b" + std::to_string(k), 100 + k));
  struct LimitCase {
    std::string query;
    size_t count;
  } limits[] = {{"?instance_id=bulk&limit=0", 1},
                {"?instance_id=bulk&limit=-5", 1},
                {"?instance_id=bulk&limit=500", 200},
                {"?instance_id=bulk", 50},
                {"?instance_id=bulk&limit=7", 7}};
  // Limits below 1 count as 1, those above 200 as 200, and a missing one as 50.
  for (const auto& c : limits) EXPECT_EQ(feed_subjects(c.query).size(), c.count) << c.query;
}

TEST_F(IntegrationRoutes, DeleteTakesItemsStatesAndTokensButKeepsSummaries) {
  AppState& st = app_->state();
  create({{"provider", "fake"},
          {"instance_id", "f1"},
          {"capabilities", {"email"}},
          {"config", {{"items", fake_items({1, 2})}}}});
  app_->post("/sync/f1");
  ASSERT_TRUE(app_->settle());
  // Confirms there is something to delete, so that the empty list after the removal proves
  // something.
  ASSERT_EQ(st.connector_store->list_items().size(), 2u);
  // Copied before the removal, because the item itself is gone when its summary is looked up
  // again.
  std::string item_id = st.connector_store->list_items()[0].item_id;
  st.connector_store->add_summary(Summary{.body = "kept", .item_id = item_id});
  std::string key = "graph-token:f1";
  ASSERT_TRUE(st.facilities.secrets->set(key, json{{"tokens", {{"access_token", "at"}, {"refresh_token", "rt"}}}}));
  // A second account's token, which must survive: the removal may touch only the key ending in
  // this instance's own id.
  ASSERT_TRUE(st.facilities.secrets->set("graph-token:other", json{{"tokens", {{"access_token", "x"}}}}));
  // Leaves a pause behind on purpose, so that the new instance of the same id at the end shows
  // that the removal cleared it.
  app_->post("/integrations/f1/pause");

  EXPECT_EQ(app_->request("DELETE", "/integrations/f1").json_body(), json({{"ok", true}}));
  EXPECT_TRUE(st.connector_store->list_items().empty());
  EXPECT_FALSE(st.connector_store->get_sync_state("f1", "email"));
  EXPECT_FALSE(st.facilities.secrets->get(key).found());
  EXPECT_TRUE(st.facilities.secrets->get("graph-token:other").found());
  // The summary is still found by the id of an item that no longer exists.
  EXPECT_EQ(st.connector_store->summaries_for(item_id, std::nullopt).size(), 1u);
  EXPECT_EQ(app_->request("DELETE", "/integrations/f1").status, 404);
  EXPECT_EQ(app_->get("/integrations/f1").json_body()["detail"], "no such connector instance");
  auto events = audit_events();
  // The second DELETE answered 404 and must not have been logged as another removal.
  EXPECT_EQ(std::count(events.begin(), events.end(), "integration_removed"), 1);

  // A new instance of the same id starts afresh: not paused, not signed in.
  json again = create({{"provider", "fake"}, {"instance_id", "f1"}});
  EXPECT_EQ(again["paused"], false);
}

TEST_F(IntegrationRoutes, MicrosoftGrantGoesThroughTheSignInHook) {
  AppState& st = app_->state();
  register_stand_in(st, "msgraph", "Microsoft 365 (Outlook & Teams)");
  create({{"provider", "msgraph"}, {"instance_id", "ms"}});
  auto grant = [&] { return app_->post("/integrations/ms/auth").json_body(); };
  auto refused = [](const std::string& detail) {
    return json{{"ok", false}, {"needs_user_action", true}, {"detail", detail}};
  };
  // Asked before any hook is replaced: with no client id saved, the app's own sign-in refuses too.
  EXPECT_EQ(grant(), refused("Microsoft app not configured — set a client id in Integrations settings"));

  // The hooks are called while the app serves a request, on a thread other than the test's. What
  // they share with the test body is therefore guarded by this mutex.
  std::mutex m;
  bool configured = false;
  std::set<std::string> signed_in;
  std::vector<std::string> begun;
  // While this is null the begin hook throws; any other value is what it answers.
  json begin_answer;
  st.integrations->sign_in().configured = [&] {
    std::lock_guard lock(m);
    return configured;
  };
  st.integrations->sign_in().has_tokens = [&](const std::string& id) {
    std::lock_guard lock(m);
    return signed_in.count(id) > 0;
  };
  st.integrations->sign_in().begin = [&](const std::string& id) {
    std::lock_guard lock(m);
    begun.push_back(id);
    // The message is empty on purpose, to see that the user gets a general sentence instead of a
    // blank detail.
    if (begin_answer.is_null()) throw std::runtime_error("");
    return begin_answer;
  };
  EXPECT_EQ(grant(), refused("Microsoft app not configured — set a client id in Integrations settings"));
  {
    std::lock_guard lock(m);
    configured = true;
    begin_answer = json{{"ok", true}, {"authorize_url", "http://127.0.0.1:1/authorize?state=s"}, {"state", "s"}};
  }
  json started = grant();
  // The hook reports success, yet the grant answers ok false, because the user still has to go
  // through the browser. The hook's "state" is not passed on as a field of its own.
  EXPECT_EQ(started, json({{"ok", false},
                           {"needs_user_action", true},
                           {"detail", "sign-in required"},
                           {"authorize_url", "http://127.0.0.1:1/authorize?state=s"}}));
  auto events = audit_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "graph_auth_start"), 1);

  // When sign-in cannot begin, the hook's own error text is shown if it gave one. Without one, or
  // when it throws with an empty message, the detail is the general sentence.
  struct Failure {
    json answer;
    std::string detail;
  } failures[] = {{json{{"ok", false}, {"error", "no Microsoft app client_id configured"}},
                   "no Microsoft app client_id configured"},
                  {json{{"ok", false}}, "could not start sign-in"},
                  {json(nullptr), "could not start sign-in"}};  // the hook throws without a message
  for (const auto& f : failures) {
    {
      // The lock is held only in this inner block. The grant below waits for a request in which
      // the hooks take the same mutex, so holding it across the call would deadlock.
      std::lock_guard lock(m);
      begin_answer = f.answer;
    }
    EXPECT_EQ(grant(), refused(f.detail)) << f.answer;
  }

  st.public_port = 0;
  // Remembered to show that the port is checked first: with port 0 the grant is refused without
  // calling the begin hook.
  size_t begins = begun.size();
  EXPECT_EQ(grant(), refused("backend port unknown — start the app normally to sign in"));
  EXPECT_EQ(begun.size(), begins);
  // Restored because a grant needs a known port; the checks after this go back to normal
  // conditions.
  st.public_port = app_->port();

  EXPECT_EQ(health("ms")["status"], "needs_auth");
  {
    std::lock_guard lock(m);
    signed_in.insert("ms");
  }
  // With tokens present the grant is finished at once, with no address to visit.
  EXPECT_EQ(grant(), json({{"ok", true}, {"detail", "signed in"}, {"needs_user_action", false}}));
  // For this provider the stored tokens decide: health is "ok" although no capability has ever
  // synced. A fake instance without states answers needs_auth instead.
  EXPECT_EQ(health("ms"), json({{"status", "ok"}, {"detail", "connected"}, {"capabilities", json::object()}}));
  {
    std::lock_guard lock(m);
    configured = false;  // tokens without a flow do not count
  }
  EXPECT_EQ(health("ms")["status"], "needs_auth");
  // The hooks hold references to this function's locals, while the app lives until TearDown, so
  // they are dropped before the locals go.
  st.integrations->sign_in() = {};
}

// No hook is replaced here, so the app's own sign-in builds the address. Saving the client id is
// enough for the next grant to use it, without a restart.
TEST_F(IntegrationRoutes, SavedMicrosoftAppStartsARealSignIn) {
  create({{"provider", "msgraph"}, {"instance_id", "ms"}});
  auto grant = [&] { return app_->post("/integrations/ms/auth").json_body(); };
  EXPECT_EQ(grant()["detail"], "Microsoft app not configured — set a client id in Integrations settings");
  ASSERT_EQ(app_->request("PUT", "/config/provider-auth", R"({"client_id": "app-1"})").status, 200);
  json started = grant();
  ASSERT_TRUE(started["authorize_url"].is_string()) << started.dump();
  const std::string url = started["authorize_url"].get<std::string>();
  EXPECT_NE(url.find("client_id=app-1"), std::string::npos) << url;
  // The callback address is percent-encoded inside the query, so "://" appears as %3A%2F%2F. The
  // port after localhost is not compared, only that one follows.
  EXPECT_NE(url.find("redirect_uri=http%3A%2F%2Flocalhost%3A"), std::string::npos) << url;
  EXPECT_NE(url.find("%2Fgraph%2Foauth%2Fcallback"), std::string::npos) << url;
  EXPECT_EQ(started["needs_user_action"], true);
}

TEST_F(IntegrationRoutes, ProviderAppSettingsReplaceTheEntryWhole) {
  // Counts how often the sign-in is rebuilt: three PUTs must give three, and the GETs in between
  // must add none.
  int rebuilds = 0;
  app_->state().integrations->sign_in().rebuild = [&] { ++rebuilds; };
  EXPECT_EQ(app_->get("/config/provider-auth").json_body(), json({{"provider_auth", json::object()}}));

  auto put = [&](const json& body) {
    auto r = app_->request("PUT", "/config/provider-auth", dumps_compact(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body();
  };
  // No provider is named, so the entry goes to msgraph. The spaces around client id and tenant are
  // trimmed before saving.
  json first = put({{"client_id", "  app-1 "}, {"tenant", " contoso "}, {"scopes", {"User.Read"}}});
  json entry1{{"client_id", "app-1"}, {"tenant", "contoso"}, {"scopes", {"User.Read"}}};
  EXPECT_EQ(first, json({{"ok", true}, {"provider_auth", {{"msgraph", entry1}}}}));
  // Another provider's entry is added beside the first and leaves it as it was. An empty client id
  // is stored as given, and the missing tenant becomes "common".
  EXPECT_EQ(put({{"provider", "other"}, {"client_id", ""}})["provider_auth"],
            json({{"msgraph", entry1}, {"other", {{"client_id", ""}, {"tenant", "common"}}}}));
  // Scopes not sent again are dropped; an empty tenant is the common one.
  json third = put({{"client_id", "app-2"}, {"tenant", ""}, {"scopes", json::array()}});
  EXPECT_EQ(third["provider_auth"]["msgraph"], json({{"client_id", "app-2"}, {"tenant", "common"}}));
  EXPECT_EQ(app_->get("/config/provider-auth").json_body()["provider_auth"], third["provider_auth"]);
  // Read from the file itself, so the setting is known to be on disk and not just in the app's
  // memory.
  EXPECT_EQ(parse_json(read_text(dir_ / "config.json"))["provider_auth"], third["provider_auth"]);
  EXPECT_EQ(rebuilds, 3);

  std::vector<json> set_lines;
  for (const auto& line : app_->audit_lines())
    if (line.value("event", "") == "provider_auth_set") set_lines.push_back(line);
  ASSERT_EQ(set_lines.size(), 3u);
  // The log tells whether a client id was given: true for "app-1", false for the empty one of
  // "other".
  EXPECT_EQ(set_lines[0]["configured"], true);
  EXPECT_EQ(set_lines[1]["configured"], false);
  EXPECT_EQ(set_lines[1]["provider"], "other");
  // The rebuild hook refers to the local counter, so it must be gone before the function returns.
  app_->state().integrations->sign_in() = {};
}

TEST_F(IntegrationRoutes, SourcesComeFromTheConnectorOrAreEmpty) {
  register_stand_in(app_->state(), "lister", "Lister");
  json listed{{"accounts", {"work"}}, {"calendars", {{{"name", "Team"}, {"account", "work"}}}}};
  create({{"provider", "lister"}, {"instance_id", "l1"}, {"config", {{"sources", listed}}}});
  create({{"provider", "lister"}, {"instance_id", "l2"}, {"config", {{"sources_fail", true}}}});
  create({{"provider", "fake"}, {"instance_id", "f1"}});
  json empty{{"accounts", json::array()}, {"calendars", json::array()}};
  EXPECT_EQ(app_->get("/integrations/l1/sources").json_body(), listed);
  // A connector that throws still gets an answer of the usual shape: both lists present and empty,
  // with the error text beside them. A client can read the lists without checking for the error
  // first.
  json failed = empty;
  failed["error"] = "the mail application did not answer";
  EXPECT_EQ(app_->get("/integrations/l2/sources").json_body(), failed);
  EXPECT_EQ(app_->get("/integrations/f1/sources").json_body(), empty);

  // An instance whose provider this build no longer has.
  ConnectorInstance stale;
  // Written straight into the store, because the create route refuses a provider it does not know.
  stale.instance_id = "old";
  stale.provider = "retired";
  app_->state().connector_store->upsert_instance(stale);
  for (const char* path : {"/integrations/old/sources", "/integrations/old/auth"}) {
    // The method follows from the path: the grant route takes POST and the sources route GET.
    auto r = app_->request(std::string(path).ends_with("auth") ? "POST" : "GET", path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.json_body()["detail"], "unknown provider 'retired'") << path;
  }
  // The routes that need a connector answer 400, but the instance itself can still be read, so the
  // leftover entry stays visible to the user.
  EXPECT_EQ(app_->get("/integrations/old").json_body()["health"]["status"], "needs_auth");
}

TEST_F(IntegrationRoutes, LocalGrantAsksOnItsOwnThreadThenSyncsOnce) {
  create({{"provider", "fake"},
          {"instance_id", "ok"},
          {"capabilities", {"email"}},
          {"config", {{"items", fake_items({5})}}}});
  create({{"provider", "fake"},
          {"instance_id", "denied"},
          {"capabilities", {"email"}},
          {"config", {{"items", fake_items({6})}, {"auth_fail", true}}}});
  // Both instances get this same answer, since the route replies before the question on the other
  // thread is decided. The refusal of "denied" can only show later, in the stored states and the
  // feed.
  json expected{{"ok", false},
                {"needs_user_action", true},
                {"detail", "Approve the macOS Calendar and Mail prompts to connect."}};
  EXPECT_EQ(app_->post("/integrations/ok/auth").json_body(), expected);
  EXPECT_EQ(app_->post("/integrations/denied/auth").json_body(), expected);
  // Waits for the grant threads and for the sync that follows a granted one; no /sync request is
  // made in this test.
  ASSERT_TRUE(app_->settle());
  EXPECT_EQ(health("ok")["status"], "ok");
  EXPECT_EQ(feed_subjects("?instance_id=ok"), (std::vector<std::string>{"Item 5"}));
  EXPECT_EQ(health("denied")["capabilities"]["email"], nullptr);  // never synced
  EXPECT_TRUE(feed_subjects("?instance_id=denied").empty());
  auto events = audit_events();
  // The event marks the start of a grant, so the denied one is counted too.
  EXPECT_EQ(std::count(events.begin(), events.end(), "integration_grant_start"), 2);
}

// A stop asks the background threads to start nothing new; what runs is not waited for.
TEST(IntegrationThreads, AStopStartsNothingNew) {
  // The one thread is held on a condition, so the stop is certain to arrive while it is running.
  ThreadSet threads;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ran{0};
  ASSERT_TRUE(threads.start("held", [&](const std::atomic<bool>& stopping) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    // The flag is read after the wait. By then the stop has been requested, so the counter stays
    // at 0 although the thread runs to its end.
    if (!stopping) ran++;
  }));
  threads.request_stop();  // returns at once although "held" is still waiting
  EXPECT_EQ(threads.running(), 1u);
  // After a stop, start answers false and the function given to it is never run; the final count
  // of 0 covers this as well.
  EXPECT_FALSE(threads.start("later", [&](const std::atomic<bool>&) { ran++; }));
  {
    std::lock_guard lock(m);
    // Set under the mutex so that the waiting thread cannot check the condition, miss the change
    // and then sleep through the notification.
    release = true;
  }
  cv.notify_all();
  // The thread uses the mutex, the condition and the flag by reference, so it must have ended
  // before these locals are destroyed. The count may be compared only then, too.
  ASSERT_TRUE(wait_until([&] { return threads.running() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace brelvo::testing
