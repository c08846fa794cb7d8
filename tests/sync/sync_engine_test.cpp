// The sync engine on a real store.db (content key in a real Secret Service), with an injected
// clock and no jitter.
#include "sync/sync_engine.h"
#include "common/ids.h"
#include "connectors/fake_connector.h"
#include "llm/provider.h"
#include "store/column_cipher.h"
#include "support/require.h"
#include "sync/error_names.h"
#include "sync_test_util.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace brelvo {
namespace {

using testing::Gate;
using testing::Script;
using testing::TempDir;

// One statement on the store file through its own connection.
struct RawSql {
  // The handle is owned by this struct and closed in the destructor, so a block or a temporary is
  // enough to bound the connection's life.
  sqlite3* db = nullptr;
  explicit RawSql(const fs::path& p) { sqlite3_open(p.c_str(), &db); }
  ~RawSql() { sqlite3_close(db); }
  // `ASSERT_EQ` returns from the function it stands in, so it needs a void function; a failed
  // statement marks the test as failed, but the caller still goes on with its next line.
  void run(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); }
};

// GoogleTest builds a new fixture object for each test, so the directory, the store and the clock
// value start afresh every time, while all engines built within one test share them.
class SyncEngineTest : public ::testing::Test {
 protected:
  // The keyring session is required before the store is opened, since the store's content key is
  // kept there.
  void SetUp() override {
    BRELVO_REQUIRE_COMPONENT(testing::keyring_session() != nullptr, testing::SecretServiceSession::missing_tools());
    store_ = testing::keyring_store(dir_ / "store.db");
    registry_ = builtin_registry();
  }

  // Each call builds a new engine over the same store and registry, which is how tests show what
  // outlives an engine. The clock lambda reads `now_` through `this`: a change to `now_` is seen
  // at the next reading, and the engine must not outlive the fixture. Zero jitter makes due times
  // exact to the second.
  std::unique_ptr<SyncEngine> engine(Enricher enricher = nullptr) {
    return std::make_unique<SyncEngine>(SyncEngineOptions{.store = store_,
                                                          .registry = registry_,
                                                          .clock = [this] { return now_; },
                                                          .jitter = [](double) { return 0.0; },
                                                          .enricher = std::move(enricher)});
  }

  // The interval is in minutes while the engine's clock counts seconds: the default of 10 makes an
  // instance due 600 seconds after a good run. The returned record is the one `upsert_instance`
  // gives back, so a test can change its config and store it again under the same id.
  ConnectorInstance add_instance(const std::string& provider, json config = json::object(),
                                 std::vector<std::string> capabilities = {"email"}, std::int64_t interval = 10) {
    ConnectorInstance i;
    i.instance_id = new_store_id();
    i.provider = provider;
    i.display_name = provider;
    i.capabilities = std::move(capabilities);
    i.sync_interval_min = interval;
    i.config = std::move(config);
    return store_->upsert_instance(i);
  }

  // Timestamps run from 1 to n, so the expected cursor follows from the count: three items end at
  // ts 3, which the engine reports as "3.0". Source ids carry the capability, as in "email1", and
  // stay distinct within one list.
  static json fake_items(int n, const std::string& cap = "email") {
    json items = json::array();
    for (int k = 1; k <= n; ++k)
      items.push_back({{"capability", cap},
                       {"source_id", cap + std::to_string(k)},
                       {"ts", k},
                       {"subject", "Quarterly secret " + std::to_string(k)}});
    return items;
  }

  static bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  // Whether the instance is first due at exactly `at` (not a second before).
  ::testing::AssertionResult due_exactly_at(SyncEngine& e, const std::string& id, double at) {
    // Both probes pass an explicit time, so `now_` needn't move. With `now_` at 1,000,000 and a
    // delay of 60, the instance must be absent at 1,000,059 and present at 1,000,060; a shorter or
    // longer delay by a second or more fails one of the two.
    if (contains(e.due_instances(at - 1), id)) return ::testing::AssertionFailure() << "due before " << at;
    if (!contains(e.due_instances(at), id)) return ::testing::AssertionFailure() << "not due at " << at;
    return ::testing::AssertionSuccess();
  }

  // Members are destroyed in reverse order, so the fixture lets go of the store before the
  // directory that holds its file.
  TempDir dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<ConnectorRegistry> registry_;
  // In seconds. Tests move it by hand; nothing advances it between two calls.
  double now_ = 1'000'000.0;
};

