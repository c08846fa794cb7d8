// Benchmark: the session library of 10,000 sessions in the real program (WebKitGTK on a private X
// server) with its real backend, the sessions seeded as files. Each run starts the program on a
// fresh profile and, measured inside the page with performance.now() and read back through
// WebKit's remote inspector:
//   first open: from a real click on "Sessions" (XTest; the time the click reaches the page) to
//   the frame after the first rows exist (a requestAnimationFrame, then a task after its paint);
//   scrolling: the list's scrollTop moved by a fixed step in each requestAnimationFrame, for a
//   wheel step (120 px) and a fling (1.5 screens), the intervals between frames and the main
//   thread's part of each; the same for the list standing still, the window's own frame rate.
// Prints the figures; asserts nothing.
// Usage: bench_desktop_library [brelvo-desktop [runs]]   (default: this build's, 5 runs; its
// backend beside it). BENCH_SESSIONS and BENCH_FRAMES change the 10,000 sessions and 120 frames.
#include "desktop_bench_profile.h"
#include "page_inspector.h"
#include "support/closed_port.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

namespace brelvo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDialogShown = "document.querySelector('[role=dialog], [role=alertdialog]') !== null";
constexpr const char* kSessionsButton =
    "[...document.querySelectorAll('nav[aria-label=Main] button')].find((b) => b.textContent.trim() === 'Sessions')";

// Arms the page for the click: the time the click reaches it, the panel's section, the first row,
// and the frame after that row (a task queued from the next animation frame runs after its paint).
std::string arm_first_open(const std::string& row) {
  return R"((() => {
    const button = )" +
         std::string(kSessionsButton) + R"(;
    const r = button.getBoundingClientRect();
    window.__benchOpen = new Promise((resolve, reject) => {
      const out = {};
      let start = null;
      const check = () => {
        if (start === null) return;
        const now = performance.now();
        if (out.panel === undefined && document.querySelector('section.sessions')) out.panel = now - start;
        if (out.rows !== undefined || !document.querySelector(')" +
         row + R"(')) return;
        out.rows = now - start;
        observer.disconnect();
        requestAnimationFrame(() => setTimeout(() => resolve({ ...out, painted: performance.now() - start })));
      };
      const observer = new MutationObserver(check);
      window.addEventListener('click', () => {
        if (start !== null) return;
        start = performance.now();
        observer.observe(document, { childList: true, subtree: true, attributes: true });
        check();
      }, { capture: true });
      setTimeout(() => reject(new Error('no rows 100 s after arming')), 100000);
    });
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), window.devicePixelRatio,
            window.innerWidth, window.innerHeight];
  })())";
}

// The intervals between `frames` animation frames while the list moves `pixels` (when 0:
// `screens` of its height, when both are 0 it stays still) per frame, turning at either end; and
// the main thread's part of each frame: from its start to a task posted from its animation frame
// callback, which runs once that frame's style, layout and paint are done.
std::string scroll_frames(int frames, int pixels, double screens) {
  return "new Promise((resolve) => {"
         "  const list = document.querySelector('[aria-label=\"Saved sessions\"]');"
         "  const box = list.closest('[data-find-virtual]') ?? list;"
         "  const step = " +
         std::to_string(pixels) + " || Math.round(box.clientHeight * " + std::to_string(screens) +
         ");"
         "  const times = [];"
         "  const busy = [];"
         "  const after = new MessageChannel();"
         "  let began = 0;"
         "  after.port1.onmessage = () => busy.push(performance.now() - began);"
         "  let down = true;"
         "  const frame = (t) => {"
         "    times.push(t);"
         "    if (times.length > " +
         std::to_string(frames) +
         ") return resolve({ height: box.clientHeight, step, busy,"
         "                   intervals: times.slice(1).map((x, i) => x - times[i]) });"
         "    if (box.scrollTop + box.clientHeight + step >= box.scrollHeight) down = false;"
         "    if (box.scrollTop - step <= 0) down = true;"
         "    box.scrollTop += down ? step : -step;"
         "    began = t;"
         "    after.port2.postMessage(0);"
         "    requestAnimationFrame(frame);"
         "  };"
         "  requestAnimationFrame(frame);"
         "})";
}

