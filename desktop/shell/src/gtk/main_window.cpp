#include "gtk/main_window.h"

#include "gtk/asset_scheme.h"
#include "gtk/bridge_protocol.h"
#include "gtk/main_thread.h"
#include "shell_diagnostics/shell_log.h"

namespace brelvo::shell {
namespace {

// WebKit keeps its context at least ten seconds after its last use, the message's arrival being
// one; an answer within this much of the message can still use the message's context.
constexpr gint64 kMessageContextFreshUs = 5 * G_USEC_PER_SEC;

// The web process measures its own memory by reading the whole of /proc/self/smaps, tens of
// milliseconds each time: every 30 s by default, most of its cost at rest. Our one page needs that
// watch far less often; the system running low on memory still reaches it within seconds.
constexpr double kMemoryPollSeconds = 300;

GdkPixbuf* pixbuf_from_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, WebKitWebView* view)
    : reply_(webkit_script_message_reply_ref(reply)), received_(g_get_monotonic_time()) {
  g_weak_ref_init(&context_, context);
  g_weak_ref_init(&view_, view);
}

PendingReply::~PendingReply() {
  g_weak_ref_clear(&context_);
  g_weak_ref_clear(&view_);
  // The last holder may be a command's own thread; WebKit's objects are let go on the main one.
  // An unanswered reply answers `undefined` itself, in WebKit's own context.
  post_to_main([reply = reply_] { webkit_script_message_reply_unref(reply); });
}

void PendingReply::send(JSCContext* context, const std::string& text) {
  // The envelope travels as its JSON text and the page parses it: a converted object would
  // lose the key order of the records.
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
}

void PendingReply::on_probe(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::pair<std::shared_ptr<PendingReply>, std::string>> pending(
      static_cast<std::pair<std::shared_ptr<PendingReply>, std::string>*>(data));
  GError* error = nullptr;
  JSCValue* probe = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!probe) {
    // The page is gone or was replaced: nobody waits for this answer any more.
    g_clear_error(&error);
    return;
  }
  pending->first->send(jsc_value_get_context(probe), pending->second);
  g_object_unref(probe);
}

void PendingReply::complete(std::shared_ptr<PendingReply> self, std::string reply_json) {
  post_to_main([self = std::move(self), text = std::move(reply_json)]() mutable {
    if (g_get_monotonic_time() - self->received_ < kMessageContextFreshUs) {
      if (auto* context = static_cast<JSCContext*>(g_weak_ref_get(&self->context_))) {
        self->send(context, text);
        g_object_unref(context);
        return;
      }
    }
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&self->view_));
    if (!view) return;
    auto* pending = new std::pair<std::shared_ptr<PendingReply>, std::string>(std::move(self), std::move(text));
    static constexpr char kProbe[] = "0";
    webkit_web_view_evaluate_javascript(view, kProbe, -1, nullptr, nullptr, nullptr, &PendingReply::on_probe, pending);
    g_object_unref(view);
  });
}

