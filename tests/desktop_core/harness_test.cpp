// The whole core as a process: the headless harness runs start-up, supervision and the exit
// paths exactly as the window program does, with the fake backend or the real brelvo-backend,
// and speaks commands and events as JSON lines.
#include "desktop_test_util.h"
#include "harness_process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace brelvo::testing {
namespace {

using namespace std::chrono_literals;

// Each test has its own home folder. The fake backend is steered by a file in the application's
// data folder and leaves its spawn records there too, so tests compare what the shell reports with
// what the child saw.
class HarnessTest : public ::testing::Test {
 protected:
  HarnessTest() {
    fs::create_directories(app());
    fs::create_directories(tmp / "bin");
    fs::create_symlink(FAKE_BACKEND_BIN, fake());
  }
  fs::path home() const { return tmp / "home"; }
  fs::path app() const { return home() / ".local/share/app.brelvo.desktop"; }
  fs::path config() const { return home() / ".config/app.brelvo.desktop"; }
  fs::path logs() const { return home() / ".local/state/app.brelvo.desktop/logs"; }
  fs::path crash() const { return logs() / "crash"; }
  fs::path runtime() const { return app() / "backend-runtime.json"; }
  fs::path fake() const { return tmp / "bin" / "brelvo-backend"; }
  std::map<std::string, std::string> fake_env() const { return {{"BRELVO_BACKEND", fake().string()}}; }
  // Must be called before the harness starts, as the backend is spawned during start-up without a
  // command.
  void control(const std::string& text) { write_text(app() / "fake-backend.json", text); }
  // One entry for each backend started, oldest first: index 1 is the first restart, and back() is
  // the latest when several harnesses share a home.
  std::vector<json> spawns() const { return read_jsonl(app() / "fake-backend-spawns.jsonl"); }
  std::vector<json> log() const { return read_jsonl(logs() / "desktop-shell.jsonl"); }
  std::vector<json> log_events(const std::string& e) const { return events_named(log(), e); }

