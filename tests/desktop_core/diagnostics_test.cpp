// Folders, the one-time legacy copy, the shell log, crash reports, the session lock and the panic
// guard. These tests change the process environment, so they live in their own executable and
// start no thread that outlives a test.
#include "desktop_test_util.h"
#include "shell_diagnostics/app_paths.h"
#include "shell_diagnostics/crash.h"
#include "shell_diagnostics/panic.h"
#include "shell_diagnostics/shell_log.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <regex>
#include <set>
#include <thread>

namespace brelvo::shell {
namespace {

using testing::events_named;
using testing::file_names;
using testing::read_jsonl;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Matches exactly 24 characters, such as 2024-01-02T03:04:05.678Z. The line format test cuts out
// that many, so the two belong together.
const std::regex kTs(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");

// Gives each test a home folder of its own and removes the variables that steer the folder choice,
// so that neither the developer's settings nor real files play a part.
class DesktopDiagnostics : public ::testing::Test {
 protected:
  DesktopDiagnostics()
      : env_({{"HOME", (tmp_ / "home").string()},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"XDG_STATE_HOME", std::nullopt},
              {"XDG_DATA_HOME", std::nullopt},
              {"BRELVO_CONFIG", std::nullopt},
              {"BRELVO_LOG_DIR", std::nullopt}}) {}

  fs::path home() const { return tmp_ / "home"; }
  // The expected folders are spelled out by hand and not taken from the functions under test,
  // which would otherwise confirm their own mistakes.
  fs::path native() const { return home() / ".config" / "app.brelvo.desktop"; }
  fs::path native_logs() const { return home() / ".local/state/app.brelvo.desktop/logs"; }
  fs::path legacy() const { return home() / ".config" / "brelvo"; }
  // Tells a variable that is absent from one set to the empty string.
  std::string env(const char* name) const {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
  }

  // Has to stay declared before `env_`: members are initialized in declaration order, and the
  // environment is built from this path.
  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(DesktopDiagnostics, ExplicitConfigUsesItsFolderWithoutMigration) {
  fs::path f = tmp_ / "chosen";
  // Bait: with a legacy config in place, the missing native file below shows that an explicit
  // config turns the copy off.
  write_text(legacy() / "config.json", "{}");
  ::setenv("BRELVO_CONFIG", (f / "config.json").c_str(), 1);
  init_app_paths();

  EXPECT_EQ(config_dir(), f);
  EXPECT_EQ(logs_dir(), f / "logs");
  EXPECT_EQ(crash_dir(), f / "crash");
  // With an explicit config the logs folder follows from the config's folder, so nothing is
  // exported for it.
  EXPECT_EQ(env("BRELVO_LOG_DIR"), "<unset>");
  EXPECT_FALSE(fs::exists(native() / "config.json"));
  auto lines = read_jsonl(f / "logs" / "desktop-shell.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "app_paths_resolved");
  // A null `migrated_files` says that no copy took place; after a copy the field holds a number.
  EXPECT_EQ(lines[0]["fields"], json({{"config_dir", f.string()},
                                      {"log_dir", (f / "logs").string()},
                                      {"migrated_files", nullptr},
                                      {"source", "explicit_env"}}));
}

TEST_F(DesktopDiagnostics, NativeFoldersAreExportedWhenNothingIsGiven) {
  init_app_paths();
  // The result is published through the environment: logs_dir() and the shell log find the folder
  // there, and a later init_app_paths() sees it as well.
  EXPECT_EQ(env("BRELVO_CONFIG"), (native() / "config.json").string());
  EXPECT_EQ(env("BRELVO_LOG_DIR"), native_logs().string());
  EXPECT_EQ(crash_dir(), native_logs() / "crash");
  auto lines = read_jsonl(native_logs() / "desktop-shell.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["fields"]["source"], "native");
  EXPECT_TRUE(lines[0]["fields"]["migrated_files"].is_null());
  EXPECT_EQ(lines[0]["fields"]["config_dir"], native().string());
}

TEST_F(DesktopDiagnostics, LegacyFolderIsCopiedOnceWithPermissions) {
  write_text(legacy() / "config.json", R"({"a": 1})");
  write_text(legacy() / "mcp-tokens.json", "secret");
  ::chmod((legacy() / "mcp-tokens.json").c_str(), 0600);
  write_text(legacy() / "logs" / "old.jsonl", "line\n");
  write_text(legacy() / "logs" / "sub" / "nested.txt", "x");
  write_text(legacy() / "crash" / "crash-20240101-000000000.json", "{}");
  init_app_paths();

  EXPECT_EQ(read_text(native() / "config.json"), R"({"a": 1})");
  struct stat st {};
  ASSERT_EQ(::stat((native() / "mcp-tokens.json").c_str(), &st), 0);
  // The copy must keep the mode, or a file readable by its owner alone would become readable to
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(native_logs() / "old.jsonl"), "line\n");
  // Folders are copied one level deep, so `sub` is left behind. The crash folder arrives because
  // it is copied separately, into the native logs folder.
  EXPECT_FALSE(fs::exists(native_logs() / "sub"));
  EXPECT_TRUE(fs::exists(native_logs() / "crash" / "crash-20240101-000000000.json"));
  EXPECT_TRUE(fs::exists(legacy() / "config.json")) << "the legacy folder is only read";

  // config_migrated is written before the variables are set: into the native config folder's logs.
  auto early = read_jsonl(native() / "logs" / "desktop-shell.jsonl");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0]["event"], "config_migrated");
  // The count covers the config folder's two files, config.json and mcp-tokens.json; the copied
  // log and the crash report are not included.
  EXPECT_EQ(early[0]["fields"], json({{"files", 2}, {"from", legacy().string()}, {"to", native().string()}}));
  auto resolved = events_named(read_jsonl(native_logs() / "desktop-shell.jsonl"), "app_paths_resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0]["fields"]["source"], "native_migrated");
  EXPECT_EQ(resolved[0]["fields"]["migrated_files"], 2);

  // A second start with the native config.json present copies nothing, even newer legacy files.
  write_text(legacy() / "config.json", R"({"a": 2})");
  ::unsetenv("BRELVO_CONFIG");
  ::unsetenv("BRELVO_LOG_DIR");
  // The variables exported by the first call had to be removed first, or this call would take the
  // config path as an explicit choice and never reach the check for a native file.
  init_app_paths();
  EXPECT_EQ(read_text(native() / "config.json"), R"({"a": 1})");
  auto again = events_named(read_jsonl(native_logs() / "desktop-shell.jsonl"), "app_paths_resolved");
  // Both starts append to the same log: the first line says native_migrated, the second plain
  // native.
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["fields"]["source"], "native");
}

TEST_F(DesktopDiagnostics, FolderChoicesFollowTheEnvironment) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    fs::path config, logs, crash, data;
  };
  fs::path t = tmp_.path();
  // The second row shows that an empty XDG variable counts as unset: it expects the same folders
  // as the first row.
  std::vector<Case> cases = {
      {{}, native(), native_logs(), native_logs() / "crash", home() / ".local/share/app.brelvo.desktop"},
      {{{"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", ""}, {"XDG_DATA_HOME", ""}},
       native(),
       native_logs(),
       native_logs() / "crash",
       home() / ".local/share/app.brelvo.desktop"},
      {{{"XDG_CONFIG_HOME", (t / "c").string()},
        {"XDG_STATE_HOME", (t / "s").string()},
        {"XDG_DATA_HOME", (t / "d").string()}},
       t / "c/app.brelvo.desktop",
       t / "s/app.brelvo.desktop/logs",
       t / "s/app.brelvo.desktop/logs/crash",
       t / "d/app.brelvo.desktop"},
      // A logs folder given without a config file is replaced by the native one.
      {{{"BRELVO_LOG_DIR", (t / "mine").string()}},
       native(),
       native_logs(),
       native_logs() / "crash",
       home() / ".local/share/app.brelvo.desktop"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ScopedEnv scoped(cases[i].env);
    // The previous round exported BRELVO_CONFIG, and no case sets it. Left in place, it would turn
    // every later round into an explicit config and hide the case's own variables.
    ScopedEnv reset({{"BRELVO_CONFIG", std::nullopt}});
    init_app_paths();
    EXPECT_EQ(config_dir(), cases[i].config) << "case " << i;
    EXPECT_EQ(logs_dir(), cases[i].logs) << "case " << i;
    EXPECT_EQ(crash_dir(), cases[i].crash) << "case " << i;
    EXPECT_EQ(app_data_dir(), cases[i].data) << "case " << i;
    ::unsetenv("BRELVO_LOG_DIR");
  }
}

TEST_F(DesktopDiagnostics, HomeComesFromThePasswordDatabaseWithoutHome) {
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  // An absent HOME and an empty one must both fall back to the password database.
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv scoped({{"HOME", home}});
    EXPECT_EQ(home_dir(), fs::path(pw->pw_dir));
    // Guards against falling back to the shared temporary folder while a password entry exists.
    EXPECT_NE(home_dir(), fs::temp_directory_path());
    EXPECT_EQ(native_app_dir(), fs::path(pw->pw_dir) / ".config" / "app.brelvo.desktop");
  }
}