// Covers the plain path from an instance without any schedule through one tick to the stored
// cursor, state and next due time.
TEST_F(SyncEngineTest, FirstRunStoresItemsStateAndNextRunAfterTheInterval) {
  auto inst = add_instance("fake", json{{"items", fake_items(3)}});
  auto e = engine();
  EXPECT_EQ(e->due_instances(), std::vector<std::string>{inst.instance_id});  // no entry yet: due at once

  auto reports = e->tick();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].ok());
  ASSERT_EQ(reports[0].capabilities.size(), 1u);
  EXPECT_EQ(reports[0].capabilities[0].added, 3);
  EXPECT_EQ(reports[0].capabilities[0].cursor, "3.0");

  auto state = store_->get_sync_state(inst.instance_id, "email");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->cursor, "3.0");
  EXPECT_EQ(state->status, "ok");
  EXPECT_EQ(state->last_sync_at, now_);
  EXPECT_FALSE(state->last_error);
  EXPECT_EQ(store_->list_items().size(), 3u);
  // 10 minutes of interval times 60 gives the 600 seconds.
  EXPECT_TRUE(due_exactly_at(*e, inst.instance_id, now_ + 600));

  // A second run finds nothing new and keeps the cursor.
  auto again = e->run_instance(inst.instance_id, now_ + 600);
  // The fake source still holds the same three items, so zero added shows that the stored cursor
  // was handed to it or that known items aren't counted again.
  EXPECT_EQ(again.capabilities.at(0).added, 0);
  EXPECT_EQ(store_->get_sync_state(inst.instance_id, "email")->cursor, "3.0");
}

// The delay after the n-th failure in a row is 60 * 2^(n-1) seconds, cut at 1800: the sixth would
// be 1920 and becomes 1800, and the seventh stays there.
TEST_F(SyncEngineTest, BackoffDoublesToTheCeilingAndASuccessResetsIt) {
  auto inst = add_instance("fake", json{{"items", fake_items(1)}, {"sync_fail", true}});
  auto e = engine();
  const std::vector<double> delays = {60, 120, 240, 480, 960, 1800, 1800};
  for (double d : delays) {
    auto r = e->run_instance(inst.instance_id, now_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.capabilities.at(0).error, "fake sync failure");
    EXPECT_TRUE(due_exactly_at(*e, inst.instance_id, now_ + d)) << "delay " << d;
    // The clock moves to the moment the instance is due again, so each failure starts from the end
    // of the previous delay.
    now_ += d;
  }
  auto state = store_->get_sync_state(inst.instance_id, "email");
  EXPECT_EQ(state->status, "error");
  // The store keeps the error with its type name in front, while the report above holds the bare
  // message.
  EXPECT_EQ(state->last_error, "ConnectorError: fake sync failure");
  // No run has succeeded yet, so there is no sync time to keep.
  EXPECT_FALSE(state->last_sync_at);

  // The same engine goes on with the changed config, so its failure count is still in place when
  // the run succeeds.
  inst.config["sync_fail"] = false;
  store_->upsert_instance(inst);
  EXPECT_TRUE(e->run_instance(inst.instance_id, now_).ok());
  EXPECT_TRUE(due_exactly_at(*e, inst.instance_id, now_ + 600));

  // One more failure tells a real reset from a mere pause in the count: without the reset the
  // delay would be 1800 again, not 60.
  inst.config["sync_fail"] = true;
  store_->upsert_instance(inst);
  e->run_instance(inst.instance_id, now_);
  EXPECT_TRUE(due_exactly_at(*e, inst.instance_id, now_ + 60));
}

// Lack of permission is kept apart from failure: the state becomes "needs_auth", and the next try
// comes after the normal interval.
TEST_F(SyncEngineTest, CapabilitiesThatNeedPermissionKeepTheIntervalAndDropTheCursor) {
  auto script = std::make_shared<Script>();
  // This would give the cursor "c1" if its result were used; the empty cursors checked below show
  // that it isn't.
  script->sync_fn = [](Capability, const std::optional<std::string>&) { return SyncResult{{}, "c1", true}; };
  // The two capabilities cover both ways to be unavailable: calendar's probe throws, email's
  // returns false with a reason. Both must end in the same status, differing only in the text
  // kept.
  script->available_fn = [](Capability c) -> std::pair<bool, std::string> {
    if (c == Capability::CALENDAR) throw ConnectorError("permission probe crashed");
    return {false, "Mail access is off"};
  };
  registry_->register_type(testing::scripted_type(script));
  auto inst = add_instance("scripted", json::object(), {"email", "calendar"}, 5);
  // An earlier cursor and sync time are planted for email, so that the checks below prove they're
  // cleared and not just never set.
  store_->set_sync_state(
      {.instance_id = inst.instance_id, .capability = "email", .cursor = "old", .last_sync_at = 5.0});
  auto e = engine();

  auto r = e->run_instance(inst.instance_id);
  // The instance counts as run although no capability could sync; `ok()` is what turns false.
  EXPECT_TRUE(r.ran);
  EXPECT_FALSE(r.ok());
  ASSERT_EQ(r.capabilities.size(), 2u);
  struct Expect {
    std::string capability, detail;
  };
  const std::vector<Expect> expected = {{"email", "Mail access is off"},
                                        {"calendar", "ConnectorError: permission probe crashed"}};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const auto& c = r.capabilities[k];
    EXPECT_EQ(c.capability, expected[k].capability);
    EXPECT_TRUE(c.needs_auth);
    EXPECT_EQ(c.error, expected[k].detail);
    auto state = store_->get_sync_state(inst.instance_id, expected[k].capability);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, "needs_auth");
    EXPECT_EQ(state->last_error, expected[k].detail);
    EXPECT_FALSE(state->cursor);
    EXPECT_FALSE(state->last_sync_at);
  }
  // 5 minutes times 60 gives 300 seconds; a back-off would have made it due after 60.
  EXPECT_TRUE(due_exactly_at(*e, inst.instance_id, now_ + 300));  // no back-off
}

