// brelvo-desktop as a user gets it, on a private X server and session bus: the window with the
// built-in test page and the real backend, the bridge's answers and refusals, an event from the
// core, hiding on close, the tray menu, a second start, quitting, the relaunch, and the failure
// paths without a display and with a backend that cannot start; the built interface at rest,
// shown and hidden, and a recording the calendar starts while it is hidden. Screenshots are kept
// in the build folder's test-artifacts/.
#include "auto_record/linked_meeting.h"
#include "common/clock.h"
#include "desktop_session.h"
#include "fakes/scripted_whisper_model.h"
#include "support/require.h"
#include "support/test_audio_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

namespace brelvo::testing {
namespace {

using namespace std::chrono_literals;

fs::path artifacts_dir() {
  const char* build = std::getenv("BRELVO_BUILD_DIR");
  fs::path dir = fs::path(build ? build : BRELVO_BUILD_DIR_FALLBACK) / "test-artifacts";
  fs::create_directories(dir);
  return dir;
}

std::vector<json> json_lines(const fs::path& path) {
  std::vector<json> lines;
  std::istringstream in(read_file(path).value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    try {
      lines.push_back(parse_json(line));
    } catch (const std::exception&) {
      // A line being written right now; the next poll sees it whole.
    }
  }
  return lines;
}

// Waits for a process that is not our direct child's ChildProcess (one we became the reaper of).
std::optional<int> wait_for_orphan(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> status;
  wait_until(
      [&] {
        int raw = 0;
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status.has_value() || (done < 0 && !process_alive(pid));
      },
      timeout);
  return status;
}

class DesktopWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A relaunched program outlives its parent: as the reaper of orphans we can wait for it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  // Whichever check failed, the log shows why the program did what it did.
  void TearDown() override {
    if (HasFailure()) std::cout << run_logs(profile_.path(), logs_dir() / "desktop-shell.jsonl") << std::flush;
  }

