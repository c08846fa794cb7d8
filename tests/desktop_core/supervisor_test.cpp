// Backend supervision against the fake backend: the runtime-info reader, the start-up waiter, the
// watcher's restarts and budget (on an injected clock), give-up, shutdown, and the reclaim of a
// backend left by an earlier run.
#include "lib/supervisor.h"
#include "desktop_test_util.h"
#include "shell_diagnostics/app_paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

namespace brelvo::shell {
namespace {

using namespace std::chrono_literals;
using testing::LogCursor;
using testing::read_jsonl;
using testing::TempDir;
using testing::wait_gone;
using testing::wait_until;
using testing::write_text;

// A function rather than a constant because logs_dir() is asked anew at each call. Both fixtures
// pass the result to the LogCursor through which they read logged events.
fs::path shell_log() {
  return logs_dir() / "desktop-shell.jsonl";
}

// The table fixes how strict the reader is. Surrounding whitespace, an unknown key and an absent
// or null pid are accepted. A repeated key at any depth, trailing text, a byte that is not UTF-8,
// a missing host, and a port or pid of the wrong type or range give nullopt. For example, port
// 70000 exceeds 65535, and pid 4294967296 is one more than 32 bits hold.
TEST(RuntimeInfo, StrictParsingTable) {
  struct Case {
    std::string text;
    std::optional<BackendInfo> expected;
  };
  // Aggregate order is host, port, token, pid. The rows that carry pid 77 must parse to this
  // value, including the one with an extra key, which is dropped.
  BackendInfo full{"127.0.0.1", 8080, "tok", 77u};
  BackendInfo no_pid{"127.0.0.1", 8080, "tok", std::nullopt};
  std::vector<Case> cases = {
      {R"({"host": "127.0.0.1", "port": 8080, "token": "tok", "pid": 77})", full},
      {" \n{\"host\":\"127.0.0.1\",\"port\":8080,\"token\":\"tok\",\"pid\":77}\n\t", full},
      {R"({"host":"127.0.0.1","port":8080,"token":"tok"})", no_pid},
      {R"({"host":"127.0.0.1","port":8080,"token":"tok","pid":null})", no_pid},
      {R"({"host":"127.0.0.1","port":8080,"token":"tok","pid":77,"extra":{"a":[1]}})", full},
      {R"({"host":"127.0.0.1","port":70000,"token":"tok"})", std::nullopt},
      {R"({"host":"127.0.0.1","port":8080,"token":"tok"}x)", std::nullopt},
      {R"({"host":"127.0.0.1","port":8080,"token":"tok","token":"other"})", std::nullopt},
      {R"({"host":"127.0.0.1","port":8080,"token":"tok","extra":{"a":1,"a":2}})", std::nullopt},
      {R"({"host":"127.0.0.1","port":8080,"token":"tok)", std::nullopt},
      {"{\"host\":\"127.0.0.1\",\"port\":8080,\"token\":\"t\xff\"}", std::nullopt},
      {R"({"port":8080,"token":"tok"})", std::nullopt},
      {R"({"host":"127.0.0.1","port":"8080","token":"tok"})", std::nullopt},
      {R"({"host":"127.0.0.1","port":8080.0,"token":"tok"})", std::nullopt},
      {R"({"host":"127.0.0.1","port":-1,"token":"tok"})", std::nullopt},
      {R"({"host":"127.0.0.1","port":8080,"token":"tok","pid":-5})", std::nullopt},
      {R"({"host":"127.0.0.1","port":8080,"token":"tok","pid":4294967296})", std::nullopt},
      {R"([{"host":"127.0.0.1","port":8080,"token":"tok"}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_backend_info(c.text), c.expected) << c.text;
  EXPECT_EQ(full.to_json().dump(), R"({"host":"127.0.0.1","port":8080,"token":"tok","pid":77})");
  // An absent pid is left out of the output, not written as null, so the text parses back to an
  // equal value.
  EXPECT_EQ(no_pid.to_json().dump(), R"({"host":"127.0.0.1","port":8080,"token":"tok"})");
}

TEST(RuntimeInfo, ReaderRetriesUntilTheFileIsWhole) {
  TempDir tmp;
  fs::path rt = tmp / "backend-runtime.json";
  // The closing brace is missing, so a single read yields nothing and the reader has to try again.
  write_text(rt, R"({"host":"127.0.0.1","port":1,"token":"t")");  // half-written
  std::thread writer([&] {
    // Time is the subject: the file becomes whole while the reader retries (a slower reader may
    // find it whole at once, which it must also take).
    std::this_thread::sleep_for(400ms);
    write_text(rt, R"({"host":"127.0.0.1","port":1,"token":"t","pid":2})");
  });
  // The 20 s limit is far above the writer's 400 ms delay, so a slow machine does not turn this
  // into a timeout. Retries come every 20 ms.
  auto info = read_backend_info(rt, 20s, 20ms);
  // Joined before the assertion, because ASSERT_TRUE returns on failure and destroying a joinable
  // std::thread ends the process.
  writer.join();
  ASSERT_TRUE(info);
  // Only the second text has a pid, so 2 proves that the answer came from the whole file.
  EXPECT_EQ(info->pid, 2u);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_backend_info(tmp / "never.json", 500ms, 20ms));
  // For a file that never appears the reader must use up its whole limit, not give up at the first
  // miss.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(RuntimeInfo, FileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir tmp;
  fs::path rt = tmp / "backend-runtime.json";
  write_text(rt, R"({"host":"127.0.0.1","port":1,"token":"t"})");
  // The same file is accepted while root owns it, so the refusal after chown can only come from
  // the change of owner.
  ASSERT_TRUE(read_backend_info_once(rt));
  ASSERT_EQ(::chown(rt.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(read_backend_info_once(rt));
}

TEST(RestartBudget, RollingWindowTable) {
  // The expected values below rest on the default options, under which three restarts fit in 3600
  // s.
  SupervisorOptions o;
  SteadyInstant t0{};
  // The cast is needed because a count of seconds held in a double does not convert implicitly to
  // the integer ticks of steady_clock.
  auto at = [&](double secs) {
    return t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
  };
  struct Case {
    std::vector<double> record;
    double now;
    bool admitted;
    // Size of the record after the call, which drops expired entries and adds the new restart only
    // if admitted. With {0, 1, 2} at 3600 s, entry 0 expires, 1 and 2 stay and 3600 is added,
    // giving 3. At 7200 s all three expire and one is added, giving 1. A refusal at 3 s adds
    // nothing and leaves 3.
    size_t kept;
  };
  std::vector<Case> cases = {
      {{}, 0, true, 1},
      {{0, 1}, 2, true, 3},
      {{0, 1, 2}, 3, false, 3},
      {{0, 1, 2}, 3599.9, false, 3},  // 3599.9 s old still counts
      {{0, 1, 2}, 3600.0, true, 3},   // 3600.0 s old no longer does
      {{0, 1, 2}, 7200.0, true, 1},
  };
  for (const auto& c : cases) {
    std::vector<SteadyInstant> record;
    for (double r : c.record) record.push_back(at(r));
    EXPECT_EQ(admit_restart(record, at(c.now), o), c.admitted) << c.now;
    EXPECT_EQ(record.size(), c.kept) << c.now;
  }
}

// Runs the real watcher or start-up waiter against the fake backend with short timings. A test
// writes the behaviour with control(), adjusts the options, calls start_first_backend() and only
// then starts the thread under test. Results are read from the emitted events, the spawn record,
// the log and the shared state.
class Supervised : public ::testing::Test {
 protected:
  Supervised() {
    fs::create_directories(app());
    supervision.state = state;
    supervision.launch = Sidecar{FAKE_BACKEND_BIN};
    supervision.runtime_info_path = runtime();
    supervision.app_data_dir = app();
    supervision.options.poll_interval = 100ms;
    supervision.options.runtime_info_limit = 10s;
    supervision.options.runtime_info_retry = 20ms;
    supervision.options.spawn_failure_pause = 200ms;
    supervision.options.terminate_grace = 1s;
    supervision.options.terminate_poll = 20ms;
    // The watcher gets the address of this flag, so setting it in a test or in the destructor
    // reaches a thread that is already running.
    supervision.options.shutting_down = &stopping;
    // Calls through the member instead of copying it, so a test can still replace clock after this
    // constructor has run.
    supervision.options.restart_clock = [this] { return clock(); };
    // Events arrive on the watcher's thread while the test reads them on its own, hence the lock
    // here and in seen().
    supervision.emit = [this](const std::string& event, const json& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(event, payload);
    };
  }
  // The order matters when a test leaves early on a failed assertion. The flag comes first so that
  // the killed backend is not taken for a crash and restarted, and the join comes last, before the
  // members the watcher uses are destroyed.
  ~Supervised() override {
    stopping = true;
    kill_backend(*state, supervision.options);
    if (watcher.joinable()) watcher.join();
  }

  fs::path app() const { return tmp / "app"; }
  fs::path runtime() const { return app() / "backend-runtime.json"; }
  // Has to be called before the first spawn. Entries in "spawns" apply to the first, second and
  // later spawns in turn, and "default" covers those beyond the list.
  void control(const std::string& text) { write_text(app() / "fake-backend.json", text); }
  std::vector<json> spawns() const { return read_jsonl(app() / "fake-backend-spawns.jsonl"); }
  // Returns a copy, so callers can walk through it without holding the lock while the watcher adds
  // more.
  std::vector<std::pair<std::string, json>> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  // True for at least count events of that name, which makes it usable as a condition for
  // wait_until while events still arrive.
  bool saw(const std::string& event, size_t count = 1) {
    size_t n = 0;
    for (const auto& e : seen()) n += e.first == event;
    return n >= count;
  }
  // Plays the part of application start-up: one spawn outside the watcher, stored in the shared
  // state. It publishes no runtime info and logs no backend_ready.
  void start_first_backend() {
    std::error_code ec;
    // Clears the file of an earlier backend so that its address is not read as the new one's. The
    // error code absorbs the usual case of no file.
    fs::remove(runtime(), ec);
    auto child = spawn_backend(supervision.launch, runtime(), app());
    state->with_child([&](std::optional<ChildProcess>& slot) { slot = std::move(child); });
  }

  TempDir tmp;
  LogCursor log{shell_log()};
  std::shared_ptr<BackendState> state = std::make_shared<BackendState>();
  std::atomic<bool> stopping{false};
  // By default time stands still, so each restart falls into the same window however slowly the
  // machine runs.
  std::function<SteadyInstant()> clock = [] { return SteadyInstant{}; };
  Supervision supervision;
  // Joined by the test or the destructor, since std::thread may not be destroyed while joinable.
  std::thread watcher;
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

// Each backend exits with code 7 after 300 ms. The first death and the next two are answered with
// a restart, as is the third's successor's start, so four backends run in total; the fourth death
// finds the budget spent and ends the watcher.
TEST_F(Supervised, AtMostThreeRestartsWithinAnHourThenGiveUp) {
  control(R"({"default": {"exit_after_ms": 300, "exit_code": 7}})");
  fs::path crash = crash_dir();
  auto crash_before = testing::file_names(crash);
  start_first_backend();
  watcher = watch_sidecar(supervision);
  ASSERT_TRUE(wait_until([&] { return saw("sidecar-died"); }, 120s));
  // Waiting for the thread itself, not just the event, makes sure that what it does after emitting
  // is finished before the log, crash folder and state are inspected.
  watcher.join();

  auto list = seen();
  ASSERT_EQ(list.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list[i], std::make_pair(std::string("backend-restored"), json(nullptr)));
  EXPECT_EQ(list[3], std::make_pair(std::string("sidecar-died"), json(7)));
  auto all = spawns();
  ASSERT_EQ(all.size(), 4u) << "the first backend and three restarts";
  for (const auto& s : all) EXPECT_FALSE(s["runtime_file_existed"].get<bool>()) << "deleted before each spawn";

  std::vector<int> attempts;
  for (const auto& l : log.events("sidecar_restarted")) attempts.push_back(l["fields"]["attempt"]);
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(log.events("sidecar_died").size(), 4u);
  EXPECT_EQ(log.events("sidecar_died")[0]["fields"], json({{"exit_code", 7}}));
  // Three, not four, because the first backend was started directly and no start-up waiter ran for
  // it.
  EXPECT_EQ(log.events("backend_ready").size(), 3u);
  EXPECT_EQ(log.events("backend_ready")[0]["fields"],
            json({{"backend", "sidecar:" + std::string(FAKE_BACKEND_BIN)}, {"restarted", true}}));
  auto giveup = log.events("sidecar_restart_giveup");
  ASSERT_EQ(giveup.size(), 1u);
  EXPECT_EQ(giveup[0]["fields"], json::object());

  auto crash_after = testing::file_names(crash);
  std::vector<std::string> added;
  // The crash folder may already hold reports, so only the names that are new count.
  // std::set_difference needs both lists sorted the same way.
  std::set_difference(crash_after.begin(), crash_after.end(), crash_before.begin(), crash_before.end(),
                      std::back_inserter(added));
  std::vector<json> died_reports;
  for (const auto& n : added)
    if (n.ends_with(".json")) {
      json r = parse_json(testing::read_text(crash / n));
      if (r["kind"] == "sidecar_died") died_reports.push_back(r);
    }
  // Four deaths but one report: restarts that succeed leave none, and the one written belongs to
  // the give-up.
  ASSERT_EQ(died_reports.size(), 1u);
  EXPECT_EQ(died_reports[0]["detail"], json({{"exit_code", 7}, {"restarts_exhausted", true}}));
  // After giving up, the state offers neither an address nor a process, so nobody is sent to a
  // dead backend.
  EXPECT_FALSE(state->info());
  EXPECT_FALSE(state->child_pid());
}

TEST_F(Supervised, RestartsOlderThanAnHourNoLongerCount) {
  // Each restart happens 1200 s after the previous one on the injected clock.
  std::atomic<int> calls{0};
  // The n-th call answers 1200 * n seconds. It runs on the watcher's thread, hence the atomic
  // counter.
  clock = [&] { return SteadyInstant{} + std::chrono::seconds(1200) * (++calls); };
  control(R"({"spawns": [{"exit_after_ms": 200}, {"exit_after_ms": 200}, {"exit_after_ms": 200},
                         {"exit_after_ms": 200}, {"exit_after_ms": 200}, {"exit_after_ms": 200}],
              "default": {}})");
  start_first_backend();
  watcher = watch_sidecar(supervision);
  ASSERT_TRUE(wait_until([&] { return saw("backend-restored", 6); }, 120s));
  // A window of five polls for a wrong give-up to show; a slower machine only narrows it.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(saw("sidecar-died"));
  EXPECT_EQ(spawns().size(), 7u);
  std::vector<int> attempts;
  for (const auto& l : log.events("sidecar_restarted")) attempts.push_back(l["fields"]["attempt"]);
  // Restarts fall at 1200, 2400, 3600, 4800 s and so on. At 4800 s the first is exactly 3600 s old
  // and drops out, leaving two earlier ones, so the attempt number stays at 3 from then on.
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 3, 3, 3}));
  auto info = state->info();
  ASSERT_TRUE(info);
  // The published info must belong to the newest backend, not to one of the six that died.
  EXPECT_EQ(info->pid, spawns().back()["pid"].get<std::uint32_t>());
}

TEST_F(Supervised, DeathBySignalReportsNoExitCode) {
  // With no budget the first death leads straight to the give-up, so a single spawn is enough.
  supervision.options.restart_budget = 0;
  control(R"({"default": {"exit_after_ms": 200, "kill_self_with": 9}})");
  start_first_backend();
  watcher = watch_sidecar(supervision);
  ASSERT_TRUE(wait_until([&] { return saw("sidecar-died"); }, 60s));
  watcher.join();
  // A process ended by a signal has no exit code, and the event carries null instead of an
  // invented number.
  EXPECT_EQ(seen().back().second, json(nullptr));
  EXPECT_EQ(log.events("sidecar_died")[0]["fields"], json({{"exit_code", nullptr}}));
  EXPECT_EQ(spawns().size(), 1u);
}

TEST_F(Supervised, FailedSpawnsSpendTheBudgetAndKeepTheFirstExitCode) {
  control(R"({"default": {"exit_after_ms": 200, "exit_code": 5}})");
  // Affects the watcher's restarts only. start_first_backend() calls spawn_backend() directly, so
  // there is a real process to die first with code 5.
  supervision.spawn = [](const BackendLaunch&, const fs::path&, const fs::path&) -> ChildProcess {
    throw SpawnError(ENOENT, "No such file or directory");
  };
  start_first_backend();
  auto start = std::chrono::steady_clock::now();
  watcher = watch_sidecar(supervision);
  ASSERT_TRUE(wait_until([&] { return saw("sidecar-died"); }, 60s));
  watcher.join();
  // Three failed attempts with a pause of 200 ms after each take at least 600 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * 200ms) << "a failed spawn pauses before the next attempt";
  // The failed spawns have no exit code of their own, so the give-up still reports the 5 of the
  // backend that really ran.
  EXPECT_EQ(seen().back().second, json(5));
  auto failed = log.events("sidecar_spawn_failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0]["fields"], json({{"error", "No such file or directory"}, {"restarted", true}}));
  EXPECT_TRUE(log.events("sidecar_restarted").empty());
}

TEST_F(Supervised, RestartWithoutRuntimeInfoEndsThatBackendAndTriesAgain) {
  supervision.options.runtime_info_limit = 1s;
  // The first backend dies, the second neither writes its file nor serves, and the third behaves
  // normally. Only the third may produce backend-restored.
  control(R"({"spawns": [{"exit_after_ms": 200}, {"write_runtime": false, "serve": false}], "default": {}})");
  start_first_backend();
  watcher = watch_sidecar(supervision);
  ASSERT_TRUE(wait_until([&] { return saw("backend-restored"); }, 60s));
  auto all = spawns();
  ASSERT_EQ(all.size(), 3u);
  // A backend that missed the 1 s limit may still be running, so it has to be ended before another
  // takes its place.
  EXPECT_TRUE(wait_gone(all[1]["pid"].get<pid_t>(), 10s)) << "the silent backend was terminated";
  auto silent = log.events("sidecar_no_runtime_info");
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0]["fields"], json({{"backend", "sidecar:" + std::string(FAKE_BACKEND_BIN)}, {"restarted", true}}));
  EXPECT_EQ(state->info()->pid, all[2]["pid"].get<std::uint32_t>());
}

