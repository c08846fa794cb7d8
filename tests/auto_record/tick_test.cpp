// One tick of the calendar auto-record loop at a hand-set time, over a real connector store file,
// with the real recorder on scripted devices (or a recorder that refuses or fails on cue), and
// the loop's thread in the application.
#include "common/files.h"
#include "recording_test_util.h"
#include "server/app.h"
#include "services/auto_record.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

namespace brelvo {
namespace {

using testing::Rig;
using testing::TempDir;

constexpr double NOW = 1'800'000'000.0;
const std::string TEAMS =
    "Join: https://teams.microsoft.com/l/meetup-join/19%3ameeting_abc%40thread.v2/0?context=%7b%7d\xC2\xA0"
    "Meeting ID: 123";

// A plaintext store, or one that encrypts its content as a user's does.
std::shared_ptr<ColumnCipher> cipher(bool encrypted) {
  if (!encrypted) return std::make_shared<ColumnCipher>(KeyProvider{}, true);
  const std::string key = Fernet::generate_key();
  return std::make_shared<ColumnCipher>([key](std::string&) { return std::optional<std::string>(key); });
}

struct TickRig {
  explicit TickRig(bool encrypted = false) : store(std::make_unique<Store>(dir / "store.db", cipher(encrypted))) {}
  TempDir dir;
  std::unique_ptr<Store> store;
  DiagLog diag{dir / "logs"};
  AuditLog audit{dir / "audit.log"};
  Rig rig;
  AutoRecorder recorder = auto_recorder(*rig.service);
  AppConfig config = [] {
    AppConfig c;
    c.auto_record_calendar = true;
    return c;
  }();
  std::set<std::string> fired;
  std::string instance_id = [this] {
    ConnectorInstance i;
    i.provider = "graph";
    i.display_name = "Work";
    i.capabilities = {"calendar"};
    return store->upsert_instance(i).instance_id;
  }();

  ~TickRig() { rig.service->shutdown(); }

  std::string add(const std::string& source_id, double start, const std::optional<std::string>& body,
                  const std::string& capability = "calendar") {
    Item i;
    i.instance_id = instance_id;
    i.provider = "graph";
    i.capability = capability;
    i.source_id = source_id;
    i.ts = start;
    i.subject = source_id;
    i.body = body;
    return store->upsert_item(i).item_id;
  }
  void tick(double now, const AutoRecorder* other = nullptr) {
    maybe_auto_record(now, config, *store, other ? *other : recorder, fired, AutoRecordSinks{diag, audit});
  }
  std::vector<json> lines(const fs::path& path) const {
    std::vector<json> out;
    std::istringstream in(read_file(path).value_or(""));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(parse_json(l));
    return out;
  }
  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "logs", ec))
      for (json& l : lines(e.path()))
        if (l["event"] == name) out.push_back(std::move(l));
    return out;
  }
  std::vector<json> audits(const std::string& name) const {
    std::vector<json> out;
    for (json& l : lines(dir / "audit.log"))
      if (l["event"] == name) out.push_back(std::move(l));
    return out;
  }
  std::string state() const { return rig.state(); }
  bool live() const { return state() == "starting" || state() == "recording"; }
  void stop() {
    ASSERT_TRUE(testing::wait_for([&] { return state() == "recording"; }));
    rig.service->stop();
    ASSERT_EQ(state(), "idle");
  }
};

TEST(AutoRecordTick, ALinkedMeetingStartsOnceAndALinklessOneNever) {
  TickRig t;
  const std::string teams = t.add("teams", NOW + 60, TEAMS);
  t.add("lunch", NOW + 60, "Canteen, second floor");
  t.add("mail", NOW + 60, TEAMS, "mail");  // not a calendar item

  t.tick(NOW);
  ASSERT_TRUE(t.live()) << t.state();
  EXPECT_EQ(t.rig.status()["system_device"], nullptr);
  EXPECT_EQ(t.fired, (std::set<std::string>{teams}));
  auto started = t.events("auto_record_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["level"], "info");
  EXPECT_EQ(started[0]["fields"], (json{{"item_id", teams}, {"others", false}, {"start_delta", -60.0}}));
  auto audited = t.audits("auto_record_started");
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0]["item_id"], teams);
  EXPECT_EQ(audited[0]["others"], false);

  // Once stopped, later ticks inside the window start nothing: the Teams meeting has fired and
  // the others have no link or are no calendar items.
  t.stop();
  for (double later : {NOW + 30, NOW + 60, NOW + 200}) t.tick(later);
  EXPECT_EQ(t.state(), "idle");
  EXPECT_EQ(t.events("auto_record_started").size(), 1u);
  EXPECT_EQ(t.audits("auto_record_started").size(), 1u);
}

