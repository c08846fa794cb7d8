// The local engine through the headless harness: a real fake engine program as the child, its
// start, failures, output, death, stop, restart, reclaim and the quit paths; plus the pure rules
// (line levels, context length, runtime record, log tail).
#include "lib/engine.h"
#include "desktop_test_util.h"
#include "harness_process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

namespace brelvo::testing {
namespace {

using namespace std::chrono_literals;
using shell::context_length_value;
using shell::engine_line_level;
using shell::engine_log_tail;
using shell::parse_engine_runtime;

TEST(EngineRules, LineLevels) {
  struct Case {
    const char* line;
    std::optional<std::string> level;
  } cases[] = {
      {"time=1 LEVEL=WARN msg=slow", "warn"},
      {"Error loading model x", "error"},
      {"[GIN] 2026/01/01 | 404 |  1ms | 127.0.0.1 | GET /api/x", "error"},
      {"[GIN] 2026/01/01 | 4040 |  1ms", std::nullopt},
      {"unpanicked word", "error"},
      {"Warning: low memory", "warn"},
      {"", std::nullopt},
      {"upload failed, warning given", "error"},
      {"ÉCHEC: LEVEL=ERROR", "error"},
      {"plain info line", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_line_level(c.line), c.level) << c.line;
}

// Only a positive JSON integer yields a value. 8192.0 is refused although it is a whole number,
// because JSON libraries keep it as a floating-point value. 5000000000 does not fit into 32 bits
// and is lowered to 4294967295 rather than dropped. The result is text because it ends up in an
// environment variable, as the first engine start below shows.
TEST(EngineRules, ContextLength) {
  struct Case {
    const char* config;
    std::optional<std::string> value;
  } cases[] = {
      {R"({"llm":{"engine_context_length":8192}})", "8192"},
      {R"({"llm":{"engine_context_length":5000000000}})", "4294967295"},
      {R"({"llm":{"engine_context_length":8192.5}})", std::nullopt},
      {R"({"llm":{"engine_context_length":8192.0}})", std::nullopt},
      {R"({"llm":{"engine_context_length":"8192"}})", std::nullopt},
      {R"({"llm":{"engine_context_length":0}})", std::nullopt},
      {R"({"llm":{"engine_context_length":-1}})", std::nullopt},
      {R"({"llm":{}})", std::nullopt},
      {R"({"llm":7})", std::nullopt},
      {"not json", std::nullopt},
  };
  // Printing the row's input with a failure tells which case broke, since an EXPECT lets the loop
  // run on to the other rows.
  for (const auto& c : cases) EXPECT_EQ(context_length_value(c.config), c.value) << c.config;
}

TEST(EngineRules, RuntimeRecordRoundTripsAndRejectsBadShapes) {
  shell::EngineRuntime r{"127.0.0.1", 4321, "/data/engine-models", 77};
  std::string text = shell::engine_runtime_text(r);
  // The text is compared byte for byte, so key order and the absence of spaces are part of the
  // record's format.
  EXPECT_EQ(text, R"({"host":"127.0.0.1","port":4321,"models_dir":"/data/engine-models","pid":77})");
  auto back = parse_engine_runtime(" " + text + "\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->port, 4321);
  EXPECT_EQ(back->pid, 77u);
  // An unknown key is no reason to refuse a record, so a writer may add fields without breaking
  // this reader.
  EXPECT_TRUE(parse_engine_runtime(R"({"host":"h","port":1,"models_dir":"m","pid":2,"extra":true})"));
  // In order: a missing pid, a key given twice, a port above 65535, a negative pid, a port as
  // text, an array instead of an object, and a cut-off object. None of them may give a half-filled
  // record.
  for (const char* bad :
       {R"({"host":"h","port":1,"models_dir":"m"})", R"({"host":"h","port":1,"port":2,"models_dir":"m","pid":2})",
        R"({"host":"h","port":70000,"models_dir":"m","pid":2})", R"({"host":"h","port":1,"models_dir":"m","pid":-2})",
        R"({"host":"h","port":"1","models_dir":"m","pid":2})", "[1]", "{"})
    EXPECT_FALSE(parse_engine_runtime(bad)) << bad;
}

// The tail is the last 14 lines: of 20 lines, 7 to 20 remain. Carriage returns are dropped, and
// the kept lines are joined by newlines without one at the end. Shorter input comes back whole.
TEST(EngineRules, LogTail) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\r\n";
  std::string expected;
  for (int i = 7; i <= 20; ++i) expected += (i > 7 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(engine_log_tail(twenty), expected);
  EXPECT_EQ(engine_log_tail("a\nb\nc"), "a\nb\nc");
  EXPECT_EQ(engine_log_tail(""), "");
  // One byte that is not valid UTF-8 empties the whole tail, including the readable line in front
  // of it.
  EXPECT_EQ(engine_log_tail("ok\n\xff\n"), "");
}

// GoogleTest builds a new fixture for each test, so each has its own home folder, control file and
// start record. A test steers the fake engine by writing the control file, drives the harness by
// commands, and then judges the outcome by the record, the shell log and the files under the home
// folder.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    fs::create_directories(app());
    fs::create_directories(tmp / "bin");
    fs::create_directories(tmp / "engine-bin");
    fs::create_symlink(FAKE_BACKEND_BIN, tmp / "bin" / "brelvo-backend");
    fs::create_symlink(FAKE_ENGINE_PROGRAM_BIN, engine());
    // Gives the engine an empty control object from the outset, so a test that needs no special
    // behaviour can start the harness right away.
    control(json::object());
  }
  fs::path home() const { return tmp / "home"; }
  fs::path app() const { return home() / ".local/share/app.brelvo.desktop"; }
  fs::path config() const { return home() / ".config/app.brelvo.desktop"; }
  fs::path logs() const { return home() / ".local/state/app.brelvo.desktop/logs"; }
  fs::path runtime() const { return app() / "engine-runtime.json"; }
  fs::path engine() const { return tmp / "engine-bin" / "ollama"; }
  // Replaces the whole file, so settings do not add up: writing an empty object after
  // {"die_after_ms":300} takes that setting back.
  void control(const json& c) { write_text(tmp / "engine-control.json", c.dump()); }
  // Holds one entry for each real "serve" start, oldest first, and keeps growing across several
  // harness runs within a test. A "--version" probe adds none, which FindsTheProgramInOrder relies
  // on when it counts.
  std::vector<json> starts() const { return read_jsonl(tmp / "engine-record.jsonl"); }
  std::vector<json> log_events(const std::string& e) const {
    return events_named(read_jsonl(logs() / "desktop-shell.jsonl"), e);
  }
  // These entries override what the harness process would inherit. PATH is cut down to the system
  // folders so that an engine from the developer's own search path does not take part.
  std::map<std::string, std::string> env(bool with_bin = true) const {
    std::map<std::string, std::string> e = {{"BRELVO_BACKEND", (tmp / "bin" / "brelvo-backend").string()},
                                            {"FAKE_ENGINE_CONTROL", (tmp / "engine-control.json").string()},
                                            {"FAKE_ENGINE_RECORD", (tmp / "engine-record.jsonl").string()},
                                            {"BRELVO_HARNESS_ENGINE_WATCH_MS", "100"},
                                            {"PATH", "/usr/bin:/bin"}};
    // Without this entry the variable is truly unset, because Harness also strips any inherited
    // BRELVO_ENGINE_BIN.
    if (with_bin) e["BRELVO_ENGINE_BIN"] = engine().string();
    return e;
  }
  // Every engine the test saw started has ended.
  bool no_engine_left() const {
    // Waits up to 10 s for each recorded process in turn and gives up at the first one still
    // alive. An empty record counts as success, so callers check separately that the expected
    // starts took place.
    for (const auto& s : starts())
      if (!wait_gone(s["pid"].get<pid_t>(), 10s)) return false;
    return true;
  }

  // Lives longer than any Harness declared in a test body, as the fixture is destroyed only after
  // the body has returned; the processes therefore keep their folders until they have ended.
  TempDir tmp;
};

TEST_F(EngineTest, StartsOnceWithItsEnvironmentRuntimeFileAndStopsClean) {
  // Must be in place before the engine starts: the 8192 is expected again below as
  // OLLAMA_CONTEXT_LENGTH.
  write_text(config() / "config.json", R"({"llm":{"engine_context_length":8192}})");
  Harness h(tmp.path(), env());
  ASSERT_TRUE(h.wait_host("ready"));
  json started = h.command("start_engine");
  ASSERT_TRUE(started["ok"].get<bool>()) << started;
  // The port differs from run to run, so it is taken from the reply and all later expectations are
  // built from it.
  int port = started["value"]["port"];
  EXPECT_EQ(started["value"], json({{"host", "127.0.0.1"}, {"port", port}}));
  ASSERT_EQ(starts().size(), 1u);
  json s = starts()[0];
  // The first argument is the full path because the program was named by BRELVO_ENGINE_BIN; one
  // found on PATH is started under its bare name instead.
  EXPECT_EQ(s["argv"], json::array({engine().string(), "serve"}));
  EXPECT_EQ(s["env"]["HOME"], (app() / "engine-home").string());
  EXPECT_EQ(s["env"]["OLLAMA_HOST"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(s["env"]["OLLAMA_MODELS"], (app() / "engine-models").string());
  EXPECT_EQ(s["env"]["OLLAMA_NOHISTORY"], "1");
  EXPECT_EQ(s["env"]["OLLAMA_CONTEXT_LENGTH"], "8192");
  EXPECT_TRUE(fs::is_directory(app() / "engine-home"));
  // The pid in the file has to be the one the engine process recorded about itself, which ties the
  // file to the process that really runs.
  EXPECT_EQ(read_text(runtime()), R"({"host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"models_dir":")" +
                                      (app() / "engine-models").string() + R"(","pid":)" +
                                      std::to_string(s["pid"].get<int>()) + "}");

  // A second start must answer with the running engine's address. The counts of recorded starts
  // and of spawn log lines below show that no further process came and went unnoticed.
  json again = h.command("start_engine");
  EXPECT_EQ(again["value"], started["value"]);
  EXPECT_EQ(h.command("get_engine_info")["value"], started["value"]);
  EXPECT_EQ(starts().size(), 1u) << "a running engine is not started twice";
  EXPECT_EQ(log_events("engine_spawned").size(), 1u);
  EXPECT_EQ(log_events("engine_spawned")[0]["fields"]["port"], port);

  EXPECT_TRUE(h.command("stop_engine")["ok"].get<bool>());
  EXPECT_TRUE(wait_gone(s["pid"].get<pid_t>(), 5s));
  EXPECT_FALSE(fs::exists(runtime()));
  EXPECT_EQ(h.command("get_engine_info")["error"], "engine not running");
  // Sent without an id and without waiting for a reply, since the exit status is the answer to a
  // quit.
  h.send({{"cmd", "__quit"}});
  EXPECT_EQ(h.wait_exit(30s), 0);
  for (const auto& l : h.lines()) EXPECT_NE(l.value("event", ""), "engine-died") << "a stop is no death";
}

// Joins the real backend to the fake engine: the pid and models folder it reports must match the
// engine the shell has just started, so both programs have to agree on where the runtime file lies
// and how it reads.
TEST_F(EngineTest, TheRealBackendFindsTheRunningEngine) {
  auto e = env();
  e["BRELVO_BACKEND"] = BRELVO_BACKEND_BIN;
  Harness h(tmp.path(), e);
  ASSERT_TRUE(h.wait_host("ready"));
  ASSERT_TRUE(h.command("get_backend_info")["ok"].get<bool>());
  ASSERT_TRUE(h.command("start_engine")["ok"].get<bool>());
  json metrics = h.command("backend_request", {{"method", "GET"}, {"path", "/metrics"}});
  ASSERT_EQ(metrics["value"]["status"], 200) << metrics;
  // The proxy hands the backend's body over as a string, so the JSON inside it needs a second
  // parse.
  json engine_figures = parse_json(metrics["value"]["body"].get<std::string>())["engine"];
  EXPECT_EQ(engine_figures["pid"], starts().back()["pid"]) << engine_figures;
  EXPECT_EQ(engine_figures["models_dir"], (app() / "engine-models").string());
  EXPECT_FALSE(engine_figures["memory_bytes"].is_null());
}

TEST_F(EngineTest, FindsTheProgramInOrder) {
  // A variable naming a folder is skipped; the application's engine folder comes next.
  fs::create_directories(app() / "engine");
  fs::create_symlink(FAKE_ENGINE_PROGRAM_BIN, app() / "engine" / "ollama");
  auto e = env(false);
  // The temporary root exists but is a directory, so a check for mere existence would wrongly
  // choose it.
  e["BRELVO_ENGINE_BIN"] = tmp.path().string();
  {
    // The inner block ends this harness before the next one starts. Two at once on the same home
    // would make the later one a second instance, which exits without serving commands.
    Harness h(tmp.path(), e);
    ASSERT_TRUE(h.wait_host("ready"));
    json r = h.command("start_engine");
    ASSERT_TRUE(r["ok"].get<bool>()) << r;
    EXPECT_EQ(starts().back()["argv"][0], (app() / "engine" / "ollama").string());
  }
  // Has to go, or the search would stop at this folder and never come to PATH.
  fs::remove(app() / "engine" / "ollama");

  // On PATH, accepted only when "--version" exits 0 in time.
  e["PATH"] = (tmp / "engine-bin").string() + ":/usr/bin:/bin";
  struct Case {
    json control;
    bool found;
  } cases[] = {{{{"version_exit", 0}}, true}, {{{"version_exit", 1}}, false}, {{{"version_hang", true}}, false}};
  for (const auto& c : cases) {
    control(c.control);
    // The start record runs on through the cases, so each one compares against the count it found.
    size_t before = starts().size();
    Harness h(tmp.path(), e);
    ASSERT_TRUE(h.wait_host("ready"));
    json r = h.command("start_engine");
    EXPECT_EQ(r["ok"].get<bool>(), c.found) << c.control << r;
    if (c.found)
      EXPECT_EQ(starts().back()["argv"][0], "ollama");
    else
      EXPECT_EQ(r["error"], "the built-in AI engine binary was not found");
    EXPECT_EQ(starts().size(), before + (c.found ? 1 : 0));
  }
  EXPECT_TRUE(no_engine_left());
}

// Each failure must give the same wording in the command's reply and in the log detail, and leave
// neither a runtime file nor a process behind. The "stack" field carries the last 14 output lines,
// or an empty text when the engine printed nothing.
TEST_F(EngineTest, FailuresReportTheirTextAndLeaveNoEngine) {
  json twenty = json::array();
  for (int i = 1; i <= 20; ++i) twenty.push_back("line " + std::to_string(i));
  std::string tail;
  for (int i = 7; i <= 20; ++i) tail += (i > 7 ? "\n" : "") + std::string("line ") + std::to_string(i);
  // An engine that ends by itself must be seen ending however slowly it starts: its readiness
  // wait only guards a hang. The one that never listens meets the short one.
  struct Case {
    json control;
    // The short limit shows up in the expected message: 1000 ms becomes "timed out after 1s".
    const char* ready_ms;
    std::string error;
    std::optional<std::string> stack;
  } cases[] = {
      {{{"exit_code", 3}, {"lines", twenty}}, "120000", "it exited immediately at launch (code 3)", tail},
      {{{"kill_self", 9}, {"lines", {"one", "two", "three"}}},
       "120000",
       "it was killed at launch (signal 9)",
       "one\ntwo\nthree"},
      {{{"never_listen", true}}, "1000", "it never started listening (timed out after 1s)", ""},
  };
  for (const auto& c : cases) {
    auto e = env();
    e["BRELVO_HARNESS_ENGINE_READY_MS"] = c.ready_ms;
    Harness h(tmp.path(), e);
    ASSERT_TRUE(h.wait_host("ready"));
    control(c.control);
    // The three cases write to one log, so the cursor is taken before the command; the events
    // counted below are then those of this case alone.
    LogCursor cursor(logs() / "desktop-shell.jsonl");
    json r = h.command("start_engine");
    EXPECT_EQ(r["error"], "the built-in AI engine failed to start: " + c.error) << r;
    auto failed = cursor.events("engine_spawn_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["fields"]["detail"], c.error);
    EXPECT_EQ(failed[0]["fields"]["bin"], engine().string());
    EXPECT_EQ(failed[0]["fields"]["stack"], *c.stack);
    EXPECT_EQ(h.command("get_engine_info")["error"], "engine not running");
  }
  EXPECT_FALSE(fs::exists(runtime()));
  EXPECT_TRUE(no_engine_left());
}

// Rests on neither /usr/bin nor /bin holding a program called "ollama", as those are the folders
// left on PATH.
TEST_F(EngineTest, NoProgramAnywhere) {
  Harness h(tmp.path(), env(false));
  ASSERT_TRUE(h.wait_host("ready"));
  json r = h.command("start_engine");
  EXPECT_EQ(r["error"], "the built-in AI engine binary was not found");
  auto failed = log_events("engine_spawn_failed");
  ASSERT_EQ(failed.size(), 1u);
  // Comparing the whole text shows that there is no "bin" or "stack" field when no program was
  // found to report on.
  EXPECT_EQ(failed[0]["fields"].dump(), R"({"detail":"binary not found"})");
}

TEST_F(EngineTest, OutputReachesTheLogsWithLevels) {
  // The hex form carries a 0xff byte, which a JSON string could not hold. The log event shows it
  // as the replacement character, while engine.log keeps the raw byte.
  control({{"lines", {"level=WARN slow disk", "plain"}},
           {"hex_lines", {"6f6b20ff20626164206661696c6564"}},
           {"err_lines", {"Error loading model"}}});
  Harness h(tmp.path(), env());
  ASSERT_TRUE(h.wait_host("ready"));
  ASSERT_TRUE(h.command("start_engine")["ok"].get<bool>());
  // Four lines are printed but three events are awaited: "plain" has no level and reaches only the
  // file.
  ASSERT_TRUE(wait_until([&] { return log_events("engine_log").size() == 3; }, 20s));
  std::map<std::string, std::string> levels;
  for (const auto& l : log_events("engine_log")) {
    EXPECT_EQ(l["source"], "engine");
    // Keyed by text rather than by position, because lines from the output and error pipes may
    // arrive in either order.
    levels[l["fields"]["detail"]] = l["level"];
  }
  EXPECT_EQ(levels, (std::map<std::string, std::string>{{"level=WARN slow disk", "warn"},
                                                        {"ok \xEF\xBF\xBD bad failed", "error"},
                                                        {"Error loading model", "error"}}));
  // The two pipes interleave in arrival order; each keeps its own order, raw bytes kept.
  std::string file = read_text(logs() / "engine.log");
  std::size_t at = 0;
  for (const char* line : {"level=WARN slow disk\n", "plain\n", "ok \xff bad failed\n"}) {
    // Each search starts where the previous line was found, so a line written out of order is not
    // found and fails the test.
    std::size_t found = file.find(line, at);
    ASSERT_NE(found, std::string::npos) << file;
    at = found;
  }
  EXPECT_NE(file.find("Error loading model\n"), std::string::npos) << file;
  // Three output lines and one error line make four newlines; a fifth would mean something extra
  // or repeated in the file.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 4);
}

// The first engine ends by itself with code 3 and the second is killed by the test, which leaves
// no exit code and is reported as null. Both run under one harness, so a new start after a death
// is covered as well.
TEST_F(EngineTest, DeathIsReportedOnceAndTheFileKept) {
  struct Case {
    json control;
    json code;
  } cases[] = {{{{"die_after_ms", 300}, {"die_code", 3}}, 3}, {json::object(), nullptr}};
  Harness h(tmp.path(), env());
  ASSERT_TRUE(h.wait_host("ready"));
  int deaths = 0;
  for (const auto& c : cases) {
    control(c.control);
    ASSERT_TRUE(h.command("start_engine")["ok"].get<bool>());
    pid_t pid = starts().back()["pid"];
    if (c.code.is_null()) ::kill(pid, SIGKILL);
    ++deaths;
    // Harness keeps all lines it has read, so the number of events found must equal the deaths so
    // far: one in the first pass, two in the second.
    ASSERT_TRUE(wait_until(
        [&] {
          int n = 0;
          for (const auto& l : h.lines()) n += l.value("event", "") == "engine-died";
          return n == deaths;
        },
        20s));
    std::vector<json> events;
    for (const auto& l : h.lines())
      if (l.value("event", "") == "engine-died") events.push_back(l["payload"]);
    EXPECT_EQ(events.back(), c.code);
    EXPECT_EQ(log_events("engine_died").back()["fields"], json({{"exit_code", c.code}}));
    EXPECT_EQ(h.command("get_engine_info")["error"], "engine not running");
    EXPECT_TRUE(fs::exists(runtime())) << "a death keeps the runtime file";
  }
  // Each death also writes a crash report. The files are chosen by name prefix and content, so
  // reports of another kind would not be counted.
  size_t reports = 0;
  for (const auto& name : file_names(logs() / "crash"))
    if (name.starts_with("crash-") && read_text(logs() / "crash" / name).find("\"engine_died\"") != std::string::npos)
      ++reports;
  EXPECT_EQ(reports, 2u);
}

TEST_F(EngineTest, RestartThenStopAndAStubbornEngine) {
  // Stays in force for both engines, as the file is not rewritten; the restart and the later stop
  // each have to get past an ignored SIGTERM.
  control({{"ignore_sigterm", true}});
  Harness h(tmp.path(), env());
  ASSERT_TRUE(h.wait_host("ready"));
  ASSERT_TRUE(h.command("start_engine")["ok"].get<bool>());
  pid_t first = starts().back()["pid"];
  json restarted = h.command("restart_engine");
  ASSERT_TRUE(restarted["ok"].get<bool>()) << restarted;
  // Just one second is allowed after the reply, so ending the old engine has to be part of the
  // restart and not something left running behind it.
  EXPECT_TRUE(wait_gone(first, 1s)) << "the engine ignoring SIGTERM was killed";
  pid_t second = starts().back()["pid"];
  EXPECT_NE(first, second);
  EXPECT_EQ(h.command("get_engine_info")["value"], restarted["value"]);
  h.command("stop_engine");
  EXPECT_TRUE(wait_gone(second, 1s));
  EXPECT_FALSE(fs::exists(runtime()));
  // A window for a wrong death report to show: long enough for every watcher to pass its poll on
  // an idle machine; a slower machine only narrows it.
  std::this_thread::sleep_for(500ms);
  for (const auto& l : h.lines()) EXPECT_NE(l.value("event", ""), "engine-died");
}

// A process of the test, started as `program args...`, killed and reaped at the end.
class Process {
 public:
  Process(const std::string& program, std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    // Moves the arguments into the member first and then takes pointers into it, so the pointers
    // refer to strings this object owns. A pointer into the parameter would dangle after the move.
    for (auto& a : args_ = std::move(args)) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so the program must be given as a path. The child gets the
    // test's own environment, including variables set through ScopedEnv.
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  }
  ~Process() {
    ::kill(pid_, SIGKILL);
    int raw;
    ::waitpid(pid_, &raw, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};

// A process named by a left-over runtime file is ended only if it is the engine program and had
// started by the time the file was written. The second row fails the first condition, the third
// row the second one; both processes must survive, and their files stay.
TEST_F(EngineTest, ReclaimEndsOnlyAnOlderEngine) {
  control({{"never_listen", true}});
  // This engine is started by the test itself and not by the harness, so its control file has to
  // be named in the test's own environment.
  ScopedEnv control_env("FAKE_ENGINE_CONTROL", (tmp / "engine-control.json").string());
  auto runtime_for = [&](pid_t pid) {
    return R"({"host":"127.0.0.1","port":1,"models_dir":"m","pid":)" + std::to_string(pid) + "}";
  };
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool file_older = false;
    bool ended;
  } cases[] = {
      {engine().string(), {"serve"}, false, true},
      {"/bin/sleep", {"60"}, false, false},
      {engine().string(), {"serve"}, true, false},
  };
  for (const auto& c : cases) {
    Process p(c.program, c.args);
    // The file written next must not look older than the process, or the first row would be passed
    // over for the same reason as the third.
    ASSERT_TRUE(wait_until(
        [&] { return shell::process_started_no_later_than(p.pid(), fs::file_time_type::clock::now()); }, 5s));
    write_text(runtime(), runtime_for(p.pid()));
    // Sets the file back by an hour, before the process began: its pid could then be a number that
    // the system has given to another process since.
    if (c.file_older) fs::last_write_time(runtime(), fs::file_time_type::clock::now() - 1h);
    LogCursor cursor(logs() / "desktop-shell.jsonl");
    // Checked while the harness runs: its quit removes the file.
    Harness h(tmp.path(), env());
    ASSERT_TRUE(h.wait_host("ready"));
    // For a process that must survive, 200 ms is a window in which a wrong kill would show;
    // wait_gone then returns false, which is the expected value.
    EXPECT_EQ(wait_gone(p.pid(), c.ended ? 10s : 200ms), c.ended) << c.program;
    EXPECT_EQ(fs::exists(runtime()), !c.ended);
    auto reclaimed = cursor.events("stale_engine_reclaimed");
    ASSERT_EQ(reclaimed.size(), c.ended ? 1u : 0u);
    if (c.ended) {
      EXPECT_EQ(reclaimed[0]["fields"], json({{"pid", p.pid()}}));
    }
  }
  // An unreadable record names no process to end, so the start goes on and leaves the file as it
  // was.
  write_text(runtime(), "{not json");
  Harness h(tmp.path(), env());
  ASSERT_TRUE(h.wait_host("ready"));
  EXPECT_EQ(read_text(runtime()), "{not json");
}

TEST_F(EngineTest, QuitLeavesNoEngineDuringStartOrWhileRunning) {
  for (bool during_start : {true, false}) {
    // With a delay of 60 s the start is still pending when the quit comes. As the exit must follow
    // within 30 s, the quit cannot simply sit the start out.
    control(during_start ? json{{"listen_delay_ms", 60000}} : json::object());
    size_t before = starts().size();
    Harness h(tmp.path(), env());
    ASSERT_TRUE(h.wait_host("ready"));
    if (during_start) {
      // Sent by hand because command() would block until the reply. The id 1000 lies far above
      // those Harness hands out itself, which count up from 1.
      h.send({{"id", 1000}, {"cmd", "start_engine"}});
      // Waits for the engine's own record, so that a process truly exists for the quit to end.
      ASSERT_TRUE(wait_until([&] { return starts().size() == before + 1; }, 20s));
      // The start waits on the worker; the thread that delivers commands stays free.
      EXPECT_TRUE(h.command("crash_state")["ok"].get<bool>());
      for (const auto& l : h.lines()) EXPECT_NE(l.value("id", 0), 1000) << "the start cannot have finished";
    } else {
      ASSERT_TRUE(h.command("start_engine")["ok"].get<bool>());
    }
    h.send({{"cmd", "__quit"}});
    EXPECT_EQ(h.wait_exit(30s), 0);
    EXPECT_TRUE(wait_gone(starts().back()["pid"].get<pid_t>(), 10s)) << during_start;
    EXPECT_FALSE(fs::exists(runtime())) << during_start;
  }
}

}  // namespace
}  // namespace brelvo::testing