// The source never says it's done, so the page limit alone ends the run.
TEST_F(SyncEngineTest, PagingStopsAfterFiftyPagesAndNullCursorsKeepTheLastOne) {
  auto script = std::make_shared<Script>();
  int calls = 0;
  std::vector<std::optional<std::string>> seen;
  // The cursor passed to each call is recorded, so the test can see what the engine asks for as
  // well as what it stores in the end.
  script->sync_fn = [&](Capability, const std::optional<std::string>& since) {
    ++calls;
    seen.push_back(since);
    SyncResult r;
    r.items.push_back(testing::source_item("s" + std::to_string(calls), calls, "Page " + std::to_string(calls)));
    // Every third page has no cursor of its own.
    if (calls % 3 != 0) r.cursor = "p" + std::to_string(calls);
    r.done = false;
    return r;
  };
  registry_->register_type(testing::scripted_type(script));
  auto inst = add_instance("scripted");
  auto e = engine();
  auto r = e->run_instance(inst.instance_id);
  EXPECT_EQ(calls, MAX_PAGES);
  // Reaching the limit is no error: the state stays "ok" and keeps the last cursor, from which a
  // later run can carry on.
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.capabilities.at(0).added, 50);
  // 50 % 3 is 2, so the last page does bring its own cursor.
  EXPECT_EQ(r.capabilities.at(0).cursor, "p50");
  EXPECT_EQ(seen.at(0), std::nullopt);
  EXPECT_EQ(seen.at(3), "p2");  // page 3 gave none: page 4 starts after page 2
  auto state = store_->get_sync_state(inst.instance_id, "email");
  EXPECT_EQ(state->status, "ok");
  EXPECT_EQ(state->cursor, "p50");

  // Items come back with the instance's identity whatever the connector wrote.
  auto items = store_->list_items();
  ASSERT_EQ(items.size(), 50u);
  for (const auto& item : items) {
    EXPECT_EQ(item.instance_id, inst.instance_id);
    EXPECT_EQ(item.provider, "scripted");
    EXPECT_EQ(item.capability, "email");
  }
}