// Without HOME and without a password entry: a private folder, never the shared one, and never
// a folder someone else planted under the expected name.
TEST_F(DesktopDiagnostics, HomeWithoutAnyEntryIsAPrivateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a password entry";
  constexpr uid_t kNobodyKnown = 54321;
  // The test rests on this id having no password entry; on a machine that has one, it stops here
  // instead of checking the wrong path.
  ASSERT_EQ(::getpwuid(kNobodyKnown), nullptr);
  fs::path shared_tmp = tmp_ / "tmp";
  fs::create_directories(shared_tmp);
  ::chmod(shared_tmp.c_str(), 01777);
  // The first round leaves the expected name free, so home_dir() should take it. The second puts a
  // folder of root's there, open to all, and home_dir() has to choose another.
  for (bool planted : {false, true}) {
    fs::path expected = shared_tmp / ("brelvo-home-" + std::to_string(kNobodyKnown));
    if (planted) {
      std::error_code ec;
      // Clears the folder the first round's child created; it belongs to that user and would not
      // count as planted by someone else.
      fs::remove_all(expected, ec);
      fs::create_directories(expected);
      ::chmod(expected.c_str(), 0777);  // owned by root, open to all
    }
    // Giving up root can't be undone, so the check runs in a child and the parent keeps its rights
    // for the next round and the cleanup.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through _exit, which skips the destructors that would delete the
    // parent's temporary folder and keeps it out of the test runner. Each failed check has its own
    // code, 10 to 15, which the parent prints as part of the status.
    if (pid == 0) {
      ::unsetenv("HOME");
      ::setenv("TMPDIR", shared_tmp.c_str(), 1);
      // The group goes first: once the user id has changed, the process no longer has the right to
      // change its group.
      if (::setgid(kNobodyKnown) != 0 || ::setuid(kNobodyKnown) != 0) ::_exit(10);
      fs::path home = home_dir();
      struct stat st {};
      // lstat doesn't follow links, so a symbolic link to a folder is refused here as well.
      if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) ::_exit(11);
      // The mask 077 covers the rights of group and others: mode 0700 leaves 0 and passes, 0755
      // leaves 055 and fails.
      if (st.st_uid != kNobodyKnown || (st.st_mode & 077) != 0) ::_exit(12);
      if (home == shared_tmp || home.parent_path() != shared_tmp) ::_exit(13);
      // Exits when both sides agree. Unplanted, the home must be the expected folder (true against
      // false, passes); planted, using that same folder gives true against true and ends with 14.
      if ((home == expected) == planted) ::_exit(14);
      if (home_dir() != home) ::_exit(15);  // stable within the run
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "planted=" << planted << " status " << status;
  }
}