TEST_F(Supervised, ShuttingDownStopsTheWatcherWithoutRestarts) {
  supervision.options.poll_interval = 300ms;
  control(R"({"default": {}})");
  start_first_backend();
  watcher = watch_sidecar(supervision);
  ASSERT_TRUE(wait_until([&] { return fs::exists(runtime()); }, 20s));
  // Set before the kill, so whenever the watcher notices the death the flag is already up and it
  // must neither log nor restart.
  stopping = true;
  ::kill(*state->child_pid(), SIGKILL);
  watcher.join();
  EXPECT_EQ(spawns().size(), 1u);
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(log.events("sidecar_died").empty());
}

TEST_F(Supervised, ShuttingDownDuringARestartSendsNoGiveUp) {
  // Long enough for the shutdown below to arrive while the watcher is still waiting for the second
  // backend's runtime info.
  supervision.options.runtime_info_limit = 1500ms;
  control(R"({"spawns": [{"exit_after_ms": 200}], "default": {"write_runtime": false, "serve": false}})");
  start_first_backend();
  watcher = watch_sidecar(supervision);
  // The second spawn is on record, so the watcher is now inside a restart.
  ASSERT_TRUE(wait_until([&] { return spawns().size() == 2; }, 60s));
  stopping = true;
  kill_backend(*state, supervision.options);
  watcher.join();
  EXPECT_EQ(spawns().size(), 2u);
  // The restart was cut short by the shutdown, so neither a restored nor a died event may reach
  // the page.
  EXPECT_TRUE(seen().empty());
}

