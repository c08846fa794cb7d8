// A private desktop session for the window tests: an X server (Xvfb) on a display number it
// picks itself, a session bus without activatable services, a stand-in tray host
// (org.kde.StatusNotifierWatcher) on that bus that can read and click the tray menu, and a few
// X11 queries about top-level windows. Everything started here is stopped on destruction.
#pragma once

#include "support/test_support.h"

#include <sys/types.h>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brelvo::testing {

class TrayWatcher;

class DesktopSession {
 public:
  DesktopSession();  // throws std::runtime_error when the X server or the bus does not start
  ~DesktopSession();

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  TrayWatcher& tray() { return *tray_; }
  // Ends the stand-in tray host: the bus then has no StatusNotifierWatcher (tray() is gone).
  void stop_tray_host() { tray_.reset(); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> bus_;
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<TrayWatcher> tray_;
};

// Answers the tray protocol's registrations and drives the registered item's menu over D-Bus,
// as a panel would.
class TrayWatcher {
 public:
  explicit TrayWatcher(const std::string& bus_address);
  ~TrayWatcher();

  struct Item {
    std::string bus_name;
    std::string path;
  };
  struct MenuEntry {
    int id = 0;
    std::string label;
    std::string type;  // "separator" for separators, empty for items
  };

  // The `count`-th registration (1 = the first), waiting up to `timeout`.
  std::optional<Item> wait_for_item(std::size_t count, std::chrono::milliseconds timeout);
  // The top level of the item's menu, in order.
  std::vector<MenuEntry> menu(const Item& item);
  // Clicks the entry with that label; false when there is none.
  bool click(const Item& item, const std::string& label);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Queries and actions on the top-level windows of one X display.
class XDisplay {
 public:
  explicit XDisplay(const std::string& display);
  ~XDisplay();

  using WindowId = unsigned long;
  // Top-level windows whose title (_NET_WM_NAME, else WM_NAME) is `title`.
  std::vector<WindowId> windows_titled(const std::string& title);
  std::optional<WindowId> wait_for_window(const std::string& title, std::chrono::milliseconds timeout);
  bool viewable(WindowId window);
  std::pair<int, int> size(WindowId window);
  std::pair<int, int> origin(WindowId window);                          // in root coordinates
  std::optional<std::pair<int, int>> min_size(WindowId window);         // WM_NORMAL_HINTS
  std::optional<std::pair<int, int>> first_icon_size(WindowId window);  // _NET_WM_ICON
  // Sends WM_DELETE_WINDOW, as a window manager's close button does.
  void request_close(WindowId window);
  // Presses the keys in order and releases them in reverse (XTest), e.g. {"Control_L", "m"}.
  void press_keys(const std::vector<std::string>& keysyms);
  // Moves the pointer to (x, y) in root coordinates and clicks `button` there (XTest).
  void click(int x, int y, unsigned button = 1);

 private:
  void* display_;
};

// Processes whose parent chain leads to `pid` (from /proc).
std::vector<pid_t> descendants(pid_t pid);
// Whether `pid` exists and is not a zombie.
bool process_alive(pid_t pid);
// "RRGGBB" of one pixel of a PNG file (ImageMagick).
std::string pixel_hex(const fs::path& png, int x, int y);
// For a failed test's output: the standard error of every child whose log folder lies directly
// in `profile` (a program that died says why there) and the shell's log lines in `shell_log`.
std::string run_logs(const fs::path& profile, const fs::path& shell_log);

}  // namespace brelvo::testing
