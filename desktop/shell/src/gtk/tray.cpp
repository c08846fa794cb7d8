#include "gtk/tray.h"

#include "common/app_identity.h"
#include "common/files.h"

#include <dlfcn.h>

namespace brelvo::shell {
namespace {

// The C interface of both indicator libraries, declared here because only one of them may be
// installed and neither is linked at build time.
constexpr int CATEGORY_APPLICATION_STATUS = 0;
constexpr int STATUS_ACTIVE = 1;
constexpr const char* LIBRARIES[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
constexpr const char* ICON_NAME = "brelvo-tray";

}  // namespace

struct Tray::Api {
  void* handle = nullptr;
  void* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;

  template <class F>
  void bind(F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(handle, name));
    if (!slot) throw TrayError(std::string("the indicator library has no ") + name);
  }
};

Tray::Tray(const std::string& title, std::string_view icon_png, const fs::path& icon_dir,
           std::function<void(const std::string& identifier)> on_menu)
    : api_(std::make_unique<Api>()), on_menu_(std::move(on_menu)) {
  std::string errors;
  // The library is never closed: the GObject types it registers cannot be unloaded.
  for (const char* name : LIBRARIES) {
    api_->handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (api_->handle) {
      library_ = name;
      break;
    }
    const char* error = dlerror();
    errors += std::string(errors.empty() ? "" : "; ") + (error ? error : name);
  }
  if (!api_->handle) throw TrayError("no tray indicator library could be loaded: " + errors);
  api_->bind(api_->indicator_new, "app_indicator_new");
  api_->bind(api_->set_status, "app_indicator_set_status");
  api_->bind(api_->set_menu, "app_indicator_set_menu");
  api_->bind(api_->set_icon_full, "app_indicator_set_icon_full");
  api_->bind(api_->set_icon_theme_path, "app_indicator_set_icon_theme_path");
  api_->bind(api_->set_title, "app_indicator_set_title");

  try {
    build(title, icon_png, icon_dir);
  } catch (...) {
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    throw;
  }
}

void Tray::build(const std::string& title, std::string_view icon_png, const fs::path& icon_dir) {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const TrayEntry& entry : TRAY_MENU) {
    if (!*entry.identifier) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text);
    g_object_set_data(G_OBJECT(item), "brelvo-identifier", const_cast<char*>(entry.identifier));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                       const auto* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(item), "brelvo-identifier"));
                       auto* tray = static_cast<Tray*>(self);
                       if (id && tray->on_menu_) tray->on_menu_(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  gtk_widget_show_all(menu_);

  indicator_ = api_->indicator_new(APP_ID, ICON_NAME, CATEGORY_APPLICATION_STATUS);
  if (!indicator_) throw TrayError("the tray indicator could not be created");
  if (!icon_png.empty()) {
    try {
      fs::create_directories(icon_dir);
      write_file_atomic(icon_dir / (std::string(ICON_NAME) + ".png"), std::string(icon_png), {.owner_only = true});
      // Without a tray host on the bus the library falls back to a status icon, which first
      // looks for this folder in GTK's icon search path: when it is missing, that search reads
      // past the end of the path list (and may crash). Present, it is found inside the list.
      if (GtkIconTheme* theme = gtk_icon_theme_get_default())
        gtk_icon_theme_append_search_path(theme, icon_dir.c_str());
      api_->set_icon_theme_path(indicator_, icon_dir.c_str());
      api_->set_icon_full(indicator_, ICON_NAME, title.c_str());
    } catch (const std::exception&) {
      // Without the file the indicator shows its placeholder image; the menu still works.
    }
  }
  api_->set_title(indicator_, title.c_str());
  api_->set_menu(indicator_, GTK_MENU(menu_));
  api_->set_status(indicator_, STATUS_ACTIVE);
}

Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

}  // namespace brelvo::shell