TEST_F(Supervised, StartupWaiterPublishesOrGivesUpAfterItsLimit) {
  control(R"({"spawns": [{"write_delay_ms": 300}], "default": {"write_runtime": false, "serve": false}})");
  start_first_backend();
  // The waiter returns its thread. Joining at once makes the test wait until it has published or
  // given up.
  start_startup_waiter(supervision).join();
  auto info = state->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, spawns()[0]["pid"].get<std::uint32_t>());
  auto ready = log.events("backend_ready");
  ASSERT_EQ(ready.size(), 1u);
  // No "restarted" field here, unlike the same event logged by the watcher after a restart.
  EXPECT_EQ(ready[0]["fields"], json({{"backend", "sidecar:" + std::string(FAKE_BACKEND_BIN)}}));
  kill_backend(*state, supervision.options);

  // Drops the first backend's address, so that the check after the second wait speaks for the
  // silent backend alone.
  state->set_info(std::nullopt);
  supervision.options.runtime_info_limit = 800ms;
  start_first_backend();
  // Copied now, because the waiter empties the child slot when it gives up.
  pid_t silent = *state->child_pid();
  start_startup_waiter(supervision).join();
  EXPECT_FALSE(state->info());
  EXPECT_FALSE(state->child_pid());
  EXPECT_TRUE(wait_gone(silent, 10s));
  auto timeout = log.events("sidecar_no_runtime_info");
  ASSERT_EQ(timeout.size(), 1u);
  EXPECT_EQ(timeout[0]["fields"]["help"], startup_help(supervision.launch));
  EXPECT_TRUE(seen().empty()) << "no event for a backend that never came up";
}