TEST(AutoRecordTick, StandingConsentChoosesTheSystemAudio) {
  struct Case {
    bool consent;
    json system_device;
  };
  for (const Case& c : {Case{false, nullptr}, Case{true, "system"}}) {
    TickRig t;
    t.config.others_consent_dont_ask = c.consent;
    t.add("zoom", NOW - 30, "https://acme.zoom.us/j/9876543210?pwd=x");
    t.tick(NOW);
    ASSERT_TRUE(t.live()) << c.consent;
    const json status = t.rig.status();
    EXPECT_EQ(status["system_device"], c.system_device) << c.consent;
    EXPECT_EQ(status["device"], nullptr) << c.consent;
    EXPECT_EQ(status["model"], t.config.whisper_model);
    auto started = t.events("auto_record_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["fields"]["others"], c.consent);
    EXPECT_EQ(started[0]["fields"]["start_delta"], 30.0);
    EXPECT_EQ(t.audits("auto_record_started")[0]["others"], c.consent);
  }
}

TEST(AutoRecordTick, ARunningRecordingBlocksAndTheMeetingWaitsItsTurn) {
  TickRig t;
  ASSERT_NO_THROW(t.rig.service->start(Rig::options()));
  const std::string meet = t.add("meet", NOW + 90, "https://meet.google.com/abc-defg-hij");
  for (double at : {NOW, NOW + 60, NOW + 120}) t.tick(at);
  EXPECT_TRUE(t.fired.empty());
  EXPECT_TRUE(t.events("auto_record_started").empty());
  EXPECT_TRUE(t.events("auto_record_failed").empty());
  EXPECT_EQ(t.rig.status()["model"], "fake");  // still the user's recording
  t.stop();

  // Still inside the window (the meeting began 90 s ago): picked now.
  t.tick(NOW + 180);
  ASSERT_TRUE(t.live());
  EXPECT_EQ(t.fired, (std::set<std::string>{meet}));
  EXPECT_EQ(t.events("auto_record_started").at(0)["fields"]["start_delta"], 90.0);
}

TEST(AutoRecordTick, AMeetingPastItsWindowIsLeft) {
  TickRig t;
  t.add("webex", NOW - 181, "https://acme.webex.com/meet/alex");
  t.add("old", NOW - 4000, "https://acme.zoom.us/j/1");  // before the listing's hour
  t.tick(NOW);
  EXPECT_EQ(t.state(), "idle");
  EXPECT_TRUE(t.events("auto_record_started").empty());
}

// Over calendars of links and none, starts on either side of the window's edges and fired
// meetings, the tick picks the first linked, unfired calendar item starting in
// [now - 180 s, now + 120 s], edges included, or none.
TEST(AutoRecordTick, PicksTheFirstLinkedUnfiredMeetingInTheWindow) {
  enum Body { none, plain, teams, zoom, late_link };
  struct Meeting {
    double offset;  // start - now
    Body body;
    bool fired = false;
    std::string capability = "calendar";
  };
  auto body_text = [](Body b) -> std::optional<std::string> {
    switch (b) {
      case none:
        return std::nullopt;
      case plain:
        return "Room 4, bring the numbers";
      case teams:
        return TEAMS;
      case zoom:
        return "Dial in: https://acme.zoom.us/j/9876543210?pwd=x";
      case late_link:
        return std::string(20000, 'x') + " https://meet.google.com/abc-defg-hij";
    }
    return std::nullopt;
  };
  std::vector<std::pair<std::string, std::vector<Meeting>>> cases = {
      {"the earlier edge", {{-180.5, teams}, {-180, zoom}, {0, teams}}},
      {"the later edge", {{-180, plain}, {-100, teams, true}, {120, late_link}, {120.5, teams}}},
      {"just outside both", {{-180.25, teams}, {120.25, zoom}}},
      {"fired and linkless before a link", {{-170, teams, true}, {-10, none}, {5, plain}, {60, zoom}}},
      {"only other items", {{0, teams, false, "mail"}, {30, none}}},
      {"nothing", {}},
  };
  // Generated calendars: starts drawn without repeats from around both edges and far off.
  const std::vector<double> starts = {-3599, -1000, -181, -180.5, -180, -179.5, -120, -60, -1,  0,
                                      1,     59,    119,  119.5,  120,  120.5,  121,  600, 3000};
  std::mt19937 rng(2718);
  for (int round = 0; round < 60; ++round) {
    std::vector<double> pool = starts;
    std::shuffle(pool.begin(), pool.end(), rng);
    std::vector<Meeting> calendar;
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i)
      calendar.push_back({pool[i], static_cast<Body>(rng() % 5), rng() % 4 == 0, rng() % 8 == 0 ? "mail" : "calendar"});
    cases.emplace_back("generated " + std::to_string(round), std::move(calendar));
  }

  for (const auto& [name, calendar] : cases) {
    SCOPED_TRACE(name);
    TickRig t;
    std::optional<std::string> expected;
    double expected_start = 0;
    std::vector<std::pair<double, std::string>> by_start;
    for (std::size_t i = 0; i < calendar.size(); ++i) {
      const Meeting& m = calendar[i];
      const std::string id = t.add("m" + std::to_string(i), NOW + m.offset, body_text(m.body), m.capability);
      if (m.fired) t.fired.insert(id);
      const bool candidate =
          m.capability == "calendar" && m.body >= teams && !m.fired && m.offset >= -180 && m.offset <= 120;
      if (candidate) by_start.emplace_back(m.offset, id);
    }
    if (!by_start.empty()) {
      std::sort(by_start.begin(), by_start.end());
      expected_start = by_start.front().first;
      expected = by_start.front().second;
    }
    const std::set<std::string> fired_before = t.fired;
    std::vector<std::string> started;
    AutoRecorder idle{.status =
                          [] {
                            return json{{"state", "idle"}};
                          },
                      .start =
                          [&](const recording::RecordingOptions&) {
                            started.push_back("started");
                            return json{{"state", "starting"}};
                          }};
    t.tick(NOW, &idle);
    EXPECT_TRUE(t.events("auto_record_error").empty());
    std::set<std::string> fired_after = fired_before;
    if (expected) fired_after.insert(*expected);
    EXPECT_EQ(t.fired, fired_after);
    EXPECT_EQ(started.size(), expected ? 1u : 0u);
    auto logged = t.events("auto_record_started");
    ASSERT_EQ(logged.size(), expected ? 1u : 0u);
    if (expected) {
      EXPECT_EQ(logged[0]["fields"]["item_id"], *expected);
      EXPECT_EQ(logged[0]["fields"]["start_delta"], -expected_start);
    }
  }
}