  std::map<std::string, std::string> environment() const {
    const fs::path home = profile_.path() / "home";
    const fs::path runtime = profile_.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    return {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_STATE_HOME", (home / ".local/state").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"BRELVO_BACKEND", BRELVO_BACKEND_BIN},
        {"DISPLAY", session_.display()},
        {"DBUS_SESSION_BUS_ADDRESS", session_.bus_address()},
        {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"},
        // GTK and WebKit keep caches for the life of the process; our own leaks still show.
        {"LSAN_OPTIONS", "suppressions=" + std::string(BRELVO_LSAN_SUPPRESSIONS)},
    };
  }

  // `wrapper`: a program (and its arguments) that execs the rest of its command line.
  std::unique_ptr<ChildProcess> start(const std::string& program, std::map<std::string, std::string> extra = {},
                                      std::vector<std::string> unset = {}, std::vector<std::string> wrapper = {}) {
    auto env = environment();
    for (auto& [key, value] : extra) env[key] = value;
    for (const auto& key : unset) env.erase(key);
    unset.push_back("BRELVO_CONFIG");
    unset.push_back("BRELVO_LOG_DIR");
    wrapper.push_back(program);
    return std::make_unique<ChildProcess>(
        ChildProcess::Options{.argv = wrapper,
                              .env = env,
                              .unset_env = unset,
                              .log_dir = profile_ / ("process-" + std::to_string(++starts_))});
  }

  // Where the program puts its logs when neither BRELVO_CONFIG nor BRELVO_LOG_DIR is given.
  fs::path logs_dir() const { return profile_.path() / "home/.local/state/app.brelvo.desktop/logs"; }
  fs::path session_lock() const { return logs_dir() / "crash" / "session.lock"; }
  fs::path runtime_info() const {
    return profile_.path() / "home/.local/share/app.brelvo.desktop/backend-runtime.json";
  }
  std::vector<json> page_lines() const { return json_lines(logs_dir() / "frontend-fallback.jsonl"); }
  std::vector<json> shell_lines() const { return json_lines(logs_dir() / "desktop-shell.jsonl"); }

  // The fields of the `n`-th page line of `event` whose fields satisfy `match`, waiting.
  std::optional<json> wait_page(const std::string& event, std::chrono::milliseconds timeout,
                                const std::function<bool(const json&)>& match = {}, std::size_t n = 1) {
    std::optional<json> found;
    wait_until(
        [&] {
          std::size_t seen = 0;
          for (const auto& line : page_lines()) {
            if (line.value("event", "") == event && (!match || match(line["fields"])) && ++seen == n) {
              found = line["fields"];
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  json invoked(const std::string& cmd, std::size_t n = 1) {
    auto fields = wait_page(
        "page_invoke", 5s, [&](const json& f) { return f.value("cmd", "") == cmd; }, n);
    return fields.value_or(json());
  }

  std::optional<pid_t> backend_pid() const {
    const auto text = read_file(runtime_info());
    if (!text) return std::nullopt;
    try {
      const json info = parse_json(*text);
      if (info.contains("pid") && info["pid"].is_number_integer()) return info["pid"].get<pid_t>();
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

  fs::path screenshot(const std::string& name) {
    const fs::path path = artifacts_dir() / name;
    ChildProcess shot({.argv = {"/usr/bin/import", "-window", "root", path.string()},
                       .env = {{"DISPLAY", session_.display()}},
                       .log_dir = profile_ / ("shot-" + name)});
    EXPECT_EQ(shot.wait(60s), 0) << shot.stderr_text();
    return path;
  }

  // Waits for the board: the "Approved" column's cards, with their action buttons in the
  // interface's primary colour, are there only once the interface has connected through the
  // bridge and drawn the tasks the backend read from the queue. The record bar above the board
  // changes height with the sound devices found, so a strip down the buttons is read. A first
  // start shows the release notes over the board; Escape closes them. Answers the last pixel read.
  std::string wait_for_board(XDisplay& x, int left, int top, const std::string& shot_name,
                             std::chrono::seconds ceiling) {
    std::string pixel;
    wait_until(
        [&] {
          const auto shot = screenshot(shot_name);
          for (int y = 150; y <= 450; y += 4) {
            pixel = pixel_hex(shot, left + 420, top + y);
            if (pixel == "70A1FF") return true;
          }
          x.press_keys({"Escape"});
          return false;
        },
        ceiling);
    return pixel;
  }

  DesktopSession session_;
  TempDir profile_;
  int starts_ = 0;
};

// The programs' dynamic symbols: their own functions, which name a crash report's frames, and no
// bare instance of a library template. WebKit's libraries carry copies of those too and would call
// the program's instead, which in the sanitizer build check WebKit's objects against type
// information that WebKit never compiled in, and end the program.
TEST(DesktopProgram, ExportsItsOwnFunctionsAndNoLibraryTemplateCode) {
  BRELVO_REQUIRE_PROGRAMS("/usr/bin/nm");
  for (const std::string program : {BRELVO_DESKTOP_BIN, BRELVO_DESKTOP_TESTPAGE_BIN}) {
    TempDir dir;
    ChildProcess nm(
        {.argv = {"/usr/bin/nm", "-D", "--defined-only", "--format=posix", program}, .log_dir = dir / "nm"});
    ASSERT_EQ(nm.wait(60s), 0) << nm.stderr_text();
    std::size_t own = 0;
    std::vector<std::string> foreign;
    std::istringstream in(nm.stdout_text());
    for (std::string line; std::getline(in, line);) {
      const std::string name = line.substr(0, line.find(' '));
      if (name.rfind("_Z", 0) != 0) continue;  // C names: main and the linker's own
      if (name.find("6brelvo") != std::string::npos)
        ++own;
      else
        foreign.push_back(name);
    }
    EXPECT_GT(own, 100u) << program;
    EXPECT_TRUE(foreign.empty()) << program << " exports " << foreign.size() << ", e.g. " << foreign.front();
  }
}

TEST_F(DesktopWindow, ShowsThePageAnswersTheBridgeHidesOnCloseAndQuitsFromTheTray) {
  auto desktop = start(BRELVO_DESKTOP_TESTPAGE_BIN);
  ASSERT_TRUE(wait_page("page_done", 90s)) << desktop->stderr_text() << dumps_compact(shell_lines());

  // The page is the embedded one, on the app's own origin, and its calls got their answers.
  const auto loaded = wait_page("page_loaded", 1s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["origin"], "brelvo://localhost");
  EXPECT_EQ((*loaded)["runs"], 1);
  const json crash = invoked("crash_state");
  EXPECT_EQ(crash["ok"], true);
  EXPECT_EQ(dumps_compact(crash["value"]), R"({"crashed": false, "reports": 0, "last_kind": null})");
  EXPECT_EQ(invoked("plugin:app|version")["value"], "3.0.2");

  // Refusals are plain texts, and the refused work never ran.
  const json refused = invoked("plugin:global-shortcut|unregister_all");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "Command not allowed: plugin:global-shortcut|unregister_all");
  EXPECT_EQ(refused["error_type"], "string");
  EXPECT_EQ(invoked("no_such_command")["error"], "Command not found: no_such_command");
  EXPECT_EQ(invoked("plugin:opener|open_url")["error"], "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(invoked("reveal_path")["error"], "No such file or directory");
  EXPECT_EQ(invoked("backend_request")["error"], "command backend_request: missing required argument `path`");

  // An event sent through the shell reaches the page's listener.
  const auto echo = wait_page("page_event", 1s, [](const json& f) { return f["event"] == "page-echo"; });
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["payload"], json::parse(R"({"n":1})"));

  // Global shortcuts: one chord in any spelling, events through an ordered channel.
  EXPECT_EQ(invoked("plugin:global-shortcut|register", 1)["ok"], true);
  EXPECT_EQ(invoked("plugin:global-shortcut|register", 2)["error"], "shortcut already registered: Control+Alt+M");
  EXPECT_EQ(invoked("plugin:global-shortcut|is_registered")["value"], true);
  EXPECT_EQ(invoked("plugin:global-shortcut|unregister")["ok"], true);

  // The content security policy applies: no eval, no direct connection to the backend.
  EXPECT_EQ(wait_page("page_eval", 1s).value_or(json())["blocked"], true);
  const auto info = wait_page("page_backend_info", 1s);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["ok"], true);
  EXPECT_EQ((*info)["has_token"], true);
  const json health = invoked("backend_request", 2);
  EXPECT_EQ(health["ok"], true);
  EXPECT_EQ(health["value"]["status"], 200);

  // A frame of the app's own origin gets no bridge, and what it posts itself is refused; the
  // top page still invokes afterwards.
  const auto frame = wait_page("page_frame", 1s);
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["bridge"], "undefined");
  EXPECT_EQ((*frame)["reply"],
            json::parse(R"({"ok":false,"error":"Command not allowed from this page: backend_request"})"))
      << *frame;
  EXPECT_EQ(invoked("crash_state", 2)["ok"], true);
  EXPECT_EQ(wait_page("page_fetch", 1s).value_or(json())["reached_backend"], false);

  // The window: title, size, minimum size and icon from the manifest.
  XDisplay x(session_.display());
  const auto window = x.wait_for_window("Brelvo", 10s);
  ASSERT_TRUE(window);
  EXPECT_TRUE(x.viewable(*window));
  EXPECT_EQ(x.size(*window), (std::pair{1100, 720}));
  EXPECT_EQ(x.min_size(*window), (std::pair{820, 520}));
  EXPECT_EQ(x.first_icon_size(*window), (std::pair{32, 32}));

  // The screenshot shows the page: its background colour fills the window's empty lower part
  // once the web view has painted.
  const auto [left, top] = x.origin(*window);
  std::string pixel;
  wait_until(
      [&] {
        pixel = pixel_hex(screenshot("desktop-window-testpage.png"), left + 900, top + 680);
        return pixel == "20406A";
      },
      60s);
  EXPECT_EQ(pixel, "20406A");

  // The page hears its shortcut pressed and released, and nothing of the one it gave back
  // (that would have arrived first).
  x.press_keys({"Control_L", "Alt_L", "q"});
  x.press_keys({"Control_L", "Alt_L", "m"});
  const auto pressed = wait_page("page_shortcut", 30s);
  ASSERT_TRUE(pressed);
  EXPECT_EQ(*pressed, json::parse(R"({"shortcut":"CommandOrControl+Alt+M","state":"Pressed"})"));
  const auto released = wait_page("page_shortcut", 30s, {}, 2);
  ASSERT_TRUE(released);
  EXPECT_EQ((*released)["state"], "Released");

  // An event emitted by the core reaches the page: a killed backend is restarted and the
  // watcher announces it.
  const auto first_backend = backend_pid();
  ASSERT_TRUE(first_backend);
  ASSERT_EQ(::kill(*first_backend, SIGKILL), 0);
  ASSERT_TRUE(wait_page("page_event", 90s, [](const json& f) { return f["event"] == "backend-restored"; }))
      << read_file(logs_dir() / "desktop-shell.jsonl").value_or("");
  const auto second_backend = backend_pid();
  ASSERT_TRUE(second_backend);
  EXPECT_NE(*second_backend, *first_backend);

  // Closing only hides the window; the program and its backend keep running.
  x.request_close(*window);
  ASSERT_TRUE(wait_until([&] { return !x.viewable(*window); }, 10s));
  EXPECT_TRUE(desktop->running());
  EXPECT_TRUE(process_alive(*second_backend));

  // A second start asks this one to show its window and ends.
  auto second = start(BRELVO_DESKTOP_TESTPAGE_BIN);
  EXPECT_EQ(second->wait(60s), 0) << second->stderr_text();
  EXPECT_TRUE(wait_until([&] { return x.viewable(*window); }, 10s));
  EXPECT_TRUE(desktop->running());
  EXPECT_EQ(x.windows_titled("Brelvo").size(), 1u);

  // The tray: "Show Brelvo", a separator, "Quit".
  const auto item = session_.tray().wait_for_item(1, 30s);
  ASSERT_TRUE(item);
  const auto entries = session_.tray().menu(*item);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].label, "Show Brelvo");
  EXPECT_EQ(entries[1].type, "separator");
  EXPECT_EQ(entries[2].label, "Quit");

  x.request_close(*window);
  ASSERT_TRUE(wait_until([&] { return !x.viewable(*window); }, 10s));
  ASSERT_TRUE(session_.tray().click(*item, "Show Brelvo"));
  EXPECT_TRUE(wait_until([&] { return x.viewable(*window); }, 10s));

  // "Quit" stops the backend, leaves no process and no session.lock, and ends with status 0.
  const auto children = descendants(desktop->pid());
  EXPECT_FALSE(children.empty());
  EXPECT_TRUE(fs::exists(session_lock()));
  ASSERT_TRUE(session_.tray().click(*item, "Quit"));
  EXPECT_EQ(desktop->wait(60s), 0) << desktop->stderr_text();
  for (pid_t child : children) {
    EXPECT_TRUE(wait_until([&] { return !process_alive(child); }, 20s)) << "process " << child << " still runs";
  }
  EXPECT_FALSE(process_alive(*second_backend));
  EXPECT_FALSE(fs::exists(session_lock()));
  const auto lines = shell_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const json& l) { return l["event"] == "app_quit"; }));
}

// The web process of the window, among the program's descendants.
std::optional<pid_t> web_process_of(pid_t program) {
  for (pid_t pid : descendants(program)) {
    const std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm").value_or("");
    if (comm.rfind("WebKitWebProces", 0) == 0) return pid;
  }
  return std::nullopt;
}

TEST_F(DesktopWindow, AKilledWebProcessIsLoggedAndThePageComesBackWithItsShortcutsAndNoNavigatingMenu) {
  auto desktop = start(BRELVO_DESKTOP_TESTPAGE_BIN);
  ASSERT_TRUE(wait_page("page_done", 90s)) << desktop->stderr_text() << dumps_compact(shell_lines());
  EXPECT_EQ(invoked("plugin:global-shortcut|register", 1)["ok"], true);
  XDisplay x(session_.display());
  const auto window = x.wait_for_window("Brelvo", 10s);
  ASSERT_TRUE(window);
  const auto [left, top] = x.origin(*window);

  // The release menu offers nothing that navigates: on plain text, no Back, Reload or Stop.
  x.click(left + 900, top + 650, 3);
  std::optional<json> menu;
  wait_until(
      [&] {
        for (const auto& line : shell_lines())
          if (line.value("event", "") == "context_menu") menu = line["fields"];
        return menu.has_value();
      },
      30s);
  ASSERT_TRUE(menu) << dumps_compact(shell_lines());
  EXPECT_EQ((*menu)["items"], json::array()) << *menu;
  x.press_keys({"Escape"});

  const auto web = web_process_of(desktop->pid());
  ASSERT_TRUE(web);
  ASSERT_EQ(::kill(*web, SIGKILL), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto lines = shell_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [](const json& l) { return l.value("event", "") == "web_process_terminated"; });
      },
      30s))
      << dumps_compact(shell_lines());

  // A new page, told why, whose shortcut registers again: the dead page's grab went with it.
  const auto again = wait_page("page_loaded", 90s, [](const json& f) { return f["restarted"] == true; });
  ASSERT_TRUE(again) << dumps_compact(shell_lines());
  ASSERT_TRUE(wait_page("page_done", 90s, {}, 2));
  const json registered = invoked("plugin:global-shortcut|register", 3);
  EXPECT_EQ(registered["ok"], true) << registered;
  EXPECT_TRUE(desktop->running());
  const auto restarted_web = web_process_of(desktop->pid());
  ASSERT_TRUE(restarted_web);
  EXPECT_NE(*restarted_web, *web);

  // The new page answers a click and hears its shortcut.
  x.click(left + 900, top + 650);
  EXPECT_TRUE(wait_page("page_click", 30s));
  x.press_keys({"Control_L", "Alt_L", "m"});
  const auto pressed = wait_page("page_shortcut", 30s);
  ASSERT_TRUE(pressed);
  EXPECT_EQ(*pressed, json::parse(R"({"shortcut":"CommandOrControl+Alt+M","state":"Pressed"})"));

  ::kill(desktop->pid(), SIGTERM);
  EXPECT_EQ(desktop->wait(60s), 0) << desktop->stderr_text();
}

