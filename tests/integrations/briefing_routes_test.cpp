// Briefings and questions over synced items as polled jobs against the fake language model, the
// briefing history, and the automatic briefing's tick at times the test chooses.
#include "common/clock.h"
#include "fakes/fake_llm_server.h"
#include "served_app.h"
#include "sync/digests.h"

#include <gtest/gtest.h>

#include <ctime>

namespace brelvo::testing {
namespace {

namespace oa = openai_replies;

// Epoch seconds of a local wall-clock time.
double local_time(int year, int month, int day, int hour, int minute = 0) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2026 is stored as year 126 and
  // month 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // -1 leaves it to mktime to work out whether daylight saving holds on that date. A fixed 0 would
  // put summer times an hour off in zones that have it.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

AppConfig model_config(const FakeLlmServer& llm) {
  AppConfig c;
  c.llm.provider = "openai_compatible";
  c.llm.model = "fake-model";
  c.llm.base_url = llm.base_url();
  return c;
}

// Items made here all belong to the instance `inbox`, so `source` tells them apart: upserting the
// same source again updates the earlier item instead of adding one.
Item email(const std::string& source, double ts, const std::string& subject) {
  Item i;
  i.instance_id = "inbox";
  i.provider = "fake";
  i.capability = "email";
  i.source_id = source;
  i.ts = ts;
  i.subject = subject;
  i.author = "ana@example.com";
  i.body = "Body of " + subject;
  return i;
}

// Polls the job until it has finished; its final record.
json finished_job(const ServedApp& app, const std::string& id) {
  json record;
  // Any status other than `running` ends the wait, and so does an answer without one, such as an
  // error body, so callers check for `done` themselves. A timeout prints the last answer seen.
  EXPECT_TRUE(wait_until(
      [&] {
        record = app.get("/jobs/" + id).json_body();
        return record.value("status", "") != "running";
      },
      std::chrono::seconds(60)))
      << record;
  return record;
}

// A finished job's result fields (the poll answer carries them beside `status`).
json result_of(json job) {
  job.erase("status");
  return job;
}

// Counts the lines that begin with `[`: the four lines `[a]`, an empty one, `b` and `[c` give 2.
// When no newline is left, `end` becomes the text's size, so the last line still counts and
// `start` then passes the size, which ends the loop.
size_t bracket_lines(const std::string& text) {
  size_t n = 0, start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start && text[start] == '[') ++n;
    start = end + 1;
  }
  return n;
}

// The order of checks matters here: the provider is looked at only when there are items to send,
// so an empty store answers `done` at once, and a blank question is refused ahead of the missing
// provider.
TEST(BriefingRoutes, NothingToBriefNeedsNoModelAndBadSettingsFailBeforeAJob) {
  TempDir dir;
  ScopedEnv no_key("OPENAI_API_KEY", std::nullopt);
  AppConfig config;
  config.llm.provider = "openai";
  config.llm.model = "gpt-x";
  ServedApp app(dir.path(), config);
  app.set_now(local_time(2026, 3, 10, 10));

  EXPECT_EQ(app.post("/integrations/digest", json::object()).json_body(),
            json({{"status", "done"}, {"digest", ""}, {"item_count", 0}, {"period", "today"}, {"unreadable", 0}}));
  EXPECT_EQ(app.request("POST", "/integrations/digest", "").json_body()["status"], "done");  // no body at all
  EXPECT_EQ(app.post("/integrations/ask", {{"question", "What's new?"}}).json_body(),
            json({{"status", "done"},
                  {"item_count", 0},
                  {"answer", "There's nothing synced for that period to answer from."},
                  {"unreadable", 0}}));

  app.state().connector_store->upsert_item(email("m1", local_time(2026, 3, 10, 9), "Hello"));
  struct Case {
    std::string path;
    json body;
    std::string detail;
  } cases[] = {
      {"/integrations/digest", json::object(), "no AI provider configured — set one in AI Provider settings"},
      {"/integrations/ask",
       {{"question", "What's new?"}},
       "no AI provider configured — set one in AI Provider settings"},
      {"/integrations/ask", {{"question", " \t "}}, "empty question"},
  };
  for (const auto& c : cases) {
    auto r = app.post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.json_body()["detail"], c.detail) << c.path;
  }
  // A provider that cannot be built: the managed engine is not running.
  ScopedEnv no_engine("BRELVO_ENGINE_RUNTIME", std::nullopt);
  // The same store now meets a provider that is configured but cannot be built. The refusal must
  // still come with the POST itself, not through a job.
  app.state().facilities.config->update_in_memory([](AppConfig& c) {
    c.llm.provider = "ollama";
    c.llm.managed_local = true;
  });
  for (const auto& [path, body] : {std::pair{"/integrations/digest", json::object()},
                                   std::pair{"/integrations/ask", json{{"question", "Why?"}}}}) {
    auto r = app.post(path, body);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.json_body()["detail"],
              "AI provider error: the built-in local engine isn't running yet — start it and try again")
        << path;
  }
}

