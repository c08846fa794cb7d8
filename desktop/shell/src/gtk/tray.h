// The tray icon with its menu "Show Brelvo", a separator and "Quit". The indicator library
// (libayatana-appindicator3, else libappindicator3) is loaded by name at run time. AppIndicator
// reports no clicks on the icon itself: any click opens the menu, so there is no left-click
// action. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brelvo::shell {

namespace fs = std::filesystem;

struct TrayError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The menu entries in their order; an empty identifier is a separator.
struct TrayEntry {
  const char* identifier;
  const char* text;
};
inline constexpr TrayEntry TRAY_MENU[] = {{"show", "Show Brelvo"}, {"", ""}, {"quit", "Quit"}};

class Tray {
 public:
  // Builds the menu and the indicator. `icon_png` (may be empty: the indicator then has no image
  // of ours) is written into `icon_dir` so the indicator can name it. `on_menu` receives the
  // chosen entry's identifier. Throws TrayError when no indicator library can be loaded or the
  // indicator cannot be created.
  Tray(const std::string& title, std::string_view icon_png, const fs::path& icon_dir,
       std::function<void(const std::string& identifier)> on_menu);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The library that was loaded, e.g. "libayatana-appindicator3.so.1".
  const std::string& library() const { return library_; }

 private:
  struct Api;
  void build(const std::string& title, std::string_view icon_png, const fs::path& icon_dir);
  std::unique_ptr<Api> api_;
  std::string library_;
  std::function<void(const std::string&)> on_menu_;
  GtkWidget* menu_ = nullptr;
  void* indicator_ = nullptr;
};

}  // namespace brelvo::shell