// The tray library is only recommended by the package. In a private mount namespace every copy of
// it that this machine has is covered by an empty file, as on a machine without it.
TEST_F(DesktopWindow, WithoutTheTrayLibraryTheWindowOpensAndTheTrayIsReportedUnavailable) {
  std::vector<std::string> wrapper = {"/usr/bin/unshare",
                                      "--map-current-user",
                                      "--mount",
                                      "/bin/sh",
                                      "-c",
                                      "for lib in \"$@\"; do [ \"$lib\" = -- ] && break; "
                                      "mount --bind /dev/null \"$lib\" || exit 125; shift; done; shift; exec \"$@\"",
                                      "sh"};
  // Found through the loader's cache, not loaded here: loading and unloading a GTK library in
  // the test process leaves its allocations behind for the leak checker.
  ChildProcess cache({.argv = {"/sbin/ldconfig", "-p"}, .log_dir = profile_ / "ldconfig"});
  BRELVO_REQUIRE_COMPONENT(cache.wait(30s) == 0, "the loader's cache (ldconfig -p): " + cache.stderr_text());
  std::set<std::string> libraries;
  std::istringstream entries(cache.stdout_text());
  for (std::string entry; std::getline(entries, entry);) {
    for (const char* name : {"libayatana-appindicator3.so.1 ", "libappindicator3.so.1 "}) {
      const auto arrow = entry.find("=> ");
      if (entry.find(name) == std::string::npos || arrow == std::string::npos) continue;
      std::error_code error;
      const fs::path real = fs::canonical(entry.substr(arrow + 3), error);
      if (!error) libraries.insert(real.string());
    }
  }
  wrapper.insert(wrapper.end(), libraries.begin(), libraries.end());
  wrapper.push_back("--");
  std::vector<std::string> probe_argv = wrapper;
  probe_argv.push_back("/bin/true");
  ChildProcess probe({.argv = probe_argv, .log_dir = profile_ / "probe"});
  const auto probed = probe.wait(30s);
  BRELVO_REQUIRE_COMPONENT(probed == 0, "a private mount namespace (unshare): " + probe.stderr_text());

  auto desktop = start(BRELVO_DESKTOP_TESTPAGE_BIN, {}, {}, wrapper);
  ASSERT_TRUE(wait_page("page_done", 90s)) << desktop->stderr_text() << dumps_compact(shell_lines());
  XDisplay x(session_.display());
  const auto window = x.wait_for_window("Brelvo", 10s);
  ASSERT_TRUE(window);
  EXPECT_TRUE(x.viewable(*window));
  const auto lines = shell_lines();
  const auto event = [&](const std::string& name) {
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const json& l) { return l["event"] == name; });
    return found == lines.end() ? json() : *found;
  };
  EXPECT_EQ(event("window_ready")["fields"]["tray"], nullptr) << dumps_compact(lines);
  const json unavailable = event("tray_unavailable");
  EXPECT_EQ(unavailable["level"], "warn") << dumps_compact(lines);
  EXPECT_NE(unavailable["fields"]["reason"].get<std::string>().find("libayatana-appindicator3.so.1"), std::string::npos)
      << unavailable;
  // What the web view can rebuild lies with the caches; its stored data stays with the user's data.
  const fs::path home = profile_.path() / "home";
  EXPECT_TRUE(fs::is_directory(home / ".cache/app.brelvo.desktop/webview"));
  EXPECT_TRUE(fs::is_directory(home / ".local/share/app.brelvo.desktop/webview/data"));
  EXPECT_FALSE(fs::exists(home / ".local/share/app.brelvo.desktop/webview/cache"));
  // A stop signal takes the tray's quit path, tray or not.
  ASSERT_EQ(::kill(desktop->pid(), SIGTERM), 0);
  EXPECT_EQ(desktop->wait(60s), 0) << desktop->stderr_text();
}