// The value `promise` (an expression giving a promise) settles to. WebKit's inspector answers a
// promise as an empty object, so the value is kept in the page and asked for until it is there;
// the first ask waits `first`, so the asking does not fall into what is measured.
json settled(PageInspector& page, const std::string& promise, std::chrono::milliseconds first,
             std::chrono::milliseconds timeout = 120s) {
  page.evaluate("(() => { window.__benchSettled = null; Promise.resolve(" + promise +
                ").then((value) => { window.__benchSettled = { value }; },"
                " (e) => { window.__benchSettled = { error: String(e) }; }); })()");
  std::this_thread::sleep_for(first);
  json out;
  if (!wait_until(
          [&] {
            out = page.evaluate("window.__benchSettled");
            if (out.is_null()) std::this_thread::sleep_for(250ms);
            return !out.is_null();
          },
          timeout))
    throw std::runtime_error("the page did not settle: " + promise.substr(0, 80));
  if (out.contains("error")) throw std::runtime_error("the page failed: " + out["error"].get<std::string>());
  return out["value"];
}

std::string load_average() {
  std::string text = read_file("/proc/loadavg").value_or("?");
  const auto third = [&] {
    std::size_t at = 0;
    for (int i = 0; i < 3 && at != std::string::npos; ++i) at = text.find(' ', at + 1);
    return at;
  }();
  return third == std::string::npos ? text : text.substr(0, third);
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(rank == 0 ? 0 : rank - 1, v.size() - 1)];
}

std::string spread(const std::vector<double>& v) {
  char text[96];
  std::snprintf(text, sizeof text, "median %.1f ms (min %.1f, max %.1f)", quantile(v, 0.5), quantile(v, 0.0),
                quantile(v, 1.0));
  return text;
}

// Frame lengths counted as late, in ms: one 60 Hz frame; one frame beyond the page clock's 1 ms
// steps (a frame on time reads 16 or 17); the mark the Chromium benchmark counts.
constexpr std::array<double, 3> kOver = {16.7, 17.0, 20.0};

struct Scroll {
  const char* name;
  int pixels;
  double screens;
  std::vector<double> intervals;                    // every run's
  std::vector<double> busy;                         // every run's: the main thread's part of a frame
  std::vector<std::array<int, kOver.size()>> over;  // per run: intervals over each of kOver
};

struct Opened {
  double panel = 0, rows = 0, painted = 0;
};

// One start of the program: the first open and the scrolling of the list.
std::optional<Opened> run_once(const std::string& program, DesktopSession& session, int session_count, int frames,
                               std::vector<Scroll>& scrolls, bool keep_shot) {
  TempDir profile;
  seed_profile(profile.path(), 0, session_count);
  const int port = closed_loopback_port();
  ChildProcess desktop(desktop_options(program, profile.path(), session,
                                       {{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)}}));
  const auto stop = [&] {
    desktop.signal(SIGTERM);
    desktop.wait(60s);
  };
  XDisplay x(session.display());
  const auto window = x.wait_for_window("Brelvo", 120s);
  if (!window) {
    std::cerr << "no window: " << desktop.stderr_text() << "\n";
    return std::nullopt;
  }
  PageInspector page(port, 120s);
  const auto holds = [&](const std::string& condition) {
    return page.evaluate("Boolean(" + condition + ")") == json(true);
  };
  // The board is up and no dialog is open (a first start shows the release notes, which Escape
  // closes), three checks in a row a second apart.
  int calm = 0;
  const bool ready = wait_until(
      [&] {
        if (holds(kDialogShown)) {
          x.press_keys({"Escape"});
          calm = 0;
        } else if (holds(kSessionsButton) && holds("document.querySelector('section[aria-label=Recording]')")) {
          ++calm;
        }
        if (calm >= 3) return true;
        std::this_thread::sleep_for(1s);
        return false;
      },
      180s);
  if (!ready) {
    std::cerr << "the board never showed without a dialog: " << desktop.stderr_text() << "\n";
    stop();
    return std::nullopt;
  }
  std::this_thread::sleep_for(5s);  // what the start set going settles first
  const std::string row = "[data-session-id=\"" + session_id(0) + "\"]";
  const json at = page.evaluate(arm_first_open(row));
  if (at[2].get<double>() != 1.0) std::printf("    (the page's scale is %s)\n", at[2].dump().c_str());
  const auto [left, top] = x.origin(*window);
  x.click(left + at[0].get<int>(), top + at[1].get<int>());
  const json opened = settled(page, "window.__benchOpen", 1s);
  Opened out{opened.value("panel", 0.0), opened.value("rows", 0.0), opened.value("painted", 0.0)};
  std::printf("    first open %.0f ms (the panel after %.0f ms, the first rows after %.0f ms); window %sx%s; load %s\n",
              out.painted, out.panel, out.rows, at[3].dump().c_str(), at[4].dump().c_str(), load_average().c_str());
  std::this_thread::sleep_for(3s);  // the list's later answers and the row measurements land
  for (Scroll& s : scrolls) {
    const json r = settled(page, scroll_frames(frames, s.pixels, s.screens), frames * 17ms);
    const std::vector<double> intervals = r["intervals"].get<std::vector<double>>();
    std::array<int, kOver.size()> over{};
    for (std::size_t i = 0; i < kOver.size(); ++i)
      over[i] =
          static_cast<int>(std::count_if(intervals.begin(), intervals.end(), [&](double f) { return f > kOver[i]; }));
    s.over.push_back(over);
    s.intervals.insert(s.intervals.end(), intervals.begin(), intervals.end());
    const std::vector<double> busy = r["busy"].get<std::vector<double>>();
    s.busy.insert(s.busy.end(), busy.begin(), busy.end());
    std::printf(
        "    %s (%s px a frame, the list %s px high): frames median %.0f ms, p90 %.0f ms, over 16.7 / 17 / 20 ms: "
        "%d / %d / %d; main thread median %.0f ms, p90 %.0f ms\n",
        s.name, r["step"].dump().c_str(), r["height"].dump().c_str(), quantile(intervals, 0.5),
        quantile(intervals, 0.9), over[0], over[1], over[2], quantile(busy, 0.5), quantile(busy, 0.9));
  }
  if (keep_shot) {
    settled(page,
            "(() => { const l = document.querySelector('[aria-label=\"Saved sessions\"]');"
            " (l.closest('[data-find-virtual]') ?? l).scrollTop = 0; return new Promise((r) => "
            "requestAnimationFrame(() => setTimeout(r, 200))); })()",
            300ms);
    const fs::path shot = fs::temp_directory_path() / "bench-desktop-library.png";
    ChildProcess importer({.argv = {"/usr/bin/import", "-window", "root", shot.string()},
                           .env = {{"DISPLAY", session.display()}},
                           .log_dir = profile / "shot"});
    importer.wait(60s);
    std::printf("    (the library as measured: %s)\n", shot.c_str());
  }
  std::fflush(stdout);
  stop();
  return out;
}