TEST_F(DesktopDiagnostics, CopyDirContentsSkipsWhatItCannotCopy) {
  copy_dir_contents(tmp_ / "missing", tmp_ / "target");
  EXPECT_FALSE(fs::exists(tmp_ / "target")) << "an unlistable source creates nothing";

  write_text(tmp_ / "src" / "a.txt", "a");
  write_text(tmp_ / "elsewhere" / "b.txt", "b");
  // A link to a file is followed, so its content arrives under the link's name, while the folder
  // next to it is skipped.
  fs::create_symlink(tmp_ / "elsewhere" / "b.txt", tmp_ / "src" / "link.txt");
  fs::create_directories(tmp_ / "src" / "folder");
  // An existing target file is replaced; the later read must give "a", not "old".
  write_text(tmp_ / "target" / "a.txt", "old");
  copy_dir_contents(tmp_ / "src", tmp_ / "target");
  EXPECT_EQ(file_names(tmp_ / "target"), (std::vector<std::string>{"a.txt", "link.txt"}));
  EXPECT_EQ(read_text(tmp_ / "target" / "a.txt"), "a");
  EXPECT_EQ(read_text(tmp_ / "target" / "link.txt"), "b");
}

// Sends the logs to a folder inside the test's own temporary one. The base class has already
// removed BRELVO_LOG_DIR by the time `logs_` sets it.
class ShellLog : public DesktopDiagnostics {
 protected:
  ShellLog() : logs_({{"BRELVO_LOG_DIR", (tmp_ / "logs").string()}}) {}
  // Returns the lines unparsed, because parsing would hide key order and spacing. It expects a
  // line feed after every line, including the last.
  std::vector<std::string> raw_lines() {
    std::vector<std::string> out;
    std::string text = read_text(tmp_ / "logs" / "desktop-shell.jsonl");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      out.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }
  ScopedEnv logs_;
};