TEST_F(DesktopWindow, ThePageClosingItsWindowAfterTheBackendWasGivenUpQuitsTheProgram) {
  auto desktop = start(BRELVO_DESKTOP_TESTPAGE_BIN);
  ASSERT_TRUE(wait_page("page_done", 90s)) << desktop->stderr_text() << dumps_compact(shell_lines());

  // Three deaths are restarted; the fourth within the hour is given up.
  for (int restored = 1; restored <= 3; ++restored) {
    const auto pid = backend_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(wait_page(
        "page_event", 90s, [](const json& f) { return f["event"] == "backend-restored"; }, restored))
        << dumps_compact(shell_lines());
  }
  const auto last = backend_pid();
  ASSERT_TRUE(last);
  const auto children = descendants(desktop->pid());
  ASSERT_EQ(::kill(*last, SIGKILL), 0);
  ASSERT_TRUE(wait_page("page_event", 90s, [](const json& f) { return f["event"] == "sidecar-died"; }))
      << dumps_compact(shell_lines());

  // The page's window.close() takes the tray's quit path: status 0, nothing left running.
  EXPECT_EQ(desktop->wait(60s), 0) << desktop->stderr_text();
  for (pid_t child : children) {
    EXPECT_TRUE(wait_until([&] { return !process_alive(child); }, 20s)) << "process " << child << " still runs";
  }
  EXPECT_FALSE(fs::exists(session_lock()));
  const auto lines = shell_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const json& l) { return l["event"] == "app_quit"; }));
}