TEST(BriefingRoutes, AnOverflowingBriefingSplitsAndMergesInOneJob) {
  FakeLlmServer llm(FakeLlmServer::Flavor::OpenAI);
  std::atomic<int> merges{0}, parts{0};
  const std::string merge_system = digest_merge_system_text("today");
  llm.set_handler([&](const RecordedRequest& r) {
    json body = r.json_body();
    std::string system = body["messages"][0]["content"];
    std::string user = body["messages"][1]["content"];
    // Merge calls are recognised by their system text, which depends on the period, and are
    // answered before the size check, so they are never refused. The running number in the reply
    // shows which merge came last.
    if (system == merge_system) return oa::chat("merge " + std::to_string(++merges));
    if (bracket_lines(user) > 4) return oa::context_overflow();
    return oa::chat("part " + std::to_string(++parts));
  });
  TempDir dir;
  ServedApp app(dir.path(), model_config(llm));
  double now = local_time(2026, 3, 10, 12);
  app.set_now(now);
  for (int k = 0; k < 10; ++k)
    app.state().connector_store->upsert_item(
        email("m" + std::to_string(k), local_time(2026, 3, 10, 8) + k * 60, "Mail " + std::to_string(k)));

  json started = app.post("/integrations/digest", {{"period", "today"}}).json_body();
  ASSERT_EQ(started["status"], "running") << started;
  json job = finished_job(app, started["job_id"]);
  ASSERT_EQ(job["status"], "done") << job;
  EXPECT_EQ(result_of(job), json({{"digest", "merge 3"}, {"item_count", 10}, {"period", "today"}, {"unreadable", 0}}));
  // Ten mails are refused, then both halves of five; the halves of those, two and three mails
  // each, pass as four parts. Two merges join the parts in pairs and a third joins the results,
  // hence `merge 3`. That makes 1 + 2 + 4 + 3 = 10 requests.
  EXPECT_EQ(llm.completion_requests().size(), 10u);
  EXPECT_EQ(parts, 4);
}

TEST(BriefingRoutes, TodaysBriefingLooksAheadToNoonTomorrowButTodaysQuestionDoesNot) {
  FakeLlmServer llm(FakeLlmServer::Flavor::OpenAI);
  llm.set_default_reply(oa::chat("Fine."));
  TempDir dir;
  ServedApp app(dir.path(), model_config(llm));
  // With the clock at 10:00 on 10 March, the event at 11:00 the next day lies inside the
  // briefing's look-ahead and the one at 13:00 outside it, so moving either across noon changes
  // the counts below.
  app.set_now(local_time(2026, 3, 10, 10));
  Store& store = *app.state().connector_store;
  store.upsert_item(email("m1", local_time(2026, 3, 10, 9), "This morning"));
  store.upsert_item(email("old", local_time(2026, 3, 8, 9), "Two days ago"));
  Item event = email("e1", local_time(2026, 3, 11, 11), "Planning tomorrow");
  event.capability = "calendar";
  event.attendees = 5;
  store.upsert_item(event);
  Item late = event;
  late.source_id = "e2";
  late.ts = local_time(2026, 3, 11, 13);
  store.upsert_item(late);

  auto run = [&](const std::string& path, const json& body) {
    json started = app.post(path, body).json_body();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
    // return one.
    EXPECT_EQ(started["status"], "running") << started;
    return result_of(finished_job(app, started["job_id"]));
  };
  json digest = run("/integrations/digest", json::object());
  EXPECT_EQ(digest["item_count"], 2);
  EXPECT_EQ(digest["digest"], "Fine.");
  std::string sent = llm.completion_requests().back().json_body()["messages"][1]["content"];
  EXPECT_NE(sent.find("Planning tomorrow"), std::string::npos);
  EXPECT_EQ(sent.find("Two days ago"), std::string::npos);

  json asked = run("/integrations/ask", {{"question", "What's today?"}, {"period", "today"}});
  EXPECT_EQ(asked, json({{"answer", "Fine."}, {"item_count", 1}, {"unreadable", 0}}));
  // Without a period a question reaches further than `today`, 2 items against 1, while `all` takes
  // in all four stored items, even those that lie ahead.
  EXPECT_EQ(run("/integrations/ask", {{"question", "And this week?"}})["item_count"], 2);
  EXPECT_EQ(run("/integrations/digest", {{"capability", "calendar"}})["item_count"], 1);
  EXPECT_EQ(run("/integrations/ask", {{"question", "All?"}, {"period", "all"}})["item_count"], 4);

  // A deselected calendar leaves the briefing too.
  ConnectorInstance inbox;
  inbox.instance_id = "inbox";
  inbox.provider = "fake";
  inbox.config = json{{"calendars", {"Work"}}};
  store.upsert_instance(inbox);
  // Same time and capability as the event that counts, so only the account `Home`, which is not
  // among the chosen calendars, can keep it out and the total at 1.
  Item other = event;
  other.source_id = "e3";
  other.account = "Home";
  store.upsert_item(other);
  EXPECT_EQ(run("/integrations/digest", {{"capability", "calendar"}})["item_count"], 1);
}