// Starts a backend as an earlier run would have left it and then lets reclaim_stale_backend()
// decide from the runtime file alone. The process runs through a link, so its command line shows
// the name brelvo-backend and the runtime path after --token-file.
class StaleBackend : public ::testing::Test {
 protected:
  StaleBackend() {
    fs::create_directories(tmp / "bin");
    fs::create_symlink(FAKE_BACKEND_BIN, tmp / "bin" / "brelvo-backend");
    options.terminate_grace = 800ms;
    options.terminate_poll = 20ms;
  }
  // The kill comes first, or the join could last until the reaper's 60 s wait runs out.
  ~StaleBackend() override {
    if (process) process->signal(SIGKILL);
    if (reaper.joinable()) reaper.join();
  }
  // An earlier run's backend, reaped here as init would reap an orphan.
  void start_stale(const std::string& behaviour) {
    write_text(tmp / "fake-backend.json", R"({"default": )" + behaviour + "}");
    process = std::make_unique<testing::ChildProcess>(testing::ChildProcess::Options{
        .argv = {(tmp / "bin" / "brelvo-backend").string(), "--token-file", runtime().string()},
        .log_dir = tmp.path()});
    // Must run beside the reclaim. An ended child that nobody waits for stays a zombie, and signal
    // 0 still finds it, so it would look alive.
    reaper = std::thread([this] { status = process->wait(60s); });
    // The reclaim reads this file, so it must be complete before a test goes on.
    ASSERT_TRUE(wait_until([&] { return read_backend_info_once(runtime()).has_value(); }, 20s));
  }
  fs::path runtime() const { return tmp / "backend-runtime.json"; }