// The second run gets s1 with cursor "c1", then s2 without a cursor, then an error. The cursor in
// force after page two is therefore still "c1", and that is what has to be stored.
TEST_F(SyncEngineTest, AFailureOnPageThreeKeepsPageTwosCursorAndThePreviousSyncTime) {
  auto script = std::make_shared<Script>();
  int page = 0;
  bool first_run = true;
  script->sync_fn = [&](Capability, const std::optional<std::string>&) {
    SyncResult r;
    // The first run goes through the same script and leaves cursor "c0" and a sync time behind,
    // against which the failed run can be compared.
    if (first_run) return SyncResult{{testing::source_item("s0", 1, "Zero")}, "c0", true};
    ++page;
    if (page == 3) throw ConnectorError("page 3 failed");
    r.items.push_back(testing::source_item("s" + std::to_string(page), page + 1, "Page"));
    r.cursor = page == 1 ? std::optional<std::string>("c1") : std::nullopt;
    r.done = false;
    return r;
  };
  registry_->register_type(testing::scripted_type(script));
  auto inst = add_instance("scripted");
  // One inner list per enricher call, so the check at the end covers how items are grouped as well
  // as which ones arrive.
  std::vector<std::vector<std::string>> handed;
  auto e = engine([&](const std::vector<Item>& items) {
    std::vector<std::string> ids;
    for (const auto& i : items) ids.push_back(i.source_id);
    handed.push_back(ids);
  });
  double first_at = now_;
  ASSERT_TRUE(e->run_instance(inst.instance_id).ok());
  first_run = false;
  // Without this step both runs would share one time, and the check of `last_sync_at` couldn't
  // tell a kept value from a new one.
  now_ += 600;

  auto r = e->run_instance(inst.instance_id);
  ASSERT_EQ(r.capabilities.size(), 1u);
  const auto& c = r.capabilities[0];
  EXPECT_FALSE(c.ok);
  EXPECT_FALSE(c.needs_auth);
  EXPECT_EQ(c.error, "page 3 failed");
  // Items of the two good pages count even though the capability failed.
  EXPECT_EQ(c.added, 2);
  EXPECT_EQ(c.cursor, "c1");
  auto state = store_->get_sync_state(inst.instance_id, "email");
  EXPECT_EQ(state->status, "error");
  EXPECT_EQ(state->cursor, "c1");
  EXPECT_EQ(state->last_sync_at, first_at);
  EXPECT_EQ(state->last_error, "ConnectorError: page 3 failed");
  // s0 from the first run, s1 and s2 from the second.
  EXPECT_EQ(store_->list_items().size(), 3u);
  // The items stored before the failure are enriched too: the cursor has moved past them.
  EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{"s0"}, {"s1", "s2"}}));
  // The first run succeeded, so this is failure number one and the shortest delay applies.
  EXPECT_TRUE(due_exactly_at(*e, inst.instance_id, now_ + 60));
}

// The first engine is gone by the end of the inner block, so the second can learn of the pause
// only from the store.
TEST_F(SyncEngineTest, PausingSurvivesANewEngineAndResumeMakesItDueAgain) {
  auto inst = add_instance("fake", json{{"items", fake_items(2)}}, {"email", "calendar"});
  auto other = add_instance("fake", json{{"items", fake_items(1)}});
  {
    auto e = engine();
    e->run_instance(inst.instance_id);
    e->pause(inst.instance_id);
    EXPECT_TRUE(e->is_paused(inst.instance_id));
    // A paused instance is turned away with a reason, even when it's asked for by id and not
    // through a tick.
    EXPECT_EQ(e->run_instance(inst.instance_id).reason, "paused");
    EXPECT_FALSE(e->run_instance(inst.instance_id).ran);
  }
  // The fake items are all email, yet calendar has a state row too, and the pause must mark every
  // one of the instance's capabilities.
  for (const char* cap : {"email", "calendar"})
    EXPECT_EQ(store_->get_sync_state(inst.instance_id, cap)->status, "paused");
  EXPECT_EQ(store_->get_sync_state(inst.instance_id, "email")->cursor, "2.0");  // kept through the pause

  auto e = engine();
  EXPECT_TRUE(e->is_paused(inst.instance_id));
  EXPECT_FALSE(e->is_paused(other.instance_id));
  // A million seconds ahead is far past any interval or back-off here, so the instance can be
  // missing only because of its pause.
  EXPECT_EQ(e->due_instances(now_ + 1e6), std::vector<std::string>{other.instance_id});

  e->resume(inst.instance_id);
  EXPECT_FALSE(e->is_paused(inst.instance_id));
  EXPECT_TRUE(contains(e->due_instances(), inst.instance_id));
  for (const char* cap : {"email", "calendar"}) EXPECT_EQ(store_->get_sync_state(inst.instance_id, cap)->status, "ok");
  EXPECT_TRUE(e->run_instance(inst.instance_id).ok());
}

// The pause comes from inside the connector call, so the engine can't hold a lock that `pause`
// needs while it waits for a connector: the test would hang.
TEST_F(SyncEngineTest, APauseDuringARunIsWhatTheStoreKeeps) {
  auto script = std::make_shared<Script>();
  // Filled in after the script is written, since the engine and the id don't exist yet; the lambda
  // captures both by reference and is first called by `run_instance`.
  SyncEngine* running = nullptr;
  std::string id;
  script->sync_fn = [&](Capability, const std::optional<std::string>&) {
    running->pause(id);
    return SyncResult{{testing::source_item("s1", 1, "One")}, "c1", true};
  };
  registry_->register_type(testing::scripted_type(script));
  id = add_instance("scripted").instance_id;
  auto e = engine();
  running = e.get();
  EXPECT_TRUE(e->run_instance(id).ok());  // the run goes on
  auto state = store_->get_sync_state(id, "email");
  // The write at the end of the run must keep the new cursor without putting "ok" over the pause.
  // Losing either half would undo the pause or fetch the same page again.
  EXPECT_EQ(state->status, "paused");
  EXPECT_EQ(state->cursor, "c1");
  EXPECT_TRUE(engine()->is_paused(id));
}

