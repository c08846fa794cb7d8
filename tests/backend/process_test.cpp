// The real brelvo-backend binary: options, runtime-info file, authentication, signals and the
// supervisor watchdog.
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <regex>

namespace brelvo {
namespace {

using namespace std::chrono_literals;
using testing::BackendProcess;
using testing::ChildProcess;
using testing::TempDir;

// The key order, the spacing and the loopback host are all fixed here, so a reader of the file may
// rely on the exact text and not just on its being JSON.
TEST(BackendProcess, RuntimeFileIsExactAndOwnerOnly) {
  BackendProcess backend;
  std::string text = testing::read_text(backend.runtime_file());
  // The raw string needs its own delimiter, since the pattern itself contains a closing
  // parenthesis followed by a quote. The whole text has to match, so even a trailing newline
  // fails.
  std::regex shape(R"re(^\{"host": "127\.0\.0\.1", "port": (\d+), "token": "([A-Za-z0-9_-]{43})", "pid": (\d+)\}$)re");
  std::smatch m;
  // Fatal on a mismatch, because the captures read below would be empty and std::stoi would throw.
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  EXPECT_EQ(std::stoi(m[1]), backend.port());
  EXPECT_EQ(std::stoi(m[3]), backend.process().pid());
  struct stat st {};
  ASSERT_EQ(::stat(backend.runtime_file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(backend.process().stdout_text().find("[backend] runtime info -> " + backend.runtime_file().string()),
            std::string::npos);
  EXPECT_EQ(backend.process().stdout_text().find(backend.token()), std::string::npos) << "the token is never printed";

  // Stopping first means that the diagnostics read below also hold what was logged during the
  // shutdown.
  EXPECT_EQ(backend.stop(), 0);
  EXPECT_TRUE(fs::exists(backend.runtime_file())) << "the file outlives the process";
  for (const auto& line : backend.diagnostics_lines()) EXPECT_EQ(line.dump().find(backend.token()), std::string::npos);
}

TEST(BackendProcess, HealthIsOpenAndEveryOtherRouteNeedsTheToken) {
  BackendProcess backend;
  // The free http_request sends just the headers it is given, so this request carries no token;
  // backend.get and backend.request add it.
  auto health = testing::http_request(backend.port(), "GET", "/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(health.json_body(), json({{"ok", true}, {"version", "3.0.2"}}));

  // Each entry fails in its own way: no header, a short token, one of the right length, the real
  // token with one character more, and the real token behind a lower-case scheme. Prefix or length
  // checks alone would let some of them through.
  const std::vector<std::map<std::string, std::string>> refused = {
      {},
      {{"Authorization", "Bearer wrong"}},
      {{"Authorization", "Bearer " + std::string(43, 'A')}},
      {{"Authorization", "Bearer " + backend.token() + "x"}},
      {{"Authorization", "bearer " + backend.token()}},
  };
  for (const auto& headers : refused) {
    auto r = testing::http_request(backend.port(), "GET", "/tasks", "", headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json_body(), json({{"detail", "unauthorized"}}));
    auto w = testing::http_request(backend.port(), "POST", "/tasks/import", "[]", headers);
    EXPECT_EQ(w.status, 401);
  }
  // Checked before the authorised requests, so that nothing they do can be taken for the work of a
  // refused import.
  EXPECT_FALSE(fs::exists(backend.data_dir() / "queue.json")) << "a refused request does no work";
  EXPECT_EQ(backend.get("/tasks").status, 200);
  EXPECT_EQ(backend.request("POST", "/tasks/import", "{not json").status, 422);
  // Sent without a token: a path that matches no route answers 404, not 401.
  EXPECT_EQ(testing::http_request(backend.port(), "GET", "/no/such/route").status, 404);
}

TEST(BackendProcess, ForeignOriginGetsNoCorsAllowance) {
  BackendProcess backend;
  // Browsers send a preflight without credentials, so it is answered by its origin and not by the
  // token: 400 for a foreign one, 200 for the application's own, although GET /tasks itself is
  // guarded.
  auto pre = testing::http_request(backend.port(), "OPTIONS", "/tasks", "",
                                   {{"Origin", "http://127.0.0.1:9"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(pre.status, 400);
  EXPECT_EQ(pre.headers.count("Access-Control-Allow-Origin"), 0u);
  auto own = testing::http_request(backend.port(), "OPTIONS", "/tasks", "",
                                   {{"Origin", "brelvo://localhost"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.headers["Access-Control-Allow-Origin"], "brelvo://localhost");
  // An ordinary request from a foreign origin is still served. It is the absent header that makes
  // a browser withhold the answer from the page.
  auto plain = backend.request("GET", "/health", "", {{"Origin", "http://127.0.0.1:9"}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.count("Access-Control-Allow-Origin"), 0u);
}

TEST(BackendProcess, SigtermAndSigintStopGracefully) {
  for (int sig : {SIGTERM, SIGINT}) {
    // A new process for each signal, since each signal ends the one it is sent to.
    BackendProcess backend;
    auto started = std::chrono::steady_clock::now();
    backend.process().signal(sig);
    // The wait is longer than the 3 s limit below, so a slow stop is reported as slow, with its
    // exit status still checked.
    EXPECT_EQ(backend.process().wait(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "within the desktop program's grace period";
    bool stopped = false;
    for (const auto& l : backend.diagnostics_lines()) stopped = stopped || l["event"] == "backend_stop";
    EXPECT_TRUE(stopped);
  }
}

TEST(BackendProcess, EndsWhenItsSupervisorIsGone) {
  TempDir dir;
  ChildProcess supervisor({.argv = {"/bin/sleep", "600"}, .log_dir = dir / "sup"});
  // The blanks around the number are deliberate: they must be tolerated, or the backend would have
  // no supervisor to watch and would outlive it.
  BackendProcess backend({.env = {{"BRELVO_SUPERVISOR_PID", " " + std::to_string(supervisor.pid()) + " "}}});
  // An empty result means that the process was still running when the time ran out.
  EXPECT_FALSE(backend.process().wait(2500ms).has_value()) << "alive while the supervisor lives";
  supervisor.signal(SIGKILL);
  // Reaps the killed process, so its pid no longer exists when the watchdog looks. The next test
  // covers the state before reaping.
  supervisor.wait(5s);
  EXPECT_EQ(backend.process().wait(10s), 0) << "the watchdog's SIGTERM takes the graceful path";
}

TEST(BackendProcess, EndsWhenItsSupervisorDiesUnreaped) {
  TempDir dir;
  ChildProcess supervisor({.argv = {"/bin/sleep", "600"}, .log_dir = dir / "sup"});
  BackendProcess backend({.env = {{"BRELVO_SUPERVISOR_PID", std::to_string(supervisor.pid())}}});
  // Killed and left unreaped: a zombie still answers signal 0, yet the supervisor is gone.
  ::kill(supervisor.pid(), SIGKILL);
  EXPECT_EQ(backend.process().wait(10s), 0) << "a zombie supervisor counts as gone";
  // Reaped only after the backend has ended; doing it earlier would turn this into the previous
  // test.
  supervisor.wait(5s);
}

TEST(BackendProcess, InvalidOrEmptySupervisorPid) {
  // A value that is not a number is reported and then ignored: the backend runs on and answers
  // requests.
  BackendProcess invalid({.env = {{"BRELVO_SUPERVISOR_PID", "abc"}}});
  EXPECT_NE(invalid.process().stdout_text().find("[backend] ignoring invalid BRELVO_SUPERVISOR_PID='abc'"),
            std::string::npos);
  EXPECT_EQ(invalid.get("/health").status, 200);
  BackendProcess empty({.env = {{"BRELVO_SUPERVISOR_PID", ""}}});
  EXPECT_EQ(empty.process().stdout_text().find("ignoring"), std::string::npos);
}

TEST(BackendProcess, StandaloneModePrintsAddressAndToken) {
  TempDir dir;
  // No --token-file is given, and the address and token are expected on stdout instead.
  ChildProcess p(
      {.argv = {BRELVO_BACKEND_BIN},
       .env = {{"BRELVO_CONFIG", (dir / "c" / "config.json").string()}, {"BRELVO_LOG_DIR", (dir / "l").string()}},
       .cwd = dir / "w",
       .log_dir = dir / "p"});
  std::smatch m;
  std::regex line(R"(\[backend\] http://127\.0\.0\.1:(\d+)  token=([A-Za-z0-9_-]{43}))");
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::string out = p.stdout_text();
        return std::regex_search(out, m, line);
      },
      30s));
  // The matches in m point into the string that was searched, and the one inside the lambda is
  // gone once it returns. The output is therefore read again into a string that outlives the uses
  // of m.
  std::string out = p.stdout_text();
  ASSERT_TRUE(std::regex_search(out, m, line));
  EXPECT_EQ(
      testing::http_request(std::stoi(m[1]), "GET", "/tasks", "", {{"Authorization", "Bearer " + m[2].str()}}).status,
      200);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}

TEST(BackendProcess, OptionErrorsAndStartupFailures) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stderr_part;
  };
  // Usage errors exit with 2. Text that is no integer and an integer outside the port range get
  // different messages, and "-1" is taken as the value of --port, not as another option.
  const Case cases[] = {
      {{"--port", "abc"}, 2, "argument --port: invalid int value: 'abc'"},
      {{"--bogus"}, 2, "unrecognized arguments: --bogus"},
      {{"--port"}, 2, "expected one argument"},
      {{"--port", "70000"}, 2, "argument --port: '70000' is not a port"},
      {{"--port", "-1"}, 2, "argument --port: '-1' is not a port"},
      {{"--help"}, 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> argv = {BRELVO_BACKEND_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The counter gives each child its own log folder, so the output of one case cannot satisfy
    // the check of another.
    ChildProcess p({.argv = argv, .log_dir = dir / std::to_string(n++)});
    EXPECT_EQ(p.wait(10s), c.status) << c.args[0];
    EXPECT_NE(p.stderr_text().find(c.stderr_part), std::string::npos) << p.stderr_text();
  }

  // A port already taken, and a configuration that cannot be parsed: exit 1, no runtime file.
  BackendProcess running;
  // The running backend holds its port until the test ends, so this one cannot bind it. Startup
  // failures exit with 1, apart from the 2 of option errors.
  ChildProcess taken({.argv = {BRELVO_BACKEND_BIN, "--port", std::to_string(running.port()), "--token-file",
                               (dir / "rt1.json").string()},
                      .env = {{"BRELVO_CONFIG", (dir / "c1" / "config.json").string()}},
                      .cwd = dir / "w1",
                      .log_dir = dir / "taken"});
  EXPECT_EQ(taken.wait(30s), 1);
  EXPECT_FALSE(fs::exists(dir / "rt1.json"));

  // Well-formed JSON with an unexpected key: it is refused for its content, not its syntax.
  testing::write_text(dir / "c2" / "config.json", R"({"llm": {"unknown_key": 1}})");
  ChildProcess broken({.argv = {BRELVO_BACKEND_BIN, "--token-file", (dir / "rt2.json").string()},
                       .env = {{"BRELVO_CONFIG", (dir / "c2" / "config.json").string()}},
                       .cwd = dir / "w2",
                       .log_dir = dir / "broken"});
  EXPECT_EQ(broken.wait(30s), 1);
  EXPECT_FALSE(fs::exists(dir / "rt2.json"));
  EXPECT_NE(broken.stderr_text().find("unknown_key"), std::string::npos) << "the user can see why";
  std::string logged;
  // No BRELVO_LOG_DIR is set here, and the log is looked for in a folder beside the configuration.
  // All its files are joined, so their names do not matter.
  for (const auto& e : fs::directory_iterator(dir / "c2" / "logs")) logged += testing::read_text(e.path());
  EXPECT_NE(logged.find("backend_start_failed"), std::string::npos);
  EXPECT_NE(logged.find("unknown_key"), std::string::npos);
}

}  // namespace
}  // namespace brelvo