  TempDir tmp;
};

TEST_F(HarnessTest, SpawnsTheBackendExactlyAndQuitsClean) {
  // Stands for the file of an earlier run. Had it survived until the spawn, its old token could be
  // taken for the new backend's.
  write_text(runtime(), R"({"host":"127.0.0.1","port":1,"token":"left-over"})");
  const fs::path run = tmp / "run";
  fs::create_directories(run);
  auto env = fake_env();
  // Harness strips the inherited value, so the folder is named here; it decides where the instance
  // socket is expected below.
  env["XDG_RUNTIME_DIR"] = run.string();
  Harness h(tmp.path(), env);
  ASSERT_TRUE(h.wait_host("ready"));

  json info = h.command("get_backend_info");
  ASSERT_TRUE(info["ok"].get<bool>()) << info;
  auto all = spawns();
  ASSERT_EQ(all.size(), 1u);
  const json& s = all[0];
  EXPECT_EQ(info["value"]["pid"], s["pid"]);
  // The number in the fake token counts the spawns from 0, so this is the first backend; after a
  // restart it is 1.
  EXPECT_TRUE(info["value"]["token"].get<std::string>().starts_with("fake-token-0-"));
  EXPECT_EQ(s["argv"], json::array({fake().string(), "--token-file", runtime().string()}));
  EXPECT_EQ(s["cwd"], app().string());
  EXPECT_EQ(s["env"]["BRELVO_SUPERVISOR_PID"], std::to_string(h.pid()));
  EXPECT_EQ(s["env"]["BRELVO_ENGINE_RUNTIME"], (app() / "engine-runtime.json").string());
  EXPECT_EQ(s["env"]["HF_HOME"], (app() / "models").string());
  EXPECT_EQ(s["env"]["BRELVO_CONFIG"], (config() / "config.json").string());
  EXPECT_EQ(s["env"]["BRELVO_LOG_DIR"], logs().string());
  EXPECT_EQ(s["env"]["BRELVO_ENGINE_DIR"], (app() / "engine").string());
  // Only the three standard descriptors may reach the backend; a leaked one could hold a pipe,
  // lock or socket open after the shell has gone.
  EXPECT_EQ(s["fds"], json::array({0, 1, 2}));
  EXPECT_FALSE(s["runtime_file_existed"].get<bool>()) << "the earlier run's file is deleted before the spawn";

  json health = h.command("backend_request", {{"method", "GET"}, {"path", "/health"}});
  // The id is copied from the reply, so the comparison covers the shape and the values: the
  // backend's body must arrive as unparsed text.
  EXPECT_EQ(health.dump(), json({{"id", health["id"]},
                                 {"ok", true},
                                 {"value", {{"status", 200}, {"body", R"({"status":"ok","fake":true})"}}}})
                               .dump());
  json authed = h.command("backend_request", {{"method", "POST"}, {"path", "/tasks"}, {"body", "{}"}});
  EXPECT_EQ(authed["value"]["status"], 200) << authed;
  std::string lock = read_text(crash() / "session.lock");
  // The comma after the number keeps pid 12 from matching 123.
  EXPECT_NE(lock.find("\"pid\":" + std::to_string(h.pid()) + ","), std::string::npos) << lock;
  // The second start's socket lies in the runtime folder, in a folder only we may enter.
  const fs::path socket = run / "app.brelvo.desktop" / "instance.sock";
  EXPECT_TRUE(wait_until([&] { return fs::is_socket(socket); }, 10s));
  // The mask leaves out the special mode bits, so the check covers the access rights alone: all
  // for the owner, none for group and others.
  EXPECT_EQ(fs::status(socket.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(app() / "instance.sock"));

  h.send({{"cmd", "__quit"}});
  EXPECT_EQ(h.wait_exit(30s), 0);
  // The process has already ended; the short wait only lets the reader thread take in its last
  // line.
  EXPECT_TRUE(h.wait_host("exit", 1s));
  EXPECT_TRUE(wait_gone(s["pid"].get<pid_t>(), 5s)) << "quit leaves no child";
  EXPECT_FALSE(fs::exists(crash() / "session.lock"));
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(fs::exists(runtime())) << "the stopped backend's token is not left behind";

  // The complete list is compared, so an extra event, such as a death reported during the quit,
  // fails the test just as a missing one does.
  std::vector<std::string> order;
  for (const auto& l : log()) order.push_back(l["event"]);
  // The tray's quit and the loop's final exit each pass the clean-shutdown step.
  std::vector<std::string> expected = {"app_paths_resolved", "app_start", "sidecar_spawned",
                                       "backend_ready",      "app_quit",  "app_quit"};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(log_events("app_start")[0]["fields"], json({{"version", "3.0.2"}}));
  EXPECT_EQ(log_events("sidecar_spawned")[0]["fields"], json({{"backend", "sidecar:" + fake().string()}}));
}

TEST_F(HarnessTest, PresentHfHomeReachesTheBackendUnchanged) {
  auto env = fake_env();
  // Empty but present differs from unset: an unset variable is filled with the application's
  // models folder, as the first test shows, while an empty one must stay empty.
  env["HF_HOME"] = "";
  Harness h(tmp.path(), env);
  ASSERT_TRUE(h.wait_host("ready"));
  ASSERT_TRUE(wait_until([&] { return spawns().size() == 1; }, 20s));
  EXPECT_EQ(spawns()[0]["env"]["HF_HOME"], "");
}

TEST_F(HarnessTest, BackendWithoutRuntimeInfoIsEndedAfterThirtySeconds) {
  // The backend runs but neither writes its runtime file nor serves, so the shell sees a living
  // process that never becomes ready.
  control(R"({"default": {"write_runtime": false, "serve": false}})");
  Harness h(tmp.path(), fake_env());
  ASSERT_TRUE(h.wait_host("ready"));
  auto ready = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return spawns().size() == 1; }, 20s));
  pid_t silent = spawns()[0]["pid"];
  EXPECT_EQ(h.command("backend_request", {{"method", "GET"}, {"path", "/health"}})["error"], "backend not ready");

  ASSERT_TRUE(wait_until([&] { return !log_events("sidecar_no_runtime_info").empty(); }, 90s));
  // The shell's 30 s may begin before the "ready" line is read here, so the lower bound is 25 s to
  // leave room for that gap.
  EXPECT_GE(std::chrono::steady_clock::now() - ready, 25s);
  EXPECT_TRUE(wait_gone(silent, 10s));
  auto line = log_events("sidecar_no_runtime_info")[0];
  EXPECT_EQ(line["fields"]["backend"], "sidecar:" + fake().string());
  EXPECT_TRUE(line["fields"]["help"].get<std::string>().starts_with("The backend bundled with the app did not start"));
  // A window for a wrong restart to show (the watcher polls every second); a slower machine only
  // narrows it.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(spawns().size(), 1u) << "no restart after the start-up give-up";
  // Ending a silent backend is a decision of the shell and must not be logged as a death, which
  // would call for a restart.
  EXPECT_TRUE(log_events("sidecar_died").empty());
}