TEST_F(DesktopWindow, KeepsLocalStorageAndRelaunchesItselfOnRequest) {
  auto first = start(BRELVO_DESKTOP_TESTPAGE_BIN);
  ASSERT_TRUE(wait_page("page_done", 90s)) << first->stderr_text();
  auto item = session_.tray().wait_for_item(1, 30s);
  ASSERT_TRUE(item) << first->stderr_text();
  ASSERT_TRUE(session_.tray().click(*item, "Quit"));
  ASSERT_EQ(first->wait(60s), 0);

  // The second run of this profile finds its local storage and asks for a relaunch; that run
  // ends through the ordinary exit and a new process takes over.
  auto second = start(BRELVO_DESKTOP_TESTPAGE_BIN);
  const auto loaded = wait_page("page_loaded", 90s, [](const json& f) { return f["runs"] == 2; });
  ASSERT_TRUE(loaded) << second->stderr_text();
  EXPECT_EQ(invoked("crash_state", 2)["value"]["crashed"], false);  // the first run ended cleanly
  EXPECT_EQ(second->wait(90s), 0) << second->stderr_text();
  const auto third_loaded = wait_page("page_loaded", 90s, [](const json& f) { return f["runs"] == 3; });
  ASSERT_TRUE(third_loaded) << read_file(logs_dir() / "desktop-shell.jsonl").value_or("");

  // The new run holds the session lock under its own pid and has its own tray item.
  std::optional<pid_t> third_pid;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto text = read_file(session_lock());
        if (!text) return false;
        try {
          third_pid = parse_json(*text)["pid"].get<pid_t>();
        } catch (const std::exception&) {
          return false;
        }
        return *third_pid != second->pid();
      },
      30s));
  ASSERT_TRUE(wait_page("page_done", 90s, {}, 3));
  item = session_.tray().wait_for_item(3, 30s);
  ASSERT_TRUE(item);
  const auto children = descendants(*third_pid);
  ASSERT_TRUE(session_.tray().click(*item, "Quit"));
  EXPECT_EQ(wait_for_orphan(*third_pid, 60s), 0);
  for (pid_t child : children) {
    EXPECT_TRUE(wait_until([&] { return !process_alive(child); }, 20s)) << "process " << child << " still runs";
  }
  EXPECT_FALSE(fs::exists(session_lock()));
}