// Changes one byte in the middle of an item's stored body, as damage to the file would.
void damage_body(const fs::path& db, const std::string& item_id) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw,
                               "UPDATE items SET body = substr(body, 1, 60) || X'21' || substr(body, 62) "
                               "WHERE item_id = ?",
                               -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(st, 1, item_id.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  EXPECT_EQ(sqlite3_changes(raw), 1);
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

TEST(AutoRecordTick, ABodyThatNoLongerDecryptsOutsideTheWindowStopsNothing) {
  TickRig t(true);
  const std::string earlier = t.add("earlier", NOW - 1200, TEAMS);
  const std::string meeting = t.add("meeting", NOW + 45, TEAMS);
  const std::string later = t.add("later", NOW + 900, TEAMS);
  damage_body(t.dir / "store.db", earlier);
  damage_body(t.dir / "store.db", later);
  ASSERT_THROW(t.store->item_body(earlier), StoreDecryptError);

  t.tick(NOW);
  ASSERT_TRUE(t.live()) << t.state();
  EXPECT_EQ(t.fired, (std::set<std::string>{meeting}));
  EXPECT_TRUE(t.events("auto_record_error").empty());
  EXPECT_EQ(t.events("auto_record_started").at(0)["fields"]["item_id"], meeting);
  t.stop();
}

TEST(AutoRecordTick, ARefusalIsLoggedAndTriedAgainAtTheNextTick) {
  TickRig t;
  const std::string id = t.add("teams", NOW + 10, TEAMS);
  int attempts = 0;
  std::vector<recording::RecordingOptions> seen;
  // Someone else's start between the state check and ours: the recorder refuses once.
  AutoRecorder racing{.status =
                          [] {
                            return json{{"state", "idle"}};
                          },
                      .start = [&](const recording::RecordingOptions& o) -> json {
                        seen.push_back(o);
                        if (++attempts == 1) throw recording::RecorderError("already recording");
                        return json{{"state", "starting"}};
                      }};
  t.tick(NOW, &racing);
  EXPECT_TRUE(t.fired.empty());
  auto failed = t.events("auto_record_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "warn");
  EXPECT_EQ(failed[0]["fields"], (json{{"error", "already recording"}}));
  EXPECT_TRUE(t.audits("auto_record_started").empty());

  t.tick(NOW + 30, &racing);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(t.fired, (std::set<std::string>{id}));
  EXPECT_EQ(t.events("auto_record_started").size(), 1u);
  t.tick(NOW + 60, &racing);
  EXPECT_EQ(attempts, 2);

  // The options are the configuration's: default microphone, the configured model and settings.
  ASSERT_EQ(seen.size(), 2u);
  const recording::RecordingOptions& o = seen[1];
  EXPECT_TRUE(std::holds_alternative<std::monostate>(o.device));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(o.system_device));
  EXPECT_EQ(o.engine, "whisper");
  EXPECT_EQ(o.model, t.config.whisper_model);
  EXPECT_EQ(o.silence_gap_s, t.config.recording_silence_gap_minutes * 60.0);
  EXPECT_EQ(o.max_block_s, t.config.recording_max_block_minutes * 60.0);
}

TEST(AutoRecordTick, OtherFailuresAreLoggedNeverThrown) {
  struct Case {
    const char* name;
    std::function<void(TickRig&, AutoRecorder&)> arrange;
    const char* error_part;
  };
  const Case cases[] = {
      {"status fails", [](TickRig&, AutoRecorder& r) { r.status = []() -> json { throw std::runtime_error("gone"); }; },
       "gone"},
      {"start fails otherwise",
       [](TickRig&, AutoRecorder& r) {
         r.start = [](const recording::RecordingOptions&) -> json { throw std::runtime_error("no devices"); };
       },
       "no devices"},
      {"store closed", [](TickRig& t, AutoRecorder&) { t.store->close(); }, ""},
  };
  for (const auto& c : cases) {
    TickRig t;
    t.add("teams", NOW, TEAMS);
    AutoRecorder r = t.recorder;
    c.arrange(t, r);
    EXPECT_NO_THROW(t.tick(NOW, &r)) << c.name;
    auto errors = t.events("auto_record_error");
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0]["level"], "warn");
    EXPECT_NE(errors[0]["fields"]["error"].get<std::string>().find(c.error_part), std::string::npos) << c.name;
    EXPECT_TRUE(t.fired.empty()) << c.name;
  }
}