TEST_F(HarnessTest, EndsAStaleBackendOfAnEarlierRun) {
  // Started by the test with the same program and arguments the shell uses, so it looks like a
  // backend that outlived its shell.
  ChildProcess stale({.argv = {fake().string(), "--token-file", runtime().string()}, .log_dir = tmp.path()});
  std::optional<int> stale_status;
  std::thread reaper([&] { stale_status = stale.wait(60s); });  // as init reaps an orphan
  // The harness can recognise the old backend only through a written file; an empty one would not
  // yet name a process.
  ASSERT_TRUE(wait_until([&] { return fs::exists(runtime()) && fs::file_size(runtime()) > 0; }, 20s));

  Harness h(tmp.path(), fake_env());
  ASSERT_TRUE(h.wait_host("ready"));
  // The join comes before the status is read, because the other thread writes that variable.
  reaper.join();
  // The value 143 shows that SIGTERM was enough; an end by SIGKILL would give 137.
  EXPECT_EQ(stale_status, 128 + SIGTERM);
  auto reclaimed = log_events("stale_backend_reclaimed");
  ASSERT_EQ(reclaimed.size(), 1u);
  EXPECT_EQ(reclaimed[0]["fields"], json({{"pid", stale.pid()}}));
  json info = h.command("get_backend_info");
  ASSERT_TRUE(info["ok"].get<bool>()) << info;
  EXPECT_NE(info["value"]["pid"], stale.pid());
}

