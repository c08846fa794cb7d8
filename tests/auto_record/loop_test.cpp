// The auto-record loop of the application built in this process, stepped by hand: a hand-set
// clock, the recorder on scripted devices and a connector store file holding a linked calendar
// meeting. Each step is one tick, run on the loop's own thread.
#include "common/pools.h"
#include "linked_meeting.h"
#include "recording_test_util.h"
#include "server/app.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

namespace brelvo {
namespace {

using namespace std::chrono_literals;
using testing::Rig;
using testing::TempDir;

constexpr double MEETING_START = 1'800'000'000.0;
// Only guards a hang: a step that is taken returns as soon as its tick has run.
constexpr auto CEILING = 30s;

struct PacedApp {
  explicit PacedApp(double clock_at) : now(clock_at) {
    AppConfig c;
    c.source_path = dir / "config.json";
    c.queue_path = (dir / "data" / "queue.json").string();
    c.output_dir = (dir / "data").string();
    c.auto_record_calendar = true;
    CreateOptions o;
    o.token = "t";
    o.config = c;
    o.secrets = std::make_shared<TokenStore>(dir / "tokens.json", nullptr, "test");
    o.recorder_setup = rig.setup;
    o.clock = [this] { return now.load(); };
    o.loop_pacer = pacer;
    app = create_app(std::move(o));
  }
  ~PacedApp() {
    // As the server ends: the recording first, then the shutdown steps (which stop the loop).
    app->stop_recording();
    app->run_shutdown();
  }

  bool tick() { return pacer->step("auto-record", CEILING); }
  std::string state() const { return app->state.capture->recorder().status()["state"]; }
  bool live() const { return state() == "starting" || state() == "recording"; }
  std::vector<json> events(const std::string& name) const { return testing::logged_events(dir / "logs", name); }
  std::vector<json> audits(const std::string& name) const {
    std::vector<json> out;
    for (json& l : testing::json_lines(dir / "data" / "audit.log"))
      if (l["event"] == name) out.push_back(std::move(l));
    return out;
  }

  TempDir dir;
  std::atomic<double> now;
  Rig rig;  // outlives the app, whose recorder uses its devices
  std::shared_ptr<LoopPacer> pacer = std::make_shared<LoopPacer>();
  const std::string item_id = testing::add_linked_meeting(dir / "store.db", MEETING_START);
  testing::ScopedEnv env{{{"BRELVO_STORE", (dir / "store.db").string()}, {"BRELVO_LOG_DIR", (dir / "logs").string()}}};
  std::unique_ptr<App> app;
};

TEST(AutoRecordPacedLoop, OneTickStartsTheMeetingAMinuteAway) {
  PacedApp t(MEETING_START - 60);
  // Nothing has started before the tick.
  EXPECT_EQ(t.state(), "idle");
  ASSERT_TRUE(t.tick()) << "the auto-record loop did not take its step";
  EXPECT_TRUE(t.live()) << t.state();
  auto started = t.events("auto_record_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["fields"], (json{{"item_id", t.item_id}, {"others", false}, {"start_delta", -60.0}}));
  auto audited = t.audits("auto_record_started");
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0]["item_id"], t.item_id);
}

// The loop reads the app's clock at every tick: too early starts nothing, and once the clock is
// inside the meeting's window the next tick starts it.
TEST(AutoRecordPacedLoop, ATickBeforeTheWindowStartsNothingAndALaterOneDoes) {
  PacedApp t(MEETING_START - 660);
  for (double at : {MEETING_START - 660, MEETING_START - 121}) {
    t.now = at;
    ASSERT_TRUE(t.tick()) << at;
    EXPECT_EQ(t.state(), "idle") << at;
  }
  EXPECT_TRUE(t.events("auto_record_started").empty());

  t.now = MEETING_START - 60;
  ASSERT_TRUE(t.tick());
  EXPECT_TRUE(t.live()) << t.state();
  auto started = t.events("auto_record_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["fields"]["item_id"], t.item_id);
}

// Each step asked of a paced loop runs exactly once, on that loop only; a stop wakes the loop
// and a stopped or unknown loop's step reports false instead of waiting on.
TEST(PacedDaemonLoop, StepsOnlyWhenAskedAndStopsWhileWaiting) {
  auto pacer = std::make_shared<LoopPacer>();
  std::atomic<int> a_steps{0};
  std::atomic<int> b_steps{0};
  // A 1 ms interval would tick constantly if the pacer were not in charge.
  DaemonLoop a(
      "paced-a", 1ms, [&] { ++a_steps; }, pacer);
  DaemonLoop b(
      "paced-b", 1ms, [&] { ++b_steps; }, pacer);
  ASSERT_TRUE(pacer->step("paced-a", CEILING));
  ASSERT_TRUE(pacer->step("paced-a", CEILING));
  EXPECT_EQ(a_steps.load(), 2);
  EXPECT_EQ(b_steps.load(), 0);
  ASSERT_TRUE(pacer->step("paced-b", CEILING));
  EXPECT_EQ(a_steps.load(), 2);
  EXPECT_EQ(b_steps.load(), 1);

  a.stop();  // returns only once the waiting loop has woken and ended
  EXPECT_FALSE(pacer->step("paced-a", 50ms));
  EXPECT_FALSE(pacer->step("no-such-loop", 50ms));
  EXPECT_EQ(a_steps.load(), 2);
  ASSERT_TRUE(pacer->step("paced-b", CEILING));
  EXPECT_EQ(b_steps.load(), 2);
}

}  // namespace
}  // namespace brelvo
