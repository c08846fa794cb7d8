// The one application window: a GTK window with a WebKit web view that shows the embedded
// interface, geometry and icon from the manifest, local storage in the application's data
// folder, the bridge's user script and message handler, and navigation kept on the app's own
// origin. Main thread only, except `PendingReply::complete`.
#pragma once

#include "common/ids.h"
#include "common/json_text.h"
#include "gtk/app_context.h"
#include "gtk/permissions.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace brelvo::shell {

namespace fs = std::filesystem;

// The answer owed to one posted bridge message. Complete it exactly once, from any thread; the
// answer reaches the page on the main thread (or is dropped when the page is gone). It may be
// destroyed on any thread.
//
// WebKit takes a reply's value only from the JSC context it keeps for script messages, and drops
// that context after about ten seconds without a message, making a new one for the next. So the
// message's context is only watched, never held: a slow command (a wait for changes answers after
// most of a minute) would otherwise build its answer in a dropped context and let go of the last
// hold on it, and with it of a whole JSC machine beside the current one, which crashes the
// program. An answer given soon after its message uses the message's context; a later one first
// evaluates a trivial script in the page and builds the answer in the context of that result.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, WebKitWebView* view);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // `reply_json` is the envelope's JSON text ({"ok":...}).
  static void complete(std::shared_ptr<PendingReply> self, std::string reply_json);

 private:
  // Main thread: answers with `text` built in `context`.
  void send(JSCContext* context, const std::string& text);
  static void on_probe(GObject* view, GAsyncResult* result, gpointer data);

  WebKitScriptMessageReply* reply_;
  GWeakRef context_;  // the message's context, while WebKit keeps it
  GWeakRef view_;
  gint64 received_;  // monotonic microseconds
};

class MainWindow {
 public:
  // One message posted by a page: where it came from, its JSON, and the reply owed.
  using MessageHandler =
      std::function<void(const InvokeSource& source, const json& message, std::shared_ptr<PendingReply> reply)>;
  // A link the user followed out of the app's origin (opened through the opener when allowed).
  using ExternalLinkHandler = std::function<void(const std::string& url)>;

  struct Handlers {
    MessageHandler on_message;
    ExternalLinkHandler on_external_link;
    std::function<void()> on_destroyed;  // the window is being destroyed
    // A new page took the main frame: what the old one registered must go with it.
    std::function<void()> on_page_committed;
    // The web process died; answers whether to load the page again.
    std::function<bool()> on_web_process_terminated;
    // The page asked to close its window (script `window.close()`).
    std::function<void()> on_close_requested;
  };

  // Creates the window and starts loading the start page; shown at once when the manifest says
  // so. `data_dir` receives the web view's local storage, `cache_dir` its caches. `app` must
  // outlive it.
  MainWindow(const AppContext& app, const fs::path& data_dir, const fs::path& cache_dir, Handlers handlers);
  ~MainWindow();  // destroys the window without calling `on_destroyed`
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  const std::string& label() const { return label_; }
  bool alive() const { return window_ != nullptr; }
  void show_and_focus();
  void hide();
  // Runs a script in the page's main frame; nothing when the window is gone.
  void evaluate(const std::string& script);
  // Loads the start page again, marked so that it can tell the user why.
  void restart_page();
  GtkWindow* gtk_window() const { return window_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_close(WebKitWebView*, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);

  const AppContext& app_;
  std::string label_;
  // Known to the bridge script of the top frame only; messages without it are not the page's.
  std::string bridge_token_ = random_hex(32);
  Handlers handlers_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  gulong destroy_handler_ = 0;
};

}  // namespace brelvo::shell