// The first instance may still be finishing its start-up when the second one comes: its
// "backend_ready" line lands after get_backend_info answers. Held back until the second start has
// ended, that line is the only one the log may gain; the second start writes nothing.
TEST_F(HarnessTest, SecondInstanceShowsTheFirstAndTouchesNothing) {
  for (bool hold_ready_line : {false, true}) {
    SCOPED_TRACE(hold_ready_line ? "backend_ready held until the second start ends" : "as it comes");
    // Each pass has a folder of its own, so the log and spawn counts of the first do not reach
    // into the second.
    TempDir case_dir;
    fs::create_directories(case_dir / "home/.local/share/app.brelvo.desktop");
    auto env = fake_env();
    if (hold_ready_line) env["BRELVO_HARNESS_HOLD_LOG"] = "backend_ready";
    const fs::path case_logs = case_dir / "home/.local/state/app.brelvo.desktop/logs";
    auto case_log = [&] { return read_jsonl(case_logs / "desktop-shell.jsonl"); };
    const fs::path case_lock = case_logs / "crash/session.lock";

    Harness first(case_dir.path(), env);
    ASSERT_TRUE(first.wait_host("ready"));
    ASSERT_TRUE(first.command("get_backend_info")["ok"].get<bool>());
    if (hold_ready_line) {
      // Waits until the line is really being held, so the log copied below cannot contain it.
      ASSERT_TRUE(first.wait_host("log_held"));
    }
    auto spawned = read_jsonl(case_dir / "home/.local/share/app.brelvo.desktop/fake-backend-spawns.jsonl");
    ASSERT_EQ(spawned.size(), 1u);
    pid_t backend = spawned[0]["pid"];
    // The state before the second start: afterwards the log may grow by "backend_ready" alone, and
    // the session lock must stay the same to the byte.
    const auto log_before = case_log();
    std::string lock_before = read_text(case_lock);

    Harness second(case_dir.path(), env);
    EXPECT_EQ(second.wait_exit(30s), 0);
    EXPECT_TRUE(second.wait_host("secondary", 1s));
    EXPECT_TRUE(first.wait_host("show_main_window", 10s));
    // Released only after the second instance has exited, so the late line falls exactly into the
    // stretch that the test compares.
    if (hold_ready_line) first.send({{"cmd", "__release_log"}});
    // The quiet point: the last line the first instance's start-up writes.
    ASSERT_TRUE(wait_until([&] { return !events_named(case_log(), "backend_ready").empty(); }, 60s));

    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(backend, 0), 0) << "the first instance's backend is left alone";
    EXPECT_EQ(read_jsonl(case_dir / "home/.local/share/app.brelvo.desktop/fake-backend-spawns.jsonl").size(), 1u);
    EXPECT_EQ(read_text(case_lock), lock_before);
    std::vector<std::string> added;
    const auto log_after = case_log();
    // Earlier lines stay in place in a log that is only appended to, so whatever lies beyond the
    // old length is new.
    for (std::size_t i = log_before.size(); i < log_after.size(); ++i)
      if (log_after[i]["event"] != "backend_ready") added.push_back(log_after[i]["event"]);
    EXPECT_EQ(added, std::vector<std::string>{}) << "the second start writes nothing";
    // Exactly one, because the loop above passes over this event and would miss a second one.
    EXPECT_EQ(events_named(log_after, "backend_ready").size(), 1u);
    EXPECT_TRUE(first.command("backend_request", {{"method", "GET"}, {"path", "/health"}})["ok"].get<bool>());
  }
}

// The failure comes before "ready", so the test waits for the exit instead. The same system error
// text must appear in the dialog and in the log, and the session lock must go, or the next start
// would report a crash.
TEST_F(HarnessTest, FailedSpawnShowsTheErrorAndExitsWithOne) {
  Harness h(tmp.path(), {{"BRELVO_BACKEND", (tmp / "missing-backend").string()}});
  EXPECT_EQ(h.wait_exit(30s), 1);
  auto dialog = h.wait_host("error_dialog", 1s);
  ASSERT_TRUE(dialog);
  EXPECT_EQ((*dialog)["title"], "Brelvo could not start");
  std::string description = "sidecar:" + (tmp / "missing-backend").string();
  EXPECT_EQ((*dialog)["message"], "Failed to start the backend (" + description + "): No such file or directory");
  EXPECT_FALSE(fs::exists(crash() / "session.lock"));
  auto failed = log_events("sidecar_spawn_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"], json({{"backend", description}, {"error", "No such file or directory"}}));
  EXPECT_EQ(log_events("startup_failed").size(), 1u);
  EXPECT_EQ(log_events("app_quit").size(), 1u);
}