TEST_F(ShellLog, LinesAreCompactSortedAndStamped) {
  struct Case {
    json fields;
    // Null fields leave the key out altogether, while an empty object is written as "fields":{}.
    // That is why the first case expects nothing between event and level.
    std::string expected_middle;  // between the event and the level
  };
  std::vector<Case> cases = {
      {nullptr, ""},
      {json::object(), R"("fields":{},)"},
      {{{"b", 1}, {"a", {{"d", 1}, {"c", "é"}}}}, R"("fields":{"a":{"c":"é","d":1},"b":1},)"},
      {{{"path", std::string("bad\xff")}}, "\"fields\":{\"path\":\"bad\xEF\xBF\xBD\"},"},
  };
  for (const auto& c : cases) log("info", "app_start", c.fields);
  log_with_source("engine", "warn", "engine_log", {{"detail", "x"}});
  auto lines = raw_lines();
  ASSERT_EQ(lines.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string prefix =
        R"({"event":"app_start",)" + cases[i].expected_middle + R"("level":"info","source":"shell","ts":")";
    // The assertion also protects the next step: once the prefix matches, the line is long enough
    // for substr to start right behind it.
    ASSERT_EQ(lines[i].substr(0, prefix.size()), prefix) << lines[i];
    std::string ts = lines[i].substr(prefix.size(), 24);
    EXPECT_TRUE(std::regex_match(ts, kTs)) << ts;
    // After the 24 characters of the timestamp only the closing quote and brace may follow, so no
    // further key can slip in unnoticed.
    EXPECT_EQ(lines[i].substr(prefix.size() + 24), "\"}");
  }
  EXPECT_EQ(parse_json(lines.back())["source"], "engine");
}

TEST_F(ShellLog, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // The padding makes each line over 300 bytes long, so a line written in pieces would have
      // more chance to mix with another thread's.
      for (int i = 0; i < kLines; ++i) log("info", "tick", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
    });
  for (auto& th : threads) th.join();
  auto lines = raw_lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // Mixed lines would fail to parse or spoil the count. The set of (thread, i) pairs then shows
  // that all 1600 lines are different ones, none lost and replaced by a duplicate.
  std::set<std::pair<int, int>> seen;
  for (const auto& l : lines) {
    json j = parse_json(l);
    seen.insert({j["fields"]["thread"].get<int>(), j["fields"]["i"].get<int>()});
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(ShellLog, MissingFolderIsCreatedAndABlockedOneIsSilent) {
  ScopedEnv deep({{"BRELVO_LOG_DIR", (tmp_ / "a" / "b" / "logs").string()}});
  log("info", "x");
  EXPECT_EQ(read_jsonl(tmp_ / "a/b/logs/desktop-shell.jsonl").size(), 1u);

  // A regular file in the middle of the path makes creating the folder fail for every user, root
  // included, which removed permissions would not do.
  write_text(tmp_ / "blocker", "a file where the folder should be");
  ScopedEnv blocked({{"BRELVO_LOG_DIR", (tmp_ / "blocker" / "logs").string()}});
  EXPECT_NO_THROW(log("info", "x"));
  EXPECT_NO_THROW(append_frontend_line("{}"));
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "blocker"));
}

// The limit counts characters, not bytes: "é" takes two bytes, so 12000 of them are cut to 10000,
// or 20000 bytes. A cut by bytes would keep just 5000. The second call shows that a line feed
// inside the text is written unchanged.
TEST_F(ShellLog, FrontendLinesAreCutToTenThousandCharacters) {
  std::string long_line;
  for (int i = 0; i < 12000; ++i) long_line += "é";
  append_frontend_line(long_line);
  append_frontend_line("two\nlines");
  std::string text = read_text(tmp_ / "logs" / "frontend-fallback.jsonl");
  std::string expected;
  for (int i = 0; i < 10000; ++i) expected += "é";
  EXPECT_EQ(text, expected + "\n" + "two\nlines\n");
}