// WebKit's allocator stops the program with a trap when a free fails: with the window and its web
// processes running, the trap leaves a crash report like any panic, and the next start's page is
// offered that report.
TEST_F(DesktopWindow, ATrapInTheRunningWindowLeavesAReportThatTheNextStartOffers) {
  auto desktop = start(BRELVO_DESKTOP_TESTPAGE_BIN);
  ASSERT_TRUE(wait_page("page_done", 90s)) << desktop->stderr_text();
  ASSERT_TRUE(wait_until([&] { return backend_pid().has_value(); }, 60s));
  const pid_t backend = *backend_pid();
  ASSERT_EQ(::kill(desktop->pid(), SIGTRAP), 0);
  EXPECT_EQ(desktop->wait(60s), 128 + SIGTRAP) << desktop->stderr_text();
  std::vector<json> reports;
  for (const auto& entry : fs::directory_iterator(logs_dir() / "crash"))
    if (entry.path().extension() == ".json") reports.push_back(parse_json(read_text(entry.path())));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["kind"], "panic");
  EXPECT_EQ(reports[0]["detail"]["message"], "fatal signal 5 (SIGTRAP)");
  EXPECT_TRUE(fs::exists(session_lock()));
  EXPECT_TRUE(wait_until([&] { return !process_alive(backend); }, 20s)) << "the backend outlived the program";

  // A fresh page storage: the test page's second run of one profile would relaunch the program.
  fs::remove_all(runtime_info().parent_path() / "webview");
  auto next = start(BRELVO_DESKTOP_TESTPAGE_BIN);
  const auto offered = wait_page("page_invoke", 90s, [](const json& f) {
    return f.value("cmd", "") == "crash_state" && f["value"]["crashed"] == true;
  });
  ASSERT_TRUE(offered) << next->stderr_text() << dumps_compact(page_lines());
  EXPECT_EQ(dumps_compact((*offered)["value"]), R"({"crashed": true, "reports": 1, "last_kind": "panic"})");
  ASSERT_TRUE(wait_page("page_done", 90s, {}, 2)) << next->stderr_text();
  const auto item = session_.tray().wait_for_item(2, 30s);
  ASSERT_TRUE(item) << next->stderr_text();
  ASSERT_TRUE(session_.tray().click(*item, "Quit"));
  EXPECT_EQ(next->wait(60s), 0) << next->stderr_text();
}

TEST_F(DesktopWindow, WithoutADisplayFailsAsAPanicWithACrashReport) {
  auto desktop = start(BRELVO_DESKTOP_TESTPAGE_BIN, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(desktop->wait(60s), 101) << desktop->stderr_text();
  EXPECT_NE(desktop->stderr_text().find("Failed to initialize GTK: cannot open the display"), std::string::npos)
      << desktop->stderr_text();
  std::vector<json> reports;
  for (const auto& entry : fs::directory_iterator(logs_dir() / "crash")) {
    if (entry.path().extension() == ".json") reports.push_back(parse_json(read_text(entry.path())));
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["kind"], "panic");
  EXPECT_EQ(reports[0]["detail"]["message"], "Failed to initialize GTK: cannot open the display");
  // Nothing was started: the backend comes only after the window.
  EXPECT_FALSE(fs::exists(runtime_info()));
  const auto lines = shell_lines();
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const json& l) { return l["event"] == "sidecar_spawned"; }));
}

TEST_F(DesktopWindow, ABackendThatCannotStartShowsOneErrorDialogAndExitsWithStatus1) {
  auto desktop = start(BRELVO_DESKTOP_TESTPAGE_BIN, {{"BRELVO_BACKEND", "/nonexistent/brelvo-backend"}});
  XDisplay x(session_.display());
  const auto dialog = x.wait_for_window("Brelvo could not start", 60s);
  ASSERT_TRUE(dialog) << desktop->stderr_text();
  ASSERT_TRUE(wait_until([&] { return x.viewable(*dialog); }, 10s));
  EXPECT_EQ(x.windows_titled("Brelvo could not start").size(), 1u);
  screenshot("desktop-window-startup-failed.png");
  EXPECT_TRUE(desktop->running());  // the dialog waits for the user

  x.request_close(*dialog);
  EXPECT_EQ(desktop->wait(30s), 1);
  EXPECT_FALSE(fs::exists(session_lock()));
  const auto lines = shell_lines();
  const auto failed =
      std::find_if(lines.begin(), lines.end(), [](const json& l) { return l["event"] == "startup_failed"; });
  ASSERT_NE(failed, lines.end());
  EXPECT_EQ((*failed)["fields"]["message"].get<std::string>().rfind("Failed to start the backend (", 0), 0u);
}

TEST_F(DesktopWindow, TheInstalledProgramShowsItsEmbeddedInterface) {
  // No BRELVO_BACKEND: the program finds the backend installed beside it.
  auto desktop = start(BRELVO_DESKTOP_BIN, {}, {"BRELVO_BACKEND"});
  XDisplay x(session_.display());
  const auto window = x.wait_for_window("Brelvo", 60s);
  ASSERT_TRUE(window) << desktop->stderr_text();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto lines = shell_lines();
        return std::any_of(lines.begin(), lines.end(), [](const json& l) { return l["event"] == "backend_ready"; });
      },
      60s));
  EXPECT_TRUE(x.viewable(*window));
  const auto lines = shell_lines();
  const auto spawned =
      std::find_if(lines.begin(), lines.end(), [](const json& l) { return l["event"] == "sidecar_spawned"; });
  ASSERT_NE(spawned, lines.end());
  EXPECT_EQ((*spawned)["fields"]["backend"],
            "sidecar:" + (fs::path(BRELVO_DESKTOP_BIN).parent_path() / "brelvo-backend").string());
  // The shot is kept once the web view has painted over the window's own background.
  const auto [left, top] = x.origin(*window);
  EXPECT_TRUE(wait_until(
      [&] { return pixel_hex(screenshot("desktop-window-interface.png"), left + 550, top + 600) != "F6F5F4"; }, 60s));
  const auto item = session_.tray().wait_for_item(1, 30s);
  ASSERT_TRUE(item) << desktop->stderr_text();
  ASSERT_TRUE(session_.tray().click(*item, "Quit"));
  EXPECT_EQ(desktop->wait(60s), 0) << desktop->stderr_text();
}

