// Benchmark: what the window costs at rest, in the real program (WebKitGTK on a private X server)
// with its real backend: the board with 500 tasks, the session library with 2,000 sessions, then
// the window closed to the tray, each left alone for 60 s. Prints the share of one core spent by
// the web process, the network process, brelvo-desktop and brelvo-backend over each span (user
// plus system time from /proc), their sum, and the requests the backend saw; asserts nothing.
// Usage: bench_desktop_idle [brelvo-desktop]   (default: this build's; its backend beside it)
// BENCH_TASKS, BENCH_SESSIONS and BENCH_IDLE_SECONDS change the figures above.
#include "desktop_bench_profile.h"

#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

namespace brelvo::testing {
namespace {

using namespace std::chrono_literals;

// The part of the program a process is, by its name; empty for the others (sandbox helpers).
std::string part_of(pid_t pid, pid_t program) {
  if (pid == program) return "desktop";
  const std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm").value_or("");
  if (comm.rfind("WebKitWebProces", 0) == 0) return "web";
  if (comm.rfind("WebKitNetworkPr", 0) == 0) return "network";
  if (comm.rfind("brelvo-backend", 0) == 0) return "backend";
  return "";
}

struct Usage {
  std::string part;
  long ticks = 0;  // user + system
};

// The program's processes of the four parts, by pid.
std::map<pid_t, Usage> usage(pid_t program) {
  std::map<pid_t, Usage> out;
  std::vector<pid_t> pids = descendants(program);
  pids.push_back(program);
  for (pid_t pid : pids) {
    const std::string part = part_of(pid, program);
    if (part.empty()) continue;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 1; fields >> field; ++i) {
      if (i == 12) user = std::stol(field);
      if (i == 13) {
        system = std::stol(field);
        break;
      }
    }
    out[pid] = {part, user + system};
  }
  return out;
}

std::size_t line_count(const fs::path& path) {
  const std::string text = read_file(path).value_or("");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool measure(pid_t program, const fs::path& requests, const std::string& label, int seconds) {
  std::this_thread::sleep_for(10s);  // what the click or the load started settles first
  const auto before = usage(program);
  const std::size_t asked = line_count(requests);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = usage(program);
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::map<std::string, long> used;
  std::string changed;
  for (const auto& [pid, u] : after) {
    const auto b = before.find(pid);
    used[u.part] += u.ticks - (b == before.end() ? 0 : b->second.ticks);
    if (b == before.end()) changed += " " + u.part + " " + std::to_string(pid) + " began;";
  }
  for (const auto& [pid, u] : before)
    if (!after.count(pid)) changed += " " + u.part + " " + std::to_string(pid) + " ended;";
  double total = 0;
  std::printf("  %-8s %d s at rest, share of one core:", label.c_str(), seconds);
  for (const char* part : {"web", "network", "desktop", "backend"}) {
    const double share = used[part] / hz / seconds * 100.0;
    total += share;
    std::printf(" %s %.2f %%,", part, share);
  }
  std::printf(" sum %.2f %%; %zu requests reached the backend\n", total, line_count(requests) - asked);
  if (!changed.empty()) std::printf("    (processes meanwhile:%s)\n", changed.c_str());
  std::fflush(stdout);
  return changed.empty();
}

int run(const std::string& program) {
  const int task_count = env_int("BENCH_TASKS", 500);
  const int session_count = env_int("BENCH_SESSIONS", 2000);
  const int seconds = env_int("BENCH_IDLE_SECONDS", 60);
  DesktopSession session;
  TempDir profile;
  seed_profile(profile.path(), task_count, session_count);
  const fs::path requests = profile / "requests.log";
  ChildProcess desktop(
      desktop_options(program, profile.path(), session, {{"BRELVO_TEST_REQUEST_LOG", requests.string()}}));
  XDisplay x(session.display());
  const auto window = x.wait_for_window("Brelvo", 120s);
  if (!window) {
    std::cerr << "no window: " << desktop.stderr_text() << "\n";
    return 1;
  }
  const auto [left, top] = x.origin(*window);
  const fs::path shot = profile / "shot.png";
  const auto screenshot = [&] {
    ChildProcess importer({.argv = {"/usr/bin/import", "-window", "root", shot.string()},
                           .env = {{"DISPLAY", session.display()}},
                           .log_dir = profile / "shot"});
    importer.wait(60s);
  };
  // The board's "Approved" cards show their primary-coloured buttons; a first start's release
  // notes are closed with Escape.
  const bool board = wait_until(
      [&] {
        screenshot();
        for (int y = 150; y <= 450; y += 4)
          if (pixel_hex(shot, left + 420, top + y) == "70A1FF") return true;
        x.press_keys({"Escape"});
        return false;
      },
      180s);
  if (!board) {
    std::cerr << "the board never showed\n";
    return 1;
  }
  std::printf("%s: %d tasks, %d sessions\n", program.c_str(), task_count, session_count);
  const auto ended = [&] {
    std::printf("the program ended: status %d\n%s\n", desktop.wait(30s).value_or(-1), desktop.stderr_text().c_str());
    return 1;
  };
  if (!measure(desktop.pid(), requests, "board", seconds)) return ended();
  // "Sessions" in the header (the shot below shows the library it opened).
  x.click(left + 975, top + 20);
  if (!measure(desktop.pid(), requests, "library", seconds)) return ended();
  screenshot();
  const fs::path kept = fs::temp_directory_path() / "bench-desktop-idle-library.png";
  fs::copy_file(shot, kept, fs::copy_options::overwrite_existing);
  std::printf("  (the library as measured: %s)\n", kept.c_str());
  x.request_close(*window);
  wait_until([&] { return !x.viewable(*window); }, 10s);
  if (!measure(desktop.pid(), requests, "hidden", seconds)) return ended();
  desktop.signal(SIGTERM);
  desktop.wait(60s);
  return 0;
}

}  // namespace
}  // namespace brelvo::testing

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : BRELVO_DESKTOP_BIN;
  try {
    return brelvo::testing::run(program);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