TEST_F(ShellLog, FallbackFileStaysCappedWhileTheBackendIsDown) {
  const fs::path path = tmp_ / "logs" / "frontend-fallback.jsonl";
  // With its line feed each line is 1000 bytes, so 6000 of them make 6,000,000 bytes, above the
  // cap of 5,242,880.
  const std::string line(999, 'x');
  // Over the cap by lines the page wrote earlier; the next line cuts it to the newest ones.
  std::string text;
  for (int i = 0; i < 6000; ++i) text += line + "\n";
  write_text(path, text);
  append_frontend_line("newest");
  const std::string after = read_text(path);
  EXPECT_LE(after.size(), 5242880u);
  // The cut goes well below the cap, to 2000 lines with the new one included: 1999 × 1000 + 7 =
  // 1,999,007 bytes. Later lines can then be appended without cutting the file each time.
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2000);
  EXPECT_TRUE(after.ends_with(line + "\nnewest\n"));
}

class CrashReports : public ShellLog {
 protected:
  fs::path crash() const { return tmp_ / "logs" / "crash"; }
  // Plants a file in the crash folder before the code under test runs, be it a report, an
  // acknowledged one or a lock.
  void report(const std::string& name, const std::string& content) { write_text(crash() / name, content); }
  std::vector<json> previous_crash_lines() {
    return events_named(read_jsonl(tmp_ / "logs" / "desktop-shell.jsonl"), "previous_crash_detected");
  }
};

TEST_F(CrashReports, DetectionTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    CrashState expected;
    bool logged;
  };
  // The expected state reads crashed, number of reports, kind of the newest. A lock alone means an
  // unclean shutdown with no report; when reports exist, the newest one names the kind, and if it
  // can't be parsed the kind stays empty although the crash still counts.
  std::vector<Case> cases = {
      {"first start", {}, {false, 0, std::nullopt}, false},
      {"left-over lock only", {{"session.lock", "{}"}}, {true, 0, "unclean_shutdown"}, true},
      {"newest report wins",
       {{"crash-20240101-000000000.json", R"({"kind":"engine_died"})"},
        {"crash-20240102-000000000.json", R"({"kind":"panic"})"},
        {"session.lock", "{}"}},
       {true, 2, "panic"},
       true},
      {"unreadable newest report still counts",
       {{"crash-20240101-000000000.json", R"({"kind":"panic"})"}, {"crash-20240102-000000000.json", "{not json"}},
       {true, 2, std::nullopt},
       true},
      {"acknowledged reports are not counted",
       {{"crash-20240101-000000000.json.ack", R"({"kind":"panic"})"}},
       {false, 0, std::nullopt},
       false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Every case starts from nothing: the previous round left its own lock and log lines, and that
    // lock would look like a crash.
    fs::remove_all(tmp_ / "logs", ec);
    for (const auto& [name, content] : c.files) report(name, content);
    // The call must look for an old lock before it writes its own, or the first start would
    // already report an unclean shutdown.
    CrashState got = detect_previous_crash_and_claim_lock();
    EXPECT_EQ(got, c.expected) << c.name;
    auto lines = previous_crash_lines();
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.name;
    if (c.logged) {
      bool stale = false;
      // The expected flag comes from the case's files, not from the outcome: the unreadable report
      // has no lock beside it, so it is a crash with `stale_lock` false.
      for (const auto& f : c.files) stale |= f.first == "session.lock";
      EXPECT_EQ(lines[0]["fields"], json({{"reports", c.expected.reports}, {"stale_lock", stale}})) << c.name;
    }
    // This run's lock: {"pid":..,"started_at":..} in that order.
    std::string lock = read_text(crash() / "session.lock");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lock, m, std::regex(R"re(\{"pid":(\d+),"started_at":"([^"]+)"\})re"))) << lock;
    EXPECT_EQ(std::stoi(m[1]), ::getpid());
    EXPECT_TRUE(std::regex_match(m[2].str(), kTs));
  }
  // The state keeps its keys in this order, unlike the log lines, whose keys are sorted.
  EXPECT_EQ(CrashState({true, 2, "panic"}).to_json().dump(), R"({"crashed":true,"reports":2,"last_kind":"panic"})");
  EXPECT_EQ(CrashState().to_json().dump(), R"({"crashed":false,"reports":0,"last_kind":null})");
}

TEST_F(CrashReports, AcknowledgingKeepsTenAcknowledged) {
  // Nine acknowledged and three new reports make twelve. All new ones are acknowledged and the ten
  // newest stay, so January 1 and 2 go and January 3 comes first. The dates in the names sort by
  // age, which is what makes front() the oldest.
  for (int i = 1; i <= 9; ++i) report("crash-2024010" + std::to_string(i) + "-000000000.json.ack", "{}");
  for (int i = 1; i <= 3; ++i) report("crash-2024020" + std::to_string(i) + "-000000000.json", "{}");
  acknowledge_crash_reports();
  auto names = file_names(crash());
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names.front(), "crash-20240103-000000000.json.ack");
  EXPECT_EQ(names.back(), "crash-20240203-000000000.json.ack");
  EXPECT_TRUE(unacked_reports().empty());
}