TEST(BriefingRoutes, HistoryIsClampedAndNewestFirst) {
  TempDir dir;
  ServedApp app(dir.path());
  // Five more than the longest list the route gives out, so the cap really cuts. Insertion order
  // and period both rise with k, which makes Briefing 204 the newest either way.
  for (int k = 0; k < 205; ++k) {
    Digest d;
    d.period_start = 1000.0 * k;
    d.period_end = 1000.0 * k + 500;
    d.body = "Briefing " + std::to_string(k);
    app.state().connector_store->add_digest(d);
  }
  // No limit gives 30; a given one is pulled into the range 1 to 200, so 0 becomes 1, 1000 becomes
  // 200 and 3 stays.
  struct Case {
    std::string query;
    size_t count;
  } cases[] = {{"", 30}, {"?limit=0", 1}, {"?limit=1000", 200}, {"?limit=3", 3}};
  for (const auto& c : cases) {
    json list = app.get("/integrations/briefings" + c.query).json_body()["briefings"];
    EXPECT_EQ(list.size(), c.count) << c.query;
    EXPECT_EQ(list[0]["body"], "Briefing 204") << c.query;
  }
  json first = app.get("/integrations/briefings?limit=1").json_body()["briefings"][0];
  EXPECT_EQ(first["period_end"], 204500.0);
  EXPECT_EQ(first["period_start"], 204000.0);
  EXPECT_TRUE(first["id"].is_string());
  EXPECT_TRUE(first["created_at"].is_number());
}

