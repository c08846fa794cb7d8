// What the desktop session offers the window shell: the default handler of a URI, the file
// manager's reveal, desktop notifications and the blocking error dialog. Each answers its
// failure as text and never throws. Main thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brelvo::shell {

namespace fs = std::filesystem;

// Opens `uri` with the desktop's default application for it.
std::optional<std::string> launch_default_handler(const std::string& uri);

// Shows `path` selected in the file manager (org.freedesktop.FileManager1 on the session bus);
// without one, opens the folder that holds it.
std::optional<std::string> reveal_in_file_manager(const fs::path& path);

// Shows a notification through org.freedesktop.Notifications on the session bus.
std::optional<std::string> show_notification(const std::string& app_name, const std::string& title,
                                             const std::string& body);

// Holds the process's shared session-bus connection from construction to destruction. GLib 2.74
// can hand out a connection that another thread is finalizing when the shared one's last
// reference goes away during a g_bus_get (the tray indicator then never registers); holding one
// reference for the program's life keeps it from ever reaching zero. Without a bus it holds none.
class SessionBusHold {
 public:
  SessionBusHold();
  ~SessionBusHold();
  SessionBusHold(const SessionBusHold&) = delete;
  SessionBusHold& operator=(const SessionBusHold&) = delete;

 private:
  void* bus_ = nullptr;
};

// A modal error-level message box with `title`, `message` and one OK button; returns once the
// user dismissed it.
void show_error_dialog(const std::string& title, const std::string& message);

}  // namespace brelvo::shell