// Four instances, each unusual in its own way, go through one tick; the checks by index rely on
// reports coming in the order the instances were added.
TEST_F(SyncEngineTest, InstancesThatCannotRun) {
  auto stale = add_instance("retired_provider");
  // An empty capability list stands for everything the provider offers, which for the fake one is
  // email, calendar and messages.
  auto all_caps = add_instance("fake", json{{"items", fake_items(1, "messages")}}, {});
  auto bogus = add_instance("fake", json{{"items", fake_items(1)}}, {"bogus", "email"});
  // The item has only a ts, so the connector itself fails while reading it.
  auto broken = add_instance("fake", json{{"items", json::array({json{{"ts", 1}}})}});
  auto e = engine();
  EXPECT_EQ(e->run_instance("no-such-id").reason, "unknown_instance");

  auto reports = e->tick();
  // One bad instance doesn't end the tick: each of the four gets its report.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].reason, "unknown_provider");
  EXPECT_FALSE(reports[0].ran);

  std::vector<std::string> caps;
  for (const auto& c : reports[1].capabilities) caps.push_back(c.capability);
  EXPECT_EQ(caps, (std::vector<std::string>{"email", "calendar", "messages"}));
  EXPECT_TRUE(reports[1].ok());

  ASSERT_EQ(reports[2].capabilities.size(), 2u);
  // An unknown capability name is reported but gets no state row, and the email capability listed
  // after it still syncs.
  EXPECT_EQ(reports[2].capabilities[0].error, "unknown capability: bogus");
  EXPECT_TRUE(reports[2].capabilities[1].ok);
  EXPECT_EQ(store_->get_sync_state(bogus.instance_id, "email")->cursor, "1.0");
  EXPECT_FALSE(store_->get_sync_state(bogus.instance_id, "bogus"));

  EXPECT_TRUE(reports[3].ran);
  EXPECT_FALSE(reports[3].ok());
  EXPECT_EQ(reports[3].capabilities.at(0).error, "fake item needs 'capability', 'source_id' and 'ts'");
  EXPECT_EQ(store_->get_sync_state(broken.instance_id, "email")->last_error,
            "ConnectorError: fake item needs 'capability', 'source_id' and 'ts'");

  // The stale instance keeps no schedule: it is tried at every tick; the others wait.
  EXPECT_EQ(e->due_instances(now_ + 1), std::vector<std::string>{stale.instance_id});
  // Only email has a state row here, so pausing must cope with a capability list that also names
  // "bogus".
  e->pause(bogus.instance_id);
  EXPECT_EQ(store_->get_sync_state(bogus.instance_id, "email")->status, "paused");
  e->resume(bogus.instance_id);
  // The new engine finds all four due at `now_`, although three of them have just had to wait in
  // the old one: the schedule lives in the engine, not in the store.
  EXPECT_TRUE(engine()->due_instances(now_).size() == 4u);
  (void)all_caps;
}

// Enrichment comes after the items are stored, so its failure alters neither the report, nor the
// state, nor the next due time.
TEST_F(SyncEngineTest, AnEnricherThatThrowsChangesNothing) {
  auto inst = add_instance("fake", json{{"items", fake_items(2)}});
  int calls = 0;
  auto e = engine([&](const std::vector<Item>& items) {
    ++calls;
    // Both items of the run arrive in a single call.
    EXPECT_EQ(items.size(), 2u);
    EXPECT_FALSE(items[0].item_id.empty());  // the stored records, with their ids
    throw std::runtime_error("enrichment down");
  });
  auto r = e->run_instance(inst.instance_id);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.capabilities.at(0).added, 2);
  EXPECT_EQ(store_->get_sync_state(inst.instance_id, "email")->status, "ok");
  EXPECT_TRUE(due_exactly_at(*e, inst.instance_id, now_ + 600));
}

// Lines the engine leaves on its log, collected from any thread; the sink keeps them alive, so a
// tick still running after the test cannot write into freed memory.
struct LogLines {
  // Guards `lines`; readers hold it too while they walk through them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::tuple<std::string, std::string, json>> lines;  // (level, event, fields)
};

// The returned function holds its own reference to the log, so the lines live as long as any
// engine or tick that still has the sink.
ConnectorLog sink_into(const std::shared_ptr<LogLines>& log) {
  return [log](const std::string& level, const std::string& event, const json& fields) {
    {
      std::lock_guard lock(log->mutex);
      log->lines.emplace_back(level, event, fields);
    }
    // Notifying after the lock is released lets the woken thread take the mutex straight away.
    log->changed.notify_all();
  };
}

