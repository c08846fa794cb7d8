#include "gtk/desktop_services.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace brelvo::shell {
namespace {

constexpr int DBUS_TIMEOUT_MS = 5000;

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::optional<std::string> session_call(const char* name, const char* path, const char* interface, const char* method,
                                        GVariant* parameters) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return take_error(error);
  }
  GVariant* result = g_dbus_connection_call_sync(bus, name, path, interface, method, parameters, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, DBUS_TIMEOUT_MS, nullptr, &error);
  g_object_unref(bus);
  if (!result) return take_error(error);
  g_variant_unref(result);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> launch_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return take_error(error);
  return std::nullopt;
}

std::optional<std::string> reveal_in_file_manager(const fs::path& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return "not an absolute path: " + path.string();
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  g_free(uri);
  const auto shown = session_call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""));
  if (!shown) return std::nullopt;
  char* folder = g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr);
  if (!folder) return *shown;
  const auto opened = launch_default_handler(folder);
  g_free(folder);
  return opened;
}

std::optional<std::string> show_notification(const std::string& app_name, const std::string& title,
                                             const std::string& body) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  return session_call(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1));
}

SessionBusHold::SessionBusHold() {
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
}

SessionBusHold::~SessionBusHold() {
  if (bus_) g_object_unref(bus_);
}

void show_error_dialog(const std::string& title, const std::string& message) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace brelvo::shell