// An installation whose backend file is gone or empty: the program says so and runs nothing in
// its place, neither an interpreter named by the environment or found on the search path nor a
// source tree's virtual environment.
TEST_F(HarnessTest, AMissingOrEmptyBackendIsReportedAndNothingElseRuns) {
  const fs::path ran = tmp / "ran";
  const std::string record = "#!/bin/sh\necho \"$0 $*\" >> '" + ran.string() + "'\n";
  for (const fs::path& stand_in : {tmp / "path" / "python3", tmp / "path" / "python", tmp / "root/.venv/bin/python"}) {
    write_text(stand_in, record);
    fs::permissions(stand_in, fs::perms::owner_all);
  }
  for (bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "an empty backend file" : "no backend file");
    TempDir installed;
    const fs::path program = installed / "brelvo-shell-harness";
    std::error_code linked;
    // The harness gets a folder of its own because a bundled backend is expected beside the
    // program. Hard links do not work across file systems, so a copy takes over when linking
    // fails.
    fs::create_hard_link(SHELL_HARNESS_BIN, program, linked);
    if (linked) fs::copy_file(SHELL_HARNESS_BIN, program);
    if (empty_file) write_text(installed / "brelvo-backend", "");
    TempDir home;
    fs::create_directories(home / "home");
    Harness h(home.path(),
              {{"PATH", (tmp / "path").string() + ":/usr/bin:/bin"}, {"BRELVO_PROJECT_ROOT", (tmp / "root").string()}},
              program.string());
    EXPECT_EQ(h.wait_exit(30s), 1);
    auto dialog = h.wait_host("error_dialog", 1s);
    ASSERT_TRUE(dialog);
    const std::string message = "Failed to start the backend: " + (installed / "brelvo-backend").string() +
                                " is missing or empty. Reinstall Brelvo.";
    EXPECT_EQ((*dialog)["title"], "Brelvo could not start");
    EXPECT_EQ((*dialog)["message"], message);
    const fs::path logs = home / "home/.local/state/app.brelvo.desktop/logs";
    const auto lines = read_jsonl(logs / "desktop-shell.jsonl");
    const auto missing = events_named(lines, "sidecar_missing");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0]["fields"], json({{"error", message}}));
    EXPECT_TRUE(events_named(lines, "sidecar_spawned").empty());
    EXPECT_FALSE(fs::exists(logs / "crash" / "session.lock"));
  }
  EXPECT_FALSE(fs::exists(ran)) << read_text(ran);
}

TEST_F(HarnessTest, UncleanPreviousRunIsReportedUntilTheNextStart) {
  // A lock still there at start-up means that the earlier run never came to its clean end;
  // together with the one report it gives the state expected below.
  write_text(crash() / "session.lock", R"({"pid":1,"started_at":"2024-01-01T00:00:00.000Z"})");
  write_text(crash() / "crash-20240101-000000000.json", R"({"kind":"sidecar_died"})");
  Harness h(tmp.path(), fake_env());
  ASSERT_TRUE(h.wait_host("ready"));
  const std::string expected = R"({"crashed":true,"reports":1,"last_kind":"sidecar_died"})";
  EXPECT_EQ(h.command("crash_state")["value"].dump(), expected);
  auto detected = log_events("previous_crash_detected");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0]["fields"], json({{"reports", 1}, {"stale_lock", true}}));
  EXPECT_TRUE(h.command("acknowledge_crash")["value"].is_null());
  // The acknowledgement marks the report file at once, but the answer for this run was settled at
  // start-up and stays the same until the next one.
  EXPECT_EQ(h.command("crash_state")["value"].dump(), expected) << "fixed at start-up";
  EXPECT_TRUE(fs::exists(crash() / "crash-20240101-000000000.json.ack"));
}

TEST_F(HarnessTest, WindowDestroyedStopsTheBackend) {
  Harness h(tmp.path(), fake_env());
  ASSERT_TRUE(h.wait_host("ready"));
  ASSERT_TRUE(h.command("get_backend_info")["ok"].get<bool>());
  pid_t backend = spawns()[0]["pid"];
  // No quit command is sent: the loss of the window alone has to stop the backend and end the
  // program normally.
  h.send({{"cmd", "__window_destroyed"}});
  EXPECT_EQ(h.wait_exit(30s), 0);
  EXPECT_TRUE(wait_gone(backend, 5s));
  EXPECT_FALSE(fs::exists(crash() / "session.lock"));
}