MainWindow::MainWindow(const AppContext& app, const fs::path& data_dir, const fs::path& cache_dir, Handlers handlers)
    : app_(app), label_(app.manifest.window.label), handlers_(std::move(handlers)) {
  const WindowConfig& config = app.manifest.window;

  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                                 "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data_manager);
  register_asset_scheme(web_context_, app_);

  content_manager_ = webkit_user_content_manager_new();
  const std::vector<std::string> patterns = app.local_url_patterns();
  std::vector<const char*> allow_list;
  for (const auto& pattern : patterns) allow_list.push_back(pattern.c_str());
  allow_list.push_back(nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(bridge_user_script(bridge_token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
  webkit_user_content_manager_add_script(content_manager_, script);
  webkit_user_script_unref(script);
  const std::string signal = std::string("script-message-with-reply-received::") + BRIDGE_HANDLER_NAME;
  g_signal_connect(content_manager_, signal.c_str(), G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, BRIDGE_HANDLER_NAME,
                                                                         nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_manager_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_close), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);
  if (GdkPixbuf* icon = pixbuf_from_png(app.default_window_icon)) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  destroy_handler_ = g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  if (config.maximized) gtk_window_maximize(window_);
  if (config.fullscreen) gtk_window_fullscreen(window_);
  webkit_web_view_load_uri(view_, app.start_uri().c_str());
  if (config.visible) gtk_widget_show(GTK_WIDGET(window_));
}

MainWindow::~MainWindow() {
  if (window_) {
    g_signal_handler_disconnect(window_, destroy_handler_);
    gtk_widget_destroy(GTK_WIDGET(window_));
    window_ = nullptr;
    view_ = nullptr;
  }
  g_object_unref(content_manager_);
  g_object_unref(web_context_);
}

void MainWindow::show_and_focus() {
  if (!window_) return;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::hide() {
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

void MainWindow::evaluate(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void MainWindow::restart_page() {
  if (!view_) return;
  const std::string uri = app_.start_uri();
  webkit_web_view_load_uri(view_, (uri + (uri.find('?') == std::string::npos ? "?" : "&") + "restarted=1").c_str());
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED && self->handlers_.on_page_committed) self->handlers_.on_page_committed();
}

void MainWindow::on_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (self->handlers_.on_close_requested) self->handlers_.on_close_requested();
}

void MainWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // The dead page's grabs and channels are gone with it, whatever comes next.
  if (self->handlers_.on_page_committed) self->handlers_.on_page_committed();
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded_memory_limit"
                                                                         : "terminated_by_api";
  log("error", "web_process_terminated", {{"reason", why}});
  if (self->handlers_.on_web_process_terminated && self->handlers_.on_web_process_terminated()) self->restart_page();
}

gboolean MainWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                     gpointer) {
#ifdef BRELVO_DESKTOP_DEV_SERVER
  (void)menu;
  return FALSE;  // the developer build keeps Reload and the inspector
#else
  // Only editing stays: Reload, Back or opening a link would leave or restart the page.
  static const std::map<WebKitContextMenuAction, const char*> kept = {
      {WEBKIT_CONTEXT_MENU_ACTION_CUT, "cut"},
      {WEBKIT_CONTEXT_MENU_ACTION_COPY, "copy"},
      {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "paste"},
      {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "delete"},
      {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "select_all"},
      {WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, "input_methods"},
      {WEBKIT_CONTEXT_MENU_ACTION_UNICODE, "unicode"},
      {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, "spelling_guess"},
      {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, "ignore_spelling"},
      {WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, "learn_spelling"},
  };
  json names = json::array();
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* it = items; it; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    if (webkit_context_menu_item_is_separator(item)) continue;
    const auto found = kept.find(webkit_context_menu_item_get_stock_action(item));
    if (found == kept.end()) {
      webkit_context_menu_remove(menu, item);
    } else {
      names.push_back(found->second);
    }
  }
  g_list_free(items);
  // Drop separators left at the ends; an empty menu is not shown at all.
  while (GList* first = webkit_context_menu_get_items(menu)) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(first->data);
    if (!webkit_context_menu_item_is_separator(item)) break;
    webkit_context_menu_remove(menu, item);
  }
  while (webkit_context_menu_get_n_items(menu) > 0) {
    auto* item = webkit_context_menu_last(menu);
    if (!webkit_context_menu_item_is_separator(item)) break;
    webkit_context_menu_remove(menu, item);
  }
  log("info", "context_menu", {{"items", names}});
  return webkit_context_menu_get_n_items(menu) == 0;
#endif
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing keeps the program in the tray: the window is only hidden.
  static_cast<MainWindow*>(self)->hide();
  return TRUE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
  if (self->handlers_.on_destroyed) self->handlers_.on_destroyed();
}

gboolean MainWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), self->view_);
  InvokeSource source;
  source.window_label = self->label_;
  const char* page = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  json message;
  char* text = jsc_value_to_json(value, 0);
  try {
    message = text ? parse_json(text) : json();
  } catch (const std::exception&) {
    message = json();
  }
  g_free(text);
  // The top URI says nothing of the frame that posted: only the top frame's script has the token.
  source.local_content =
      page && self->app_.is_local_content(page) && carries_bridge_token(message, self->bridge_token_);
  self->handlers_.on_message(source, message, std::move(pending));
  return TRUE;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->app_.is_local_content(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Leaving the app's origin is refused; a link the user clicked may still open outside.
  const bool clicked = webkit_navigation_action_is_user_gesture(action) &&
                       (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
  webkit_policy_decision_ignore(decision);
  if (clicked && !self->app_.is_local_content(target) && self->handlers_.on_external_link) {
    self->handlers_.on_external_link(target);
  }
  return TRUE;
}

}  // namespace brelvo::shell
