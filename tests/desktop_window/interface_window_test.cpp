// The built interface in brelvo-desktop's own WebKitGTK window, on a private X server: what that
// engine paints, read back through its remote inspector and from screenshots, where another
// engine would behave otherwise. Screenshots are kept in the build folder's test-artifacts/.
#include "desktop_session.h"
#include "page_inspector.h"
#include "support/closed_port.h"
#include "support/require.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>

namespace brelvo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDialogShown = "document.querySelector('[role=dialog], [role=alertdialog]') !== null";

fs::path artifacts_dir() {
  const char* build = std::getenv("BRELVO_BUILD_DIR");
  fs::path dir = fs::path(build ? build : BRELVO_BUILD_DIR_FALLBACK) / "test-artifacts";
  fs::create_directories(dir);
  return dir;
}

class InterfaceWindow : public ::testing::Test {
 protected:
  fs::path home() const { return profile_.path() / "home"; }
  fs::path shell_log() const { return home() / ".local/state/app.brelvo.desktop/logs/desktop-shell.jsonl"; }

  // Whichever check failed, the log shows why the program did what it did.
  void TearDown() override {
    if (HasFailure()) std::cout << run_logs(profile_.path(), shell_log()) << std::flush;
  }

  // The program with a fresh home and the tasks given as the backend's queue.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& tasks) {
    json queue = json::array();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const std::string at = "2025-03-01T09:0" + std::to_string(i) + ":00+00:00";
      queue.push_back({{"id", "a00000000000000" + std::to_string(i)},
                       {"task", tasks[i]},
                       {"status", "pending"},
                       {"suggested_tool", "none"},
                       {"tags", json::array()},
                       {"evidence", json::array()},
                       {"source", "api"},
                       {"created_at", at},
                       {"updated_at", at}});
    }
    write_text(profile_.path() / "queue.json", queue.dump());
    write_text(home() / ".config/app.brelvo.desktop/config.json",
               json({{"queue_path", profile_.path() / "queue.json"}, {"onboarding_completed", true}}).dump());
    const fs::path runtime = profile_.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    return std::make_unique<ChildProcess>(
        ChildProcess::Options{.argv = {BRELVO_DESKTOP_BIN},
                              .env = {{"HOME", home().string()},
                                      {"XDG_CONFIG_HOME", (home() / ".config").string()},
                                      {"XDG_DATA_HOME", (home() / ".local/share").string()},
                                      {"XDG_STATE_HOME", (home() / ".local/state").string()},
                                      {"XDG_CACHE_HOME", (home() / ".cache").string()},
                                      {"XDG_RUNTIME_DIR", runtime.string()},
                                      {"BRELVO_BACKEND", BRELVO_BACKEND_BIN},
                                      {"DISPLAY", session_.display()},
                                      {"DBUS_SESSION_BUS_ADDRESS", session_.bus_address()},
                                      {"NO_AT_BRIDGE", "1"},
                                      {"GDK_BACKEND", "x11"},
                                      {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector_port_)},
                                      {"LSAN_OPTIONS", "suppressions=" + std::string(BRELVO_LSAN_SUPPRESSIONS)}},
                              .unset_env = {"BRELVO_CONFIG", "BRELVO_LOG_DIR"},
                              .log_dir = profile_ / "process"});
  }

  // Whether the program embeds the built interface (without desktop/ui/dist it shows a test page).
  bool embeds_interface() {
    std::optional<json> ready;
    wait_until(
        [&] {
          for (const auto& l : json_lines(shell_log()))
            if (l.value("event", "") == "window_ready") ready = l["fields"];
          return ready.has_value();
        },
        60s);
    return ready && (*ready)["interface"] == "interface";
  }

  fs::path screenshot(const std::string& name) {
    const fs::path path = artifacts_dir() / name;
    ChildProcess shot({.argv = {"/usr/bin/import", "-window", "root", path.string()},
                       .env = {{"DISPLAY", session_.display()}},
                       .log_dir = profile_ / ("shot-" + name)});
    EXPECT_EQ(shot.wait(60s), 0) << shot.stderr_text();
    return path;
  }

  // Waits for `condition` in the page (an expression giving true).
  bool wait_page(PageInspector& page, const std::string& condition, std::chrono::milliseconds timeout = 60s) {
    return wait_until([&] { return page.evaluate("Boolean(" + condition + ")") == json(true); }, timeout);
  }

  DesktopSession session_;
  TempDir profile_;
  int inspector_port_ = closed_loopback_port();
};