int run(const std::string& program, int runs) {
  const int session_count = env_int("BENCH_SESSIONS", 10000);
  const int frames = env_int("BENCH_FRAMES", 120);
  DesktopSession session;
  std::vector<Scroll> scrolls = {{"standing still", 0, 0, {}, {}, {}},
                                 {"scrolling a wheel step a frame", 120, 0, {}, {}, {}},
                                 {"scrolling a fling a frame", 0, 1.5, {}, {}, {}}};
  std::printf("%s: %d sessions, %d runs, %d frames a scroll; load %s\n", program.c_str(), session_count, runs, frames,
              load_average().c_str());
  std::fflush(stdout);
  std::vector<double> panel, rows, painted;
  for (int i = 0; i < runs; ++i) {
    std::printf("  run %d\n", i + 1);
    const auto opened = run_once(program, session, session_count, frames, scrolls, i + 1 == runs);
    if (!opened) return 1;
    panel.push_back(opened->panel);
    rows.push_back(opened->rows);
    painted.push_back(opened->painted);
  }
  std::printf("  first open, click on \"Sessions\" to the first painted rows: %s\n", spread(painted).c_str());
  std::printf("    click to the panel: %s; to the first rows in the page: %s\n", spread(panel).c_str(),
              spread(rows).c_str());
  for (const Scroll& s : scrolls) {
    std::printf(
        "  %s, %d frames a run: frame median %.0f ms, p90 %.0f ms, max %.0f ms; the main thread's part median %.0f "
        "ms, p90 %.0f ms\n",
        s.name, frames, quantile(s.intervals, 0.5), quantile(s.intervals, 0.9), quantile(s.intervals, 1.0),
        quantile(s.busy, 0.5), quantile(s.busy, 0.9));
    for (std::size_t k = 0; k < kOver.size(); ++k) {
      std::string counts;
      for (std::size_t i = 0; i < s.over.size(); ++i) counts += (i ? ", " : "") + std::to_string(s.over[i][k]);
      std::printf("    frames over %.1f ms per run: %s\n", kOver[k], counts.c_str());
    }
  }
  std::printf("  load at the end %s\n", load_average().c_str());
  return 0;
}

}  // namespace
}  // namespace brelvo::testing

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : BRELVO_DESKTOP_BIN;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  try {
    return brelvo::testing::run(program, runs > 0 ? runs : 5);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