TEST_F(CrashReports, ReportsHaveTheirShapeAndNeverReplaceEachOther) {
  auto first = write_crash_report("engine_died", {{"exit_code", 1}});
  ASSERT_TRUE(first);
  // Eight digits of date and nine of time, down to the millisecond.
  EXPECT_TRUE(std::regex_match(first->filename().string(), std::regex(R"(crash-\d{8}-\d{9}\.json)")));
  std::string text = read_text(*first);
  EXPECT_EQ(text.back(), '}') << "no trailing line feed";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(
          R"re(\{"app_version":"3\.0\.2","arch":"x86_64","detail":\{"exit_code":1\},"kind":"engine_died","os":"linux","ts":"([^"]+)"\})re")))
      << text;
  EXPECT_TRUE(std::regex_match(m[1].str(), kTs));

  // Many reports within a few milliseconds: every one kept, names in the order of writing.
  constexpr int kReports = 40;
  // The loop can write several reports within one millisecond, the finest step a name can show, so
  // the writer has to find a free later name instead of overwriting.
  for (int i = 0; i < kReports; ++i) write_crash_report("panic", {{"seq", i}});
  auto reports = unacked_reports();
  // The extra one is the engine_died report written at the start of the test.
  ASSERT_EQ(reports.size(), static_cast<size_t>(kReports + 1));
  int expected = 0;
  for (const auto& r : reports) {
    json j = parse_json(read_text(r));
    if (j["kind"] == "panic") {
      // The reports come back in name order, so a matching `seq` shows that names rise in the
      // order of writing.
      EXPECT_EQ(j["detail"]["seq"], expected++) << r;
    }
  }
  EXPECT_EQ(expected, kReports);
  // A fixed time shows that names use UTC: 1700000000123 ms after the epoch is 2023-11-14
  // 22:13:20.123.
  EXPECT_EQ(crash_report_name(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123))),
            "crash-20231114-221320123.json");
}

TEST_F(CrashReports, CleanShutdownRemovesTheLockAndLogsEachTime) {
  detect_previous_crash_and_claim_lock();
  ASSERT_TRUE(fs::exists(crash() / "session.lock"));
  begin_clean_shutdown();
  // The second call finds no lock to remove. It must not fail on that, and it still logs its own
  // app_quit line.
  begin_clean_shutdown();
  EXPECT_TRUE(SHUTTING_DOWN.load());
  EXPECT_FALSE(fs::exists(crash() / "session.lock"));
  auto quits = events_named(read_jsonl(tmp_ / "logs" / "desktop-shell.jsonl"), "app_quit");
  ASSERT_EQ(quits.size(), 2u);
  EXPECT_FALSE(quits[0].contains("fields"));
}

