// Which backend runs and how it is started: the launch choice, the texts that name it, the exact
// process start, and the process primitives under it.
#include "desktop_test_util.h"
#include "lib/backend_launch.h"
#include "lib/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

namespace brelvo::shell {
namespace {

using testing::read_jsonl;
using testing::TempDir;
using testing::wait_until;
using testing::write_text;

// Every test executable of the core logs into a private folder, set before any thread starts.
struct PrivateLogs {
  PrivateLogs() {
    std::string pattern = (fs::temp_directory_path() / "brelvo-core-test-XXXXXX").string();
    if (::mkdtemp(pattern.data())) {
      ::setenv("BRELVO_LOG_DIR", (fs::path(pattern) / "logs").c_str(), 1);
      ::setenv("BRELVO_CONFIG", (fs::path(pattern) / "config" / "config.json").c_str(), 1);
    }
  }
} private_logs;

Environment env_of(std::map<std::string, std::string> values) {
  Environment env;
  for (const auto& [k, v] : values) env.set(k, v);
  return env;
}

TEST(BackendLaunch, ChoiceTable) {
  TempDir tmp;
  fs::path exe_empty = tmp / "exe-empty", exe_link = tmp / "exe-link", exe_none = tmp / "exe-none";
  write_text(exe_empty / "brelvo-backend", "");
  write_text(tmp / "real-backend", "#!/bin/sh\n");
  fs::create_directories(exe_link);
  fs::create_symlink(tmp / "real-backend", exe_link / "brelvo-backend");
  fs::create_directories(exe_none / "brelvo-backend");  // a folder of that name is no program

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> exe_dir;
    std::optional<BackendLaunch> expected;
  };
  std::vector<Case> cases = {
      {"the variable wins, unchecked",
       {{"BRELVO_BACKEND", "/nowhere/brelvo-backend"}},
       exe_link,
       Sidecar{"/nowhere/brelvo-backend"}},
      {"an empty value counts as set", {{"BRELVO_BACKEND", ""}}, exe_link, Sidecar{""}},
      {"invalid UTF-8 counts as unset",
       {{"BRELVO_BACKEND", "\xff\xfe"}},
       exe_link,
       Sidecar{exe_link / "brelvo-backend"}},
      {"packaged program beside the executable, link path kept", {}, exe_link, Sidecar{exe_link / "brelvo-backend"}},
      // Nothing else is run in place of a missing or empty backend, whatever lies around.
      {"zero-length packaged program",
       {{"BRELVO_INTERPRETER", "py"}, {"BRELVO_PROJECT_ROOT", tmp.path().string()}},
       exe_empty,
       std::nullopt},
      {"a folder in its place", {}, exe_none, std::nullopt},
      {"no executable folder", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(backend_launch(env_of(c.env), c.exe_dir), c.expected) << c.name;
  EXPECT_EQ(describe(Sidecar{"/opt/b"}), "sidecar:/opt/b");
  EXPECT_EQ(missing_backend_message(fs::path("/opt/brelvo")),
            "Failed to start the backend: /opt/brelvo/brelvo-backend is missing or empty. Reinstall Brelvo.");
}

TEST(BackendLaunch, StartupHelpText) {
  std::string sidecar = startup_help(Sidecar{"/opt/brelvo/brelvo-backend"});
  std::vector<std::string> lines;
  size_t pos = 0;
  while (true) {
    size_t end = sidecar.find('\n', pos);
    lines.push_back(sidecar.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  ASSERT_EQ(lines.size(), 6u) << sidecar;
  EXPECT_EQ(lines[0], "The backend bundled with the app did not start in time.");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[3], "  /opt/brelvo/brelvo-backend");
  EXPECT_EQ(lines[5], "Logs: " + std::string(std::getenv("BRELVO_LOG_DIR")));
}

TEST(BackendLaunch, SpawnRequestTable) {
  Environment base = env_of({{"PATH", "/usr/bin"}, {"BRELVO_CONFIG", "/c/config.json"}});
  Environment with_hf = base;
  with_hf.set("HF_HOME", "");
  fs::path rt = "/data/backend-runtime.json", app = "/data";

  auto sidecar = backend_spawn_request(Sidecar{"/opt/b"}, rt, app, base, 4242);
  EXPECT_EQ(sidecar.program, "/opt/b");
  EXPECT_EQ(sidecar.args, (std::vector<std::string>{"--token-file", "/data/backend-runtime.json"}));
  EXPECT_EQ(sidecar.cwd, app);
  EXPECT_EQ(sidecar.env,
            (std::vector<std::string>{"BRELVO_CONFIG=/c/config.json", "BRELVO_ENGINE_RUNTIME=/data/engine-runtime.json",
                                      "BRELVO_SUPERVISOR_PID=4242", "HF_HOME=/data/models", "PATH=/usr/bin"}));

  auto sidecar_hf = backend_spawn_request(Sidecar{"/opt/b"}, rt, app, with_hf, 4242);
  EXPECT_NE(std::find(sidecar_hf.env.begin(), sidecar_hf.env.end(), "HF_HOME="), sidecar_hf.env.end())
      << "an HF_HOME already present, even empty, is kept";
}

TEST(BackendLaunch, SpawnedProcessGetsExactlyItsCommandLineFoldersAndStreams) {
  TempDir tmp;
  fs::path app = tmp / "app";
  fs::create_directories(app);
  fs::path rt = app / "backend-runtime.json";
  write_text(app / "fake-backend.json", R"({"default": {"write_runtime": false, "serve": false, "exit_after_ms": 0}})");
  // A descriptor without close-on-exec must still not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);

  Environment env = Environment::current();
  env.unset("HF_HOME");
  auto request = backend_spawn_request(Sidecar{FAKE_BACKEND_BIN}, rt, app, env, ::getpid());
  auto child = ChildProcess::spawn(request);
  auto status = child.wait();
  ::close(leaked);
  ASSERT_TRUE(status && status->code == 0);

  auto spawns = read_jsonl(app / "fake-backend-spawns.jsonl");
  ASSERT_EQ(spawns.size(), 1u);
  const json& s = spawns[0];
  EXPECT_EQ(s["argv"], json::array({FAKE_BACKEND_BIN, "--token-file", rt.string()}));
  EXPECT_EQ(s["cwd"], fs::canonical(app).string());
  EXPECT_EQ(s["env"]["BRELVO_SUPERVISOR_PID"], std::to_string(::getpid()));
  EXPECT_EQ(s["env"]["BRELVO_ENGINE_RUNTIME"], (app / "engine-runtime.json").string());
  EXPECT_EQ(s["env"]["HF_HOME"], (app / "models").string());
  EXPECT_EQ(s["env"]["BRELVO_LOG_DIR"], std::getenv("BRELVO_LOG_DIR"));
  EXPECT_EQ(s["env"].size(), env.entries().size() + 3);
  EXPECT_EQ(s["fds"], json::array({0, 1, 2}));
}

TEST(Process, SpawnFailuresCarryTheSystemText) {
  try {
    ChildProcess::spawn({.program = "/nonexistent/brelvo-backend"});
    FAIL() << "spawned a missing program";
  } catch (const SpawnError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
  TempDir tmp;
  EXPECT_THROW(ChildProcess::spawn({.program = "/bin/true", .cwd = tmp / "missing"}), SpawnError);
}

TEST(Process, TerminateEscalatesOnlyWhenTermIsIgnored) {
  struct Case {
    const char* script;
    int signal;
  };
  // Each script touches the file named by $0 once its trap is in place.
  for (const auto& c : {Case{": > \"$0\"; exec sleep 30", SIGTERM},
                        Case{"trap '' TERM; : > \"$0\"; while :; do sleep 0.1; done", SIGKILL}}) {
    TempDir tmp;
    const fs::path ready = tmp / "ready";
    auto child = ChildProcess::spawn(
        {.program = "/bin/sh", .args = {"-c", c.script, ready.string()}, .env = {"PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(30))) << c.script;
    EXPECT_FALSE(child.try_wait());
    auto start = std::chrono::steady_clock::now();
    terminate_child(child, std::chrono::milliseconds(1500), std::chrono::milliseconds(50));
    auto status = child.try_wait();
    ASSERT_TRUE(status) << c.script;
    EXPECT_FALSE(status->code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
    if (c.signal == SIGKILL) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    }
    EXPECT_FALSE(child.signal(0)) << "a reaped child is never signalled";
  }
}

TEST(Process, CaptureAndStartTimes) {
  auto out = run_capture("ps", {"-p", std::to_string(::getpid()), "-o", "command="});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("test_desktop_core"), std::string::npos) << *out;
  EXPECT_FALSE(run_capture("/nonexistent/ps", {}));

  TempDir tmp;
  write_text(tmp / "f", "x");
  auto now = fs::last_write_time(tmp / "f");
  EXPECT_TRUE(process_started_no_later_than(::getpid(), now));
  EXPECT_FALSE(process_started_no_later_than(::getpid(), now - std::chrono::hours(24 * 365 * 30)));
  EXPECT_FALSE(process_started_no_later_than(0, now));
}

}  // namespace
}  // namespace brelvo::shell