TEST_F(HarnessTest, StopSignalsTakeTheQuitPath) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    {
      Harness h(tmp.path(), fake_env());
      ASSERT_TRUE(h.wait_host("ready"));
      ASSERT_TRUE(h.command("get_backend_info")["ok"].get<bool>());
      // Takes the latest record, as all passes share one home and the list grows with each
      // harness.
      pid_t backend = spawns().back()["pid"];
      ::kill(h.pid(), sig);
      EXPECT_EQ(h.wait_exit(30s), 0) << "the normal exit, not the signal's default action";
      EXPECT_TRUE(wait_gone(backend, 10s));
      EXPECT_FALSE(fs::exists(crash() / "session.lock"));
    }
    // Starts only after the inner block has ended the first harness; otherwise it would be a
    // second instance. A stop that left its lock behind would show up here as a crash.
    Harness next(tmp.path(), fake_env());
    ASSERT_TRUE(next.wait_host("ready"));
    EXPECT_EQ(next.command("crash_state")["value"]["crashed"], false) << "no false unclean shutdown";
  }
}

// A fatal signal (a library's trap or abort, a bad access) leaves a crash report of its own, and
// the next start offers that report rather than a bare unclean end.
TEST_F(HarnessTest, AFatalSignalLeavesAReportThatTheNextStartOffers) {
  struct Case {
    int sig;
    const char* message;
  };
  for (const Case& c : {Case{SIGTRAP, "fatal signal 5 (SIGTRAP)"}, Case{SIGABRT, "fatal signal 6 (SIGABRT)"},
                        Case{SIGSEGV, "fatal signal 11 (SIGSEGV)"}, Case{SIGBUS, "fatal signal 7 (SIGBUS)"}}) {
    SCOPED_TRACE(c.message);
    {
      // In the sanitizer build the bad-access signals would reach AddressSanitizer's own handler
      // once ours re-raises them, and it ends the program by an abort instead.
      std::map<std::string, std::string> env = fake_env();
      const char* asan = std::getenv("ASAN_OPTIONS");
      // Placed after any options already set, so that these two settings have the last word.
      env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":handle_segv=0:handle_sigbus=0";
      Harness h(tmp.path(), env);
      ASSERT_TRUE(h.wait_host("ready"));
      ASSERT_TRUE(h.command("get_backend_info")["ok"].get<bool>());
      // Read before the signal, since the harness can answer nothing afterwards.
      pid_t backend = spawns().back()["pid"];
      ::kill(h.pid(), c.sig);
      EXPECT_EQ(h.wait_exit(30s), 128 + c.sig) << "ended by the signal, as without the report";
      EXPECT_TRUE(wait_gone(backend, 20s));
    }
    std::vector<std::string> reports;
    for (const auto& name : file_names(crash()))
      if (name.starts_with("crash-") && name.ends_with(".json")) reports.push_back(name);
    ASSERT_EQ(reports.size(), 1u);
    json report = parse_json(read_text(crash() / reports[0]));
    EXPECT_EQ(report["kind"], "panic");
    EXPECT_EQ(report["detail"]["message"], c.message);
    EXPECT_FALSE(report["detail"]["backtrace"].get<std::string>().empty());

    Harness next(tmp.path(), fake_env());
    ASSERT_TRUE(next.wait_host("ready"));
    EXPECT_EQ(next.command("crash_state")["value"].dump(), R"({"crashed":true,"reports":1,"last_kind":"panic"})");
    // Needed for the next pass: without it the old report would still count, and the expected
    // number of one would be wrong.
    EXPECT_TRUE(next.command("acknowledge_crash")["ok"].get<bool>());
  }
}

TEST_F(HarnessTest, KilledProgramTakesItsBackendAlongEvenUnreaped) {
  // SIGKILL gives the shell no chance to clean up, so this uses the real backend, which has to end
  // even though nobody stops it.
  Harness h(tmp.path(), {{"BRELVO_BACKEND", BRELVO_BACKEND_BIN}});
  ASSERT_TRUE(h.wait_host("ready"));
  json info = h.command("get_backend_info");
  ASSERT_TRUE(info["ok"].get<bool>()) << info;
  pid_t backend = info["value"]["pid"];
  // SIGKILL, and no wait: the program stays a zombie of this test while the backend must go.
  ::kill(h.pid(), SIGKILL);
  EXPECT_TRUE(wait_gone(backend, 20s)) << "the backend outlived its killed supervisor";
}