TEST(BriefingRoutes, TheSafetyBoundIsCountedBeforeTheEndCutAndSaidOncePerWindow) {
  TempDir dir;
  ScopedEnv no_key("OPENAI_API_KEY", std::nullopt);
  AppConfig config;
  config.llm.provider = "openai";
  ServedApp app(dir.path(), config);
  double now = local_time(2026, 3, 10, 10);
  app.set_now(now);
  Store& store = *app.state().connector_store;
  // 1999 mails this morning and two far ahead: the bound is reached although only 1999 are today's.
  for (int k = 0; k < 1999; ++k) store.upsert_item(email("m" + std::to_string(k), now - 3600 + k, "m"));
  // With these two the store holds 2001 mails, past the bound of 2000. If items after the window's
  // end were dropped before counting, 1999 mails would remain, short of it.
  store.upsert_item(email("future1", now + 30 * 86400, "later"));
  store.upsert_item(email("future2", now + 31 * 86400, "later"));
  Item cal = email("c1", now + 3600, "meeting");
  cal.capability = "calendar";
  store.upsert_item(cal);

  ::testing::internal::CaptureStderr();
  auto r = app.post("/integrations/digest", json::object());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 400);  // gathered first, then the provider check
  const std::string line =
      "[digest] period hit the 2000-item safety bound; older items in this window are not included\n";
  size_t count = 0;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << err;

  // Below the bound nothing is said.
  store.upsert_item(email("m-old", now - 86400 * 3, "m"));
  ::testing::internal::CaptureStderr();
  app.post("/integrations/digest", {{"capability", "calendar"}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[digest]"), std::string::npos);
}

// The zone in which the wall clock's present hour is 10 in the morning: the store stamps its
// records with the wall clock, so the tick's times are set around it.
std::string zone_where_it_is_ten() {
  std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  // A POSIX zone string counts hours west of Greenwich, so the sign is turned round: at 07 UTC the
  // offset is 3 and the zone `ZZZ-3`; at 22 UTC it is -12 and the zone `ZZZ+12`. With no second
  // zone name there is no daylight saving.
  int offset = 10 - utc.tm_hour;  // local = UTC + offset
  return offset >= 0 ? "ZZZ-" + std::to_string(offset) : "ZZZ+" + std::to_string(-offset);
}

std::vector<std::string> diag_events(AppState& st) {
  std::vector<std::string> out;
  for (const auto& line : st.facilities.diag->tail(DiagTailOptions{.limit = 1000}))
    if (line.is_object()) out.push_back(line.value("event", ""));
  return out;
}

// Puts the process's zone back after the test's own.
struct ZoneReset {
  ~ZoneReset() { ::tzset(); }
};

TEST(AutoBrief, TheTickStoresABriefingWhenItsGateOpens) {
  // Declared before the ScopedEnv and so destroyed after it: the old TZ is back in the environment
  // when tzset reads it. In the other order tzset would pick up the test's zone again.
  ZoneReset reset;
  ScopedEnv tz("TZ", zone_where_it_is_ten());
  ::tzset();
  FakeLlmServer llm(FakeLlmServer::Flavor::OpenAI);
  llm.set_default_reply(oa::chat("Your day."));
  TempDir dir;
  AppConfig config = model_config(llm);
  config.auto_briefing_enabled = false;
  config.working_hours_start = 9;
  config.working_hours_end = 17;
  config.auto_briefing_interval_hours = 1;
  ServedApp app(dir.path(), config);
  AppState& st = app.state();
  Store& store = *st.connector_store;
  // Three hours before this is seven, ahead of the start at 9, and four hours after it is 14,
  // still within working hours. Should the hour turn between choosing the zone and here, 8 and 15
  // give the same outcome.
  const double base = epoch_seconds_now();
  store.upsert_item(email("m1", base - 600, "Morning mail"));
  auto count = [&] { return store.list_digests().size(); };

  st.integrations->auto_brief_tick(base);  // switched off
  EXPECT_EQ(count(), 0u);
  st.facilities.config->update_in_memory([](AppConfig& c) { c.auto_briefing_enabled = true; });
  st.integrations->auto_brief_tick(base - 3 * 3600);  // seven in the morning
  EXPECT_EQ(count(), 0u);
  // The gate has to stop the tick before the model is asked, not just before a briefing is stored.
  EXPECT_EQ(llm.request_count(), 0u);

  st.integrations->auto_brief_tick(base);
  ASSERT_EQ(count(), 1u);
  Digest saved = store.list_digests()[0];
  EXPECT_EQ(saved.body, "Your day.");
  EXPECT_EQ(saved.period_end, base);
  EXPECT_EQ(saved.period_start, local_midnight(base));

  st.integrations->auto_brief_tick(base + 1800);  // within the interval
  EXPECT_EQ(count(), 1u);
  store.upsert_item(email("m1", base - 600, "Morning mail, edited"));  // an update is nothing new
  // The interval of one hour has passed, so only the lack of a new item holds the briefing back.
  // The next tick uses the same time, and adding `m2` is all that changes.
  st.integrations->auto_brief_tick(base + 7200);
  EXPECT_EQ(count(), 1u);
  store.upsert_item(email("m2", base + 60, "Noon mail"));
  st.integrations->auto_brief_tick(base + 7200);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(store.list_digests()[0].period_end, base + 7200);

  // A failing model is logged and stores nothing.
  llm.set_default_reply(server_error(500));
  // A new item, two hours after the last briefing and inside working hours: the gate is open, so
  // only the model's failure can keep the count at 2.
  store.upsert_item(email("m3", base + 120, "Later mail"));
  st.integrations->auto_brief_tick(base + 4 * 3600);
  EXPECT_EQ(count(), 2u);
  auto events = diag_events(st);
  EXPECT_EQ(std::count(events.begin(), events.end(), "auto_briefing_saved"), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "auto_briefing_failed"), 1);
}

}  // namespace
}  // namespace brelvo::testing