TEST_F(CrashReports, GuardRecordsEveryKindOfFailure) {
  // Filled in by the second case just before it panics, so the expected location is computed and
  // doesn't break when lines in this file move.
  std::source_location raised;
  struct Case {
    std::function<void()> fail;
    std::string message;
  };
  std::vector<Case> cases = {
      {[] { throw std::runtime_error("formatted " + std::to_string(42)); }, "formatted 42"},
      {[&] {
         raised = std::source_location::current();
         panic("literal", raised);
       },
       "literal"},
      {[] { throw 42; }, "unknown panic payload"},
  };
  // The guard swallows the failure and reports it through its result; anything thrown past it
  // would end the test here.
  for (const auto& c : cases) EXPECT_FALSE(run_guarded(c.fail));
  auto reports = unacked_reports();
  ASSERT_EQ(reports.size(), cases.size());
  auto panics = events_named(read_jsonl(tmp_ / "logs" / "desktop-shell.jsonl"), "panic");
  ASSERT_EQ(panics.size(), cases.size());
  // Reports and log lines both come in the order of writing, so index i belongs to case i in each
  // list.
  for (size_t i = 0; i < cases.size(); ++i) {
    json r = parse_json(read_text(reports[i]));
    EXPECT_EQ(r["kind"], "panic");
    EXPECT_EQ(r["detail"]["message"], cases[i].message);
    EXPECT_FALSE(r["detail"]["backtrace"].get<std::string>().empty());
    // The trace is limited to 8000 characters, and one character takes up to 4 bytes in UTF-8, so
    // the size in bytes may reach 32000.
    EXPECT_LE(r["detail"]["backtrace"].get<std::string>().size(), 8000u * 4);
    EXPECT_TRUE(std::regex_match(r["detail"]["location"].get<std::string>(), std::regex(R"(.+:\d+:\d+)")));
    // The stack trace goes only into the crash report, which keeps the log line short.
    EXPECT_EQ(panics[i]["fields"].size(), 2u) << "message and location, no stack trace";
    EXPECT_EQ(panics[i]["fields"]["message"], cases[i].message);
  }
  json literal = parse_json(read_text(reports[1]));
  EXPECT_EQ(literal["detail"]["location"], std::string(raised.file_name()) + ":" + std::to_string(raised.line()) + ":" +
                                               std::to_string(raised.column()));
  EXPECT_TRUE(run_guarded([] {}));
  EXPECT_LE(capture_backtrace(50).size(), 50u);
}

TEST_F(CrashReports, GuardedThreadPanicEndsOnlyThatThread) {
  // An exception leaving a plain std::thread calls std::terminate. That the join returns and the
  // test goes on is the first half of the check, the report the other.
  std::thread t = spawn_guarded_thread([] { throw std::logic_error("in a watcher"); });
  t.join();
  auto reports = unacked_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(parse_json(read_text(reports[0]))["detail"]["message"], "in a watcher");
}

TEST_F(CrashReports, TerminateAndFatalSignalsWriteAReport) {
  struct Case {
    const char* mode;
    const char* message;
  };
  // A stack overflow leaves no stack for the handler but the alternate one.
  for (const auto& c :
       {Case{"uncaught", "thrown and never caught"}, Case{"segv", "fatal signal 11 (SIGSEGV)"},
        Case{"abort", "fatal signal 6 (SIGABRT)"}, Case{"trap", "fatal signal 5 (SIGTRAP)"},
        Case{"overflow", "fatal signal 11 (SIGSEGV)"}, Case{"thread-overflow", "fatal signal 11 (SIGSEGV)"}}) {
    std::error_code ec;
    // Removes the previous round's report, so the count below belongs to this mode alone.
    fs::remove_all(tmp_ / "logs", ec);
    // These failures end the process, so a separate program has to suffer them. It gets the same
    // logs folder as this test, which lets unacked_reports() find its report here.
    testing::ChildProcess probe({.argv = {PANIC_PROBE_BIN, c.mode},
                                 .env = {{"BRELVO_LOG_DIR", (tmp_ / "logs").string()}},
                                 .log_dir = tmp_.path()});
    auto status = probe.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << c.mode;
    // Writing the report must not turn the failure into a normal exit; whoever started the process
    // still has to see that it failed.
    EXPECT_NE(*status, 0) << c.mode;
    auto reports = unacked_reports();
    // An uncaught exception ends in abort(), which raises SIGABRT after the terminate handler has
    // reported. A second report would then hide the real message behind the signal's.
    ASSERT_EQ(reports.size(), 1u) << c.mode << ": exactly one report, also when abort() follows";
    json r = parse_json(read_text(reports[0]));
    EXPECT_EQ(r["kind"], "panic") << c.mode;
    EXPECT_EQ(r["detail"]["message"], c.message) << c.mode;
    auto panics = events_named(read_jsonl(tmp_ / "logs" / "desktop-shell.jsonl"), "panic");
    ASSERT_EQ(panics.size(), 1u) << c.mode;
    EXPECT_EQ(panics[0]["fields"]["message"], c.message);
  }
}

}  // namespace
}  // namespace brelvo::shell