TEST_F(DesktopWindow, TheEmbeddedInterfaceRunsInTheWindowAndTheProgramStopsHoweverItIsEnded) {
  const fs::path app_data = runtime_info().parent_path();
  // A backend that never answers: the built interface's own script, running on the app's scheme
  // under the window's policy, gives up its health wait and hands its line to the shell.
  write_text(app_data / "fake-backend.json", R"({"default": {"serve": false}})");
  auto quiet = start(BRELVO_DESKTOP_BIN, {{"BRELVO_BACKEND", BRELVO_FAKE_BACKEND_BIN}});
  std::optional<json> ready;
  wait_until(
      [&] {
        for (const auto& l : shell_lines())
          if (l.value("event", "") == "window_ready") ready = l["fields"];
        return ready.has_value();
      },
      60s);
  ASSERT_TRUE(ready) << quiet->stderr_text();
  if ((*ready)["interface"] != "interface") {
    quiet->signal(SIGTERM);
    quiet->wait(60s);
    BRELVO_REQUIRE_COMPONENT(false, "desktop/ui/dist (the built interface; the program embeds the test page)");
  }
  const auto unreachable = wait_page("backend_unreachable", 120s);
  ASSERT_TRUE(unreachable) << quiet->stderr_text() << dumps_compact(shell_lines());
  EXPECT_EQ(*unreachable, json::parse(R"({"stage":"health"})"));
  // SIGTERM takes the normal exit: backend stopped, session lock removed, status 0.
  const auto fake_pid = backend_pid();
  ASSERT_TRUE(fake_pid);
  quiet->signal(SIGTERM);
  EXPECT_EQ(quiet->wait(60s), 0) << quiet->stderr_text();
  EXPECT_FALSE(fs::exists(session_lock()));
  EXPECT_TRUE(wait_until([&] { return !process_alive(*fake_pid); }, 20s));

  // The real backend with a seeded queue: the board's columns fill the window.
  const fs::path queue = profile_.path() / "queue.json";
  json tasks = json::array();
  const char* statuses[] = {"pending", "approved", "executed", "pending", "approved", "failed"};
  for (int i = 0; i < 6; ++i) {
    tasks.push_back({{"id", "a00000000000000" + std::to_string(i)},
                     {"task", "Follow up on item " + std::to_string(i)},
                     {"status", statuses[i]},
                     {"suggested_tool", "none"},
                     {"tags", json::array()},
                     {"evidence", json::array()},
                     {"source", "api"},
                     {"created_at", "2025-03-01T09:0" + std::to_string(i) + ":00+00:00"},
                     {"updated_at", "2025-03-01T09:0" + std::to_string(i) + ":00+00:00"}});
  }
  write_text(queue, tasks.dump());
  write_text(profile_.path() / "home/.config/app.brelvo.desktop/config.json", json({{"queue_path", queue}}).dump());
  auto desktop = start(BRELVO_DESKTOP_BIN);
  XDisplay x(session_.display());
  const auto window = x.wait_for_window("Brelvo", 60s);
  ASSERT_TRUE(window) << desktop->stderr_text();
  ASSERT_TRUE(wait_until([&] { return backend_pid().has_value(); }, 60s));
  const auto [left, top] = x.origin(*window);
  // Kept as the artefact that shows the board.
  const std::string pixel = wait_for_board(x, left, top, "desktop-window-board.png", 60s);
  EXPECT_EQ(pixel, "70A1FF") << "no board in test-artifacts/desktop-window-board.png";

  // SIGKILL leaves no chance to clean up: the backend still ends with the program.
  const pid_t backend = *backend_pid();
  ::kill(desktop->pid(), SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !process_alive(backend); }, 20s)) << "the backend outlived a killed program";
  desktop->wait(30s);
}

// The lines of the backend's request log from line `from` on.
std::vector<std::string> request_lines(const fs::path& log, std::size_t from = 0) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(log).value_or(""));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  if (from >= lines.size()) return {};
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// How often a process's first thread (the backend's event thread) has gone to sleep and woken.
long wakeups_of(pid_t pid) {
  std::istringstream in(read_file(fs::path("/proc") / std::to_string(pid) / "status").value_or(""));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "; ";
  return out;
}