TEST(AutoRecordTick, OffLooksAtNothing) {
  TickRig t;
  t.config.auto_record_calendar = false;
  t.add("teams", NOW, TEAMS);
  t.store->close();  // the store is not even read
  t.tick(NOW);
  EXPECT_EQ(t.state(), "idle");
  EXPECT_TRUE(t.events("auto_record_error").empty());
  EXPECT_TRUE(t.fired.empty());
}

std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and the read.
    std::string name;
    std::ifstream(e.path() / "comm") >> name;
    out.push_back(name);
  }
  return out;
}

TEST(AutoRecordLoop, OneThreadWithTheAppEndedAtShutdown) {
  auto count = [] {
    auto names = thread_names();
    return std::count(names.begin(), names.end(), "auto-record");
  };
  ASSERT_EQ(count(), 0);
  TempDir dir;
  AppConfig c;
  c.source_path = dir / "config.json";
  c.queue_path = (dir / "data" / "queue.json").string();
  c.output_dir = (dir / "data").string();
  c.auto_record_calendar = true;
  testing::ScopedEnv env{{{"BRELVO_STORE", (dir / "store.db").string()}, {"BRELVO_LOG_DIR", (dir / "logs").string()}}};
  CreateOptions o;
  o.token = "t";
  o.config = c;
  o.secrets = std::make_shared<TokenStore>(dir / "tokens.json", nullptr, "test");
  auto app = create_app(std::move(o));
  // The thread names itself once it runs.
  EXPECT_TRUE(testing::wait_until([&] { return count() == 1; }, std::chrono::seconds(30)));
  // Shutdown wakes the loop's 30-second wait and joins it. The joined thread's entry in
  // /proc/self/task may outlast the join for a moment; a loop left running never goes.
  app->run_shutdown();
  EXPECT_TRUE(testing::wait_until([&] { return count() == 0; }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace brelvo