TEST_F(HarnessTest, DyingBackendIsRestartedAndThePageIsTold) {
  // The first backend ends after one second with code 3, and later ones follow the empty default
  // and stay up, so exactly one restart is needed.
  control(R"({"spawns": [{"exit_after_ms": 1000, "exit_code": 3}], "default": {}})");
  Harness h(tmp.path(), fake_env());
  ASSERT_TRUE(h.wait_host("ready"));
  auto restored = h.wait_event("backend-restored", 60s);
  ASSERT_TRUE(restored);
  EXPECT_TRUE((*restored)["payload"].is_null());
  json info = h.command("get_backend_info");
  // The number 1 in the token shows that the shell now uses the second backend's details and not
  // those of the dead one.
  EXPECT_TRUE(info["value"]["token"].get<std::string>().starts_with("fake-token-1-")) << info;
  EXPECT_EQ(h.command("backend_request", {{"method", "GET"}, {"path", "/health"}})["value"]["status"], 200);
  EXPECT_EQ(log_events("sidecar_died")[0]["fields"], json({{"exit_code", 3}}));
  // The dead backend's file is removed before the restart too, so its token cannot be read as the
  // new one's.
  EXPECT_EQ(spawns()[1]["runtime_file_existed"], false);
}

TEST_F(HarnessTest, BackendThatKeepsDyingIsGivenUp) {
  // Under this default each backend dies after 300 ms, so no restart can succeed and the shell has
  // to come to its limit.
  control(R"({"default": {"exit_after_ms": 300, "exit_code": 3}})");
  Harness h(tmp.path(), fake_env());
  ASSERT_TRUE(h.wait_host("ready"));
  auto died = h.wait_event("sidecar-died", 90s);
  ASSERT_TRUE(died);
  EXPECT_EQ((*died)["payload"], 3);
  // The first start and three restarts. The page is told only then, with the exit code as payload,
  // and requests are refused from that point on.
  EXPECT_EQ(spawns().size(), 4u);
  bool reported = false;
  for (const auto& name : file_names(crash()))
    if (name.ends_with(".json")) reported |= parse_json(read_text(crash() / name))["kind"] == "sidecar_died";
  EXPECT_TRUE(reported);
  EXPECT_EQ(h.command("backend_request", {{"method", "GET"}, {"path", "/health"}})["error"], "backend not ready");
}

TEST_F(HarnessTest, RealBackendAnswersThroughTheProxyAndStopsOnQuit) {
  Harness h(tmp.path(), {{"BRELVO_BACKEND", BRELVO_BACKEND_BIN}});
  ASSERT_TRUE(h.wait_host("ready"));
  json info = h.command("get_backend_info");
  ASSERT_TRUE(info["ok"].get<bool>()) << info;
  ASSERT_TRUE(info["value"].contains("pid"));
  EXPECT_EQ(info["value"]["token"].get<std::string>().size(), 43u);
  pid_t backend = info["value"]["pid"];

  json health;
  // The backend may have published its details before it accepts connections, so the request is
  // repeated until it succeeds.
  ASSERT_TRUE(wait_until(
      [&] {
        health = h.command("backend_request", {{"method", "GET"}, {"path", "/health"}});
        return health["ok"].get<bool>();
      },
      20s))
      << health;
  EXPECT_EQ(health["value"]["status"], 200);
  EXPECT_TRUE(parse_json(health["value"]["body"].get<std::string>()).is_object());
  // The proxy's token is the backend's: an authenticated route is not refused.
  json routed = h.command("backend_request", {{"method", "GET"}, {"path", "/no-such-route"}});
  // The route does not exist, so any status but 401 will do: it shows that the request passed the
  // token check.
  EXPECT_NE(routed["value"]["status"], 401) << routed;

  h.send({{"cmd", "__quit"}});
  EXPECT_EQ(h.wait_exit(30s), 0);
  EXPECT_TRUE(wait_gone(backend, 10s));
  EXPECT_FALSE(fs::exists(crash() / "session.lock"));
}

}  // namespace
}  // namespace brelvo::testing