TEST_F(DesktopWindow, AtRestTheInterfaceAsksAlmostNothingShownOrHiddenAndStillHearsTheCalendarStartARecording) {
  BRELVO_REQUIRE_COMPONENT(TestAudioServer::tools_available(), TestAudioServer::missing_tools());
  TestAudioServer audio;
  install_scripted_whisper_model(profile_ / "hf", "small.en", "<|0.00|> Hello.<|2.00|>");
  const fs::path store = profile_ / "store.db";
  const fs::path requests = profile_ / "requests.log";
  const fs::path queue = profile_.path() / "queue.json";
  json tasks = json::array();
  for (int i = 0; i < 6; ++i)
    tasks.push_back({{"id", "b00000000000000" + std::to_string(i)},
                     {"task", "Follow up on item " + std::to_string(i)},
                     {"status", i % 2 ? "approved" : "pending"},
                     {"source", "api"},
                     {"created_at", "2025-03-01T09:0" + std::to_string(i) + ":00+00:00"}});
  write_text(queue, tasks.dump());
  const fs::path backend_config = profile_.path() / "home/.config/app.brelvo.desktop";
  write_text(backend_config / "config.json", json({{"queue_path", queue},
                                                   {"onboarding_completed", true},
                                                   {"auto_record_calendar", true},
                                                   {"save_transcripts", true}})
                                                 .dump());
  auto desktop = start(BRELVO_DESKTOP_BIN, {{"BRELVO_TEST_REQUEST_LOG", requests.string()},
                                            {"BRELVO_STORE", store.string()},
                                            {"HF_HOME", (profile_ / "hf").string()},
                                            {"HF_ENDPOINT", "http://127.0.0.1:9"},
                                            {"PULSE_SERVER", audio.server_address()}});
  std::optional<json> ready;
  wait_until(
      [&] {
        for (const auto& l : shell_lines())
          if (l.value("event", "") == "window_ready") ready = l["fields"];
        return ready.has_value();
      },
      60s);
  ASSERT_TRUE(ready) << desktop->stderr_text();
  BRELVO_REQUIRE_COMPONENT((*ready)["interface"] == "interface",
                           "desktop/ui/dist (the built interface; the program embeds the test page)");
  XDisplay x(session_.display());
  const auto window = x.wait_for_window("Brelvo", 60s);
  ASSERT_TRUE(window);
  const auto [left, top] = x.origin(*window);
  // The board is drawn; a first start's release notes are closed.
  const std::string pixel = wait_for_board(x, left, top, "desktop-window-rest.png", 120s);
  ASSERT_EQ(pixel, "70A1FF") << "no board in test-artifacts/desktop-window-rest.png";
  // At rest once the interface keeps its wait for changes open: the count, then the wait (an
  // interface that polls instead opens none, and the ceiling only delays the count below).
  wait_until([&] { return count_of(request_lines(requests), "GET /changes") >= 2; }, 60s);

  const auto backend = backend_pid();
  ASSERT_TRUE(backend);
  // Time itself is the subject here: only a quiet minute shows that nothing asks on a timer.
  const std::size_t shown_from = request_lines(requests).size();
  const long shown_wakeups = wakeups_of(*backend);
  ASSERT_GE(shown_wakeups, 0);
  std::this_thread::sleep_for(60s);
  const std::vector<std::string> shown = request_lines(requests, shown_from);
  EXPECT_LE(shown.size(), 2u) << "shown: " << joined(shown);
  // Nor does the backend's event thread wake on a clock (ten times a second would be 600): only
  // for the requests themselves.
  EXPECT_LE(wakeups_of(*backend) - shown_wakeups, 30) << "the backend's event thread, shown";

  x.request_close(*window);
  ASSERT_TRUE(wait_until([&] { return !x.viewable(*window); }, 10s));
  const std::size_t hidden_from = request_lines(requests).size();
  const long hidden_wakeups = wakeups_of(*backend);
  std::this_thread::sleep_for(60s);  // the same minute, hidden
  const std::vector<std::string> hidden = request_lines(requests, hidden_from);
  EXPECT_LE(hidden.size(), 2u) << "hidden: " << joined(hidden);
  EXPECT_LE(wakeups_of(*backend) - hidden_wakeups, 30) << "the backend's event thread, hidden";

  // The wait outlasted neither the desktop program's read limit nor its welcome: it ended on the
  // backend's own time and was asked again, and no call failed.
  std::vector<std::string> rest = request_lines(requests, shown_from);
  EXPECT_GE(count_of(rest, "GET /changes"), 1u) << joined(rest);
  // The desktop program hands the backend its own log folder.
  const fs::path backend_logs = logs_dir();
  const auto logged = [&](const std::string& event) {
    std::vector<json> found;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(backend_logs, ec))
      if (file.path().extension() == ".jsonl")
        for (const json& line : json_lines(file.path()))
          if (line.value("event", "") == event) found.push_back(line);
    return found;
  };
  ASSERT_FALSE(logged("backend_start").empty()) << "no backend log in " << backend_logs;
  EXPECT_EQ(logged("backend_call_failed").size(), 0u) << dumps_compact(logged("backend_call_failed"));
  const auto events = [&] {
    std::string names;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(backend_logs, ec))
      if (file.path().extension() == ".jsonl")
        for (const json& line : json_lines(file.path())) names += line.value("event", "") + " ";
    return names;
  };

  // The calendar starts a recording while the window is hidden: the interface hears of it and
  // follows the recording.
  const std::size_t calendar_from = request_lines(requests).size();
  add_linked_meeting(store, epoch_seconds_now() + 60);
  ASSERT_TRUE(wait_until([&] { return !logged("auto_record_started").empty(); }, 120s)) << events();
  EXPECT_FALSE(x.viewable(*window));
  EXPECT_TRUE(
      wait_until([&] { return count_of(request_lines(requests, calendar_from), "GET /recording/status") >= 3; }, 120s))
      << joined(request_lines(requests, calendar_from));

  desktop->signal(SIGTERM);
  EXPECT_EQ(desktop->wait(60s), 0) << desktop->stderr_text();
}

}  // namespace
}  // namespace brelvo::testing