  TempDir tmp;
  LogCursor log{shell_log()};
  SupervisorOptions options;
  std::unique_ptr<testing::ChildProcess> process;
  std::thread reaper;
  // Written by the reaper thread, so it may be read only after that thread is joined.
  std::optional<int> status;
};

TEST_F(StaleBackend, IsEndedWithTermWhenItStops) {
  start_stale("{}");
  reclaim_stale_backend(runtime(), options);
  reaper.join();
  // An end by signal is reported as 128 plus its number: 143 for SIGTERM, where SIGKILL would give
  // 137.
  EXPECT_EQ(status, 128 + SIGTERM) << "no SIGKILL for a backend that stops";
  auto lines = log.events("stale_backend_reclaimed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["fields"], json({{"pid", process->pid()}}));
}

TEST_F(StaleBackend, IsKilledWhenItIgnoresTerm) {
  // The backend outlasts the 800 ms grace period, so the reclaim has to go on to SIGKILL.
  start_stale(R"({"ignore_sigterm": true})");
  reclaim_stale_backend(runtime(), options);
  reaper.join();
  EXPECT_EQ(status, 128 + SIGKILL);
}

TEST_F(StaleBackend, FileOlderThanTheProcessMeansAReusedPid) {
  start_stale("{}");
  // A backend writes its file after it starts. A file an hour older than the running process must
  // come from another one that once had this pid.
  fs::last_write_time(runtime(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  reclaim_stale_backend(runtime(), options);
  // Signal 0 delivers nothing and only asks whether the pid exists. The reaper would have
  // collected an ended process, so success means it is still running.
  EXPECT_EQ(::kill(process->pid(), 0), 0) << "still running";
  EXPECT_TRUE(log.events("stale_backend_reclaimed").empty());
}

TEST_F(StaleBackend, UnrelatedOrUnnamedProcessesAreLeftAlone) {
  testing::ChildProcess other({.argv = {"/bin/sleep", "30"}, .log_dir = tmp.path()});
  struct Case {
    std::string text;
  };
  // The first text names a live process that is not a backend, the other two name none. In each
  // case there is nothing that may be signalled.
  for (const auto& text : {R"({"host":"127.0.0.1","port":1,"token":"t","pid":)" + std::to_string(other.pid()) + "}",
                           std::string(R"({"host":"127.0.0.1","port":1,"token":"t"})"),
                           std::string(R"({"host":"127.0.0.1","port":1,"token":"t","pid":null})")}) {
    write_text(runtime(), text);
    reclaim_stale_backend(runtime(), options);
  }
  EXPECT_EQ(::kill(other.pid(), 0), 0) << "still running";
  EXPECT_TRUE(log.events("stale_backend_reclaimed").empty());
}

}  // namespace
}  // namespace brelvo::shell
