// The tray indicator on a desktop without a tray host (no StatusNotifierWatcher on the bus), in
// this process on a private X server: the indicator library then falls back to a status icon,
// whose first look for the icon folder in GTK's search path reads past the end of that list
// unless the folder is already in it.
#include "gtk/tray.h"
#include "desktop_session.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brelvo::testing {
namespace {

// A 1x1 PNG.
constexpr char PNG[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06"
    "\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\x28\x58\xf8\xff\x3f\x00\x06\xa5"
    "\x03\x10\x10\x35\x0d\xba\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

std::vector<std::string> icon_search_path() {
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
  std::vector<std::string> out(paths, paths + count);
  g_strfreev(paths);
  return out;
}

TEST(Tray, WithoutATrayHostTheIconFolderIsInGtksSearchPathBeforeTheIndicatorFallsBack) {
  DesktopSession session;
  session.stop_tray_host();
  ::setenv("DISPLAY", session.display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.bus_address().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir dir;
  const fs::path icons = dir / "tray";
  shell::Tray tray("Brelvo", std::string_view(PNG, sizeof PNG - 1), icons, {});
  // The fallback runs from the main loop, after this: the folder is already there, once.
  const auto paths = icon_search_path();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), icons.string()), 1) << dumps_compact(json(paths));
}

}  // namespace
}  // namespace brelvo::testing