TEST_F(InterfaceWindow, FindPaintsOnlyTheMatchesOfTheQueryTyped) {
  auto desktop = start({"Send the numbers to Dana", "Renew the domain name", "Review the quarterly numbers"});
  XDisplay x(session_.display());
  const auto window = x.wait_for_window("Brelvo", 60s);
  ASSERT_TRUE(window) << desktop->stderr_text();
  if (!embeds_interface()) {
    desktop->signal(SIGTERM);
    desktop->wait(60s);
    BRELVO_REQUIRE_COMPONENT(false, "desktop/ui/dist (the built interface; the program embeds the test page)");
  }
  PageInspector page(inspector_port_, 60s);
  ASSERT_TRUE(wait_page(page, "document.querySelectorAll('[data-task-id]').length === 3")) << desktop->stderr_text();
  // The record bar comes a moment after the board and moves it down.
  ASSERT_TRUE(wait_page(page, "document.querySelector('section[aria-label=Recording]') !== null"));
  // Ctrl+F opens the bar; a first start shows the release notes once, which Escape closes.
  const auto open_find = [&] {
    return wait_until(
        [&] {
          if (page.evaluate(kDialogShown) == json(true))
            x.press_keys({"Escape"});
          else if (page.evaluate("document.activeElement?.getAttribute('aria-label') === 'Search text'") == json(true))
            return true;
          else
            x.press_keys({"Control_L", "f"});
          return false;
        },
        60s);
  };
  // Points in the band below the letters: the first "n" of the column title "Pending" (no match
  // of "numbers", and one that WebKitGTK left marked) and the first letter of a real match, each
  // with a point of the background just before it; a marked letter has the mark's colour there,
  // a plain one the background's.
  const auto [left, top] = x.origin(*window);
  const char* points = R"(
    (() => {
      if (window.devicePixelRatio !== 1) return null;
      const point = (text, offset) => {
        const walk = document.createTreeWalker(document.querySelector('main') ?? document.body, NodeFilter.SHOW_TEXT);
        for (let node = walk.nextNode(); node; node = walk.nextNode()) {
          const i = node.nodeValue.indexOf(text);
          if (i < 0) continue;
          const r = document.createRange();
          r.setStart(node, i + offset);
          r.setEnd(node, i + offset + 1);
          const box = r.getBoundingClientRect();
          const y = Math.round(box.bottom - 2);
          return [Math.round(box.left + box.width / 2), y, Math.round(box.left - 4), y];
        }
        return null;
      };
      return [...point('Pending', 2), ...point('numbers', 0)];
    })())";
  ASSERT_TRUE(page.evaluate(points).is_array()) << "the window's scale is not 1";
  // Whether the stray n and the match are painted as marked, from a shot taken while the page
  // held still.
  const auto marked = [&](const std::string& name) -> std::optional<std::pair<bool, bool>> {
    const json before = page.evaluate(points);
    const fs::path shot = screenshot(name);
    if (page.evaluate(points) != before) return std::nullopt;
    const auto at = [&](int i) { return pixel_hex(shot, left + before[i].get<int>(), top + before[i + 1].get<int>()); };
    return std::pair{at(0) != at(2), at(4) != at(6)};
  };
  const auto marked_as = [&](const std::string& name, std::pair<bool, bool> expected) {
    return wait_until([&] { return marked(name) == expected; }, 60s);
  };
  // A page that moves while the query is typed is painted anew whole, which would wipe a stale
  // mark too: such a round is typed again.
  bool decided = false;
  for (int round = 0; round < 5 && !decided; ++round) {
    ASSERT_TRUE(open_find());
    const json start = page.evaluate(points);
    // "n" alone marks every n, this one too, and it is painted so.
    x.press_keys({"n"});
    ASSERT_TRUE(wait_page(page, "CSS.highlights.get('find-match')?.size > 3"));
    ASSERT_TRUE(marked_as("desktop-window-find-n.png", {true, true}))
        << "the n of \"Pending\" never painted as a match of \"n\"";
    for (const char* key : {"u", "m", "b", "e", "r", "s"}) x.press_keys({key});
    ASSERT_TRUE(wait_page(page, "document.querySelector('[role=search] input')?.value === 'numbers'"));
    ASSERT_TRUE(wait_page(page, "document.querySelector('[role=search] .counter')?.textContent === '1/2'"));
    EXPECT_EQ(page.evaluate("[...CSS.highlights.get('find-match')].map((r) => r.toString())"),
              json::parse(R"(["numbers", "numbers"])"));
    // Only the real matches stay painted: the stray n is plain again, the match marked.
    const bool clean = marked_as("desktop-window-find.png", {false, true});
    if (page.evaluate(points) != start) {
      x.press_keys({"Escape"});
      ASSERT_TRUE(wait_page(page, "document.querySelector('[role=search]') === null"));
      continue;
    }
    EXPECT_TRUE(clean) << "after \"numbers\" the n of \"Pending\" is still painted as a match: see "
                          "test-artifacts/desktop-window-find.png";
    decided = true;
  }
  ASSERT_TRUE(decided) << "the page moved in every round";
  ASSERT_EQ(page.evaluate(kDialogShown), json(false));

  // Closing takes every mark away.
  x.press_keys({"Escape"});
  EXPECT_TRUE(marked_as("desktop-window-find-closed.png", {false, false}));
  EXPECT_EQ(page.evaluate("CSS.highlights.size"), json(0));

  desktop->signal(SIGTERM);
  EXPECT_EQ(desktop->wait(60s), 0) << desktop->stderr_text();
}

}  // namespace
}  // namespace brelvo::testing