// Failures that leave no state behind (the state write itself failed, the enricher threw) are
// logged with the instance and capability; the report says what happened all the same.
TEST_F(SyncEngineTest, FailuresThatLeaveNoStateAreLogged) {
  auto script = std::make_shared<Script>();
  script->sync_fn = [](Capability, const std::optional<std::string>&) {
    return SyncResult{{testing::source_item("s1", 1, "Logged run")}, "c1", true};
  };
  script->available_fn = [](Capability c) -> std::pair<bool, std::string> {
    if (c == Capability::CALENDAR) return {false, "Calendar access is off"};
    return {true, ""};
  };
  registry_->register_type(testing::scripted_type(script));
  // A copy of the scripted type under another provider name, whose `build` throws: the run fails
  // before there is any connector to call.
  ConnectorType broken = testing::scripted_type(script);
  broken.info.provider = "broken";
  broken.build = [](const ConnectorInstance&) -> std::unique_ptr<Connector> {
    throw ConnectorError("no such account");
  };
  registry_->register_type(broken);
  auto inst = add_instance("scripted", json::object(), {"email", "calendar"});
  auto unbuilt = add_instance("broken", json::object(), {"email"});
  {
    // The triggers become part of the database file, so they also act on the store's own
    // connection after this one is closed.
    RawSql raw(dir_ / "store.db");
    // Both kinds of write are refused, so it makes no difference whether the engine's state write
    // inserts a row or updates one.
    for (const char* when : {"INSERT", "UPDATE"})
      raw.run(std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
              " ON sync_state BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }
  auto log = std::make_shared<LogLines>();
  SyncEngine e(
      SyncEngineOptions{.store = store_,
                        .registry = registry_,
                        .clock = [this] { return now_; },
                        .jitter = [](double) { return 0.0; },
                        .enricher = [](const std::vector<Item>&) { throw std::runtime_error("enrichment down"); },
                        .log = sink_into(log)});

  auto r = e.run_instance(inst.instance_id);
  ASSERT_EQ(r.capabilities.size(), 2u);
  // The connector call itself went well; the refused state write alone turns the capability into a
  // failure, with SQLite's message as its error.
  EXPECT_FALSE(r.capabilities[0].ok);
  EXPECT_NE(r.capabilities[0].error.value_or("").find("refused by the test"), std::string::npos);
  EXPECT_TRUE(r.capabilities[1].needs_auth);
  // The item was stored before the state write failed, and it stays.
  EXPECT_EQ(store_->list_items().size(), 1u);
  auto u = e.run_instance(unbuilt.instance_id);
  ASSERT_EQ(u.capabilities.size(), 1u);
  EXPECT_EQ(u.capabilities[0].error, "no such account");

  struct Expected {
    std::string event, instance_id, capability, error_part;
  };
  // The order shows the sequence within a run: for email the state write and then the enricher,
  // and only then calendar. Calendar has no enrich line because it brought no items.
  const std::vector<Expected> expected = {
      {"sync_state_write_failed", inst.instance_id, "email", "refused by the test"},
      {"sync_enrich_failed", inst.instance_id, "email", "enrichment down"},
      {"sync_state_write_failed", inst.instance_id, "calendar", "refused by the test"},
      {"sync_state_write_failed", unbuilt.instance_id, "email", "refused by the test"},
  };
  std::lock_guard lock(log->mutex);
  // An exact count, so an extra or repeated log line fails the test as well.
  ASSERT_EQ(log->lines.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& [level, event, fields] = log->lines[k];
    EXPECT_EQ(level, "warn");
    EXPECT_EQ(event, expected[k].event);
    EXPECT_EQ(fields.value("instance_id", ""), expected[k].instance_id);
    EXPECT_EQ(fields.value("capability", ""), expected[k].capability);
    // Only a part of the text is compared, since the message may carry more words around it.
    EXPECT_NE(fields.value("error", "").find(expected[k].error_part), std::string::npos) << fields.dump();
  }
}

// A tick that cannot even list the instances is logged; the loop goes on to the next one.
TEST_F(SyncEngineTest, TheLoopLogsATickItCouldNotRun) {
  auto log = std::make_shared<LogLines>();
  SyncEngine e(SyncEngineOptions{.store = store_,
                                 .registry = registry_,
                                 .clock = [this] { return now_; },
                                 .jitter = [](double) { return 0.0; },
                                 .tick_seconds = 0.01,
                                 .log = sink_into(log)});
  // Closed before the loop starts, so that even the first tick finds no usable store.
  store_->close();
  e.start();
  {
    std::unique_lock lock(log->mutex);
    // A bound for a broken engine only: the ticks come every 10 ms.
    ASSERT_TRUE(log->changed.wait_for(lock, std::chrono::seconds(60), [&] { return log->lines.size() >= 2; }));
    for (const auto& [level, event, fields] : log->lines) {
      EXPECT_EQ(level, "warn");
      EXPECT_EQ(event, "sync_tick_failed");
      EXPECT_NE(fields.value("error", ""), "");
    }
  }
  // Called after the block has released the log's mutex, so a tick that is just logging isn't held
  // up by this thread.
  e.stop();
}

TEST_F(SyncEngineTest, NoSubjectReachesTheFileOrItsLogInPlainBytes) {
  // Canned items of the fake provider live in its (plain) instance configuration: a scripted
  // source keeps the subjects out of it.
  auto script = std::make_shared<Script>();
  script->sync_fn = [](Capability, const std::optional<std::string>&) {
    SyncResult r{{}, "5", true};
    for (int k = 1; k <= 5; ++k)
      r.items.push_back(testing::source_item("s" + std::to_string(k), k, "Quarterly secret " + std::to_string(k)));
    return r;
  };
  registry_->register_type(testing::scripted_type(script));
  auto inst = add_instance("scripted");
  ASSERT_TRUE(engine()->run_instance(inst.instance_id).ok());
  // Recent writes may still sit in the write-ahead log, so that file must exist and be searched
  // too; the main file alone could lack the text simply because nothing had been moved there yet.
  ASSERT_TRUE(fs::exists(dir_ / "store.db-wal"));
  for (const char* name : {"store.db", "store.db-wal"}) {
    std::string bytes = testing::read_text(dir_ / name);
    EXPECT_EQ(bytes.find("Quarterly secret"), std::string::npos) << name;
    EXPECT_EQ(bytes.find("Body of"), std::string::npos) << name;
  }
  // Reading through the store gives the subject back, which shows that the bytes are missing from
  // the files because of encryption and not because nothing was saved.
  EXPECT_EQ(store_->list_items().at(0).subject, "Quarterly secret 1");
}

// The third connector call blocks on a gate, which gives the test a tick that is surely in
// progress while it stops and destroys the engine.
TEST_F(SyncEngineTest, TheLoopTicksWithoutOverlapAndStopDoesNotWaitForABlockedTick) {
  auto script = std::make_shared<Script>();
  Gate entered, release;
  // Atomic because the loop's ticks change them on other threads while this one reads them.
  std::atomic<int> inside{0}, most{0}, calls{0};
  script->sync_fn = [&](Capability, const std::optional<std::string>&) {
    // `inside` counts calls in progress and `most` keeps the highest count seen, so two
    // overlapping ticks would leave 2 there.
    int now_inside = ++inside;
    most = std::max(most.load(), now_inside);
    if (++calls == 3) {
      entered.open();
      release.wait();
    }
    --inside;
    return SyncResult{{testing::source_item("s" + std::to_string(calls.load()), calls.load(), "Loop")}, "c", true};
  };
  registry_->register_type(testing::scripted_type(script));
  add_instance("scripted");
  std::atomic<int> enriched{0};
  // Shared with the clock lambda, so a reading by a late tick doesn't depend on this local
  // variable.
  auto clock = std::make_shared<std::atomic<double>>(0.0);
  auto e = std::make_unique<SyncEngine>(
      SyncEngineOptions{.store = store_,
                        .registry = registry_,
                        // Each tick reads the clock once; an hour per reading makes the instance due at every tick.
                        .clock = [clock] { return clock->fetch_add(3600.0); },
                        .jitter = [](double) { return 0.0; },
                        .tick_seconds = 0.01,
                        .enricher = [&](const std::vector<Item>&) { ++enriched; }});
  e->start();
  e->start();  // a second start while running does nothing
  entered.wait();
  EXPECT_EQ(calls.load(), 3);

  // The gate is still shut here: a `stop` that joined the blocked tick would never return.
  auto before = std::chrono::steady_clock::now();
  e->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_FALSE(e->running());
  e.reset();  // what the blocked tick uses stays alive without the engine
  release.open();
  // The third enrichment shows that the tick finished its work after the engine was gone. Waiting
  // for it also matters for the test itself, as the script and the enricher refer to local
  // variables that must outlive their last use.
  ASSERT_TRUE(testing::wait_until([&] { return enriched.load() == 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(calls.load(), 3);  // no tick after the stop
}

// A run whose connector call is still out when its instance goes: through `remove_instance` the
// removal waits for it; behind the engine's back (removed and added again in the store) the run's
// writes are refused. Either way nothing of the run reaches the store or the enricher.
TEST_F(SyncEngineTest, ARunOfARemovedInstanceStoresNothing) {
  for (bool through_engine : {true, false}) {
    SCOPED_TRACE(through_engine ? "remove_instance" : "replaced in the store");
    auto script = std::make_shared<Script>();
    Gate entered, release;
    std::atomic<int> calls{0};
    script->sync_fn = [&](Capability, const std::optional<std::string>&) {
      // Runs probing for the removal fail at once.
      if (++calls > 1) throw ConnectorError("probe");
      entered.open();
      release.wait();
      return SyncResult{{testing::source_item("s1", 1, "Late")}, "cursor-1", true};
    };
    // The second pass registers the same provider name again, so its connector uses the gates and
    // counters of that pass.
    registry_->register_type(testing::scripted_type(script));
    ConnectorInstance inst = add_instance("scripted");
    const std::string id = inst.instance_id;
    std::atomic<int> enriched{0};
    auto e = engine([&](const std::vector<Item>& items) { enriched += static_cast<int>(items.size()); });
    // Written by the run's thread and read only after `join`, so it needs no lock.
    InstanceReport report;
    std::thread run([&] { report = e->run_instance(id); });
    entered.wait();
    EXPECT_EQ(e->running_runs(id), 1);
    std::thread remover;
    std::atomic<bool> removed{false};
    if (through_engine) {
      remover = std::thread([&] {
        // The deletion is passed in as a callback, so the engine decides when it happens: after
        // the run that is still out has ended.
        e->remove_instance(id, [&] { store_->delete_instance(id); });
        removed = true;
      });
      // Once the removal waits, no new run starts.
      ASSERT_TRUE(testing::wait_until([&] { return e->run_instance(id).reason == "unknown_instance"; },
                                      std::chrono::seconds(30)));
      // The gate is still shut, so the removal has to be waiting at this point.
      EXPECT_FALSE(removed.load());
    } else {
      store_->delete_instance(id);
      // A creation time of its own, whatever the clock's resolution.
      inst.created_at = 0;
      store_->upsert_instance(inst);
      // The new row has the same id as the old one, so the id can't show that the instance was
      // replaced. Adding 1 makes the creation times differ even if both were taken within the same
      // clock tick.
      RawSql(dir_ / "store.db").run("UPDATE connector_instances SET created_at = created_at + 1");
    }
    release.open();
    run.join();
    // Only the first pass starts this thread, and joining one that was never started would throw.
    if (remover.joinable()) remover.join();
    // The connector was called and returned an item, yet the report says the run didn't take
    // place, with the same reason as for an id that never existed.
    EXPECT_FALSE(report.ran);
    EXPECT_EQ(report.reason, "unknown_instance");
    EXPECT_TRUE(store_->list_items(ItemQuery{.instance_id = id}).empty());
    EXPECT_FALSE(store_->get_sync_state(id, "email"));
    EXPECT_EQ(enriched.load(), 0);
    // The count must fall back to 0 for a refused run as well; `remove_instance` waits for runs to
    // end, so one left over could hold up a later removal.
    EXPECT_EQ(e->running_runs(id), 0);
  }
}

TEST(ErrorNames, OursByNameAnythingElseGeneric) {
  struct Case {
    std::exception_ptr error;
    std::string text;
  };
  // `make_exception_ptr` lets different exception types share one list while each keeps its own
  // type. The last two are standard library types, which get the prefix "Error" in place of their
  // name.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(ConnectorError("down")), "ConnectorError: down"},
      {std::make_exception_ptr(UnknownProviderError("x")),
       "UnknownProviderError: no connector registered for provider 'x'"},
      {std::make_exception_ptr(UnknownCapabilityError("bogus")), "UnknownCapabilityError: unknown capability: bogus"},
      {std::make_exception_ptr(StoreDecryptError("bad token")), "StoreDecryptError: bad token"},
      {std::make_exception_ptr(StoreError("locked")), "StoreError: locked"},
      {std::make_exception_ptr(ContextLengthError("long")), "ContextLengthError: long"},
      {std::make_exception_ptr(ModelUnavailableError("gone")), "ModelUnavailableError: gone"},
      {std::make_exception_ptr(ProviderError("502")), "ProviderError: 502"},
      {std::make_exception_ptr(std::runtime_error("plain")), "Error: plain"},
      {std::make_exception_ptr(std::out_of_range("idx")), "Error: idx"},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      // The reference to the base class keeps the thrown object's real type, from which
      // `error_text` can tell the name; a catch by value would cut it down to `std::exception`.
      EXPECT_EQ(error_text(e), c.text);
    }
  }
}

}  // namespace
}  // namespace brelvo
