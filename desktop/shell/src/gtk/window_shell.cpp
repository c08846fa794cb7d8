#include "gtk/window_shell.h"

#include "common/app_identity.h"
#include "gtk/app_context.h"
#include "gtk/bridge_protocol.h"
#include "gtk/desktop_services.h"
#include "gtk/global_shortcuts.h"
#include "gtk/main_thread.h"
#include "gtk/main_window.h"
#include "gtk/permissions.h"
#include "gtk/plugins.h"
#include "gtk/tray.h"
#include "lib/process.h"
#include "lib/shell.h"
#include "lib/stop_signals.h"
#include "shell_diagnostics/panic.h"
#include "shell_diagnostics/shell_log.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>

extern char** environ;

namespace brelvo::shell {
namespace {

constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// The host the core talks to. It lives for the whole process: watcher threads may still emit
// while the program ends, and what they post then is simply never run.
class GtkHost final : public Host {
 public:
  MainWindow* window = nullptr;  // main thread only
  int exit_status = 0;

  void emit(const std::string& event, const json& payload) override {
    post_to_main([this, script = dispatch_script(event, payload)] {
      if (window) window->evaluate(script);
    });
  }
  void send(std::uint64_t channel_id, std::uint64_t index, const json& message) override {
    post_to_main([this, script = channel_script(channel_id, index, message)] {
      if (window) window->evaluate(script);
    });
  }
  void show_main_window() override {
    post_to_main([this] {
      if (window) window->show_and_focus();
    });
  }
  void request_exit(int status) override {
    exit_status = status;
    if (gtk_main_level() > 0) gtk_main_quit();
  }
  std::optional<std::string> reveal_item(const fs::path& path) override { return reveal_in_file_manager(path); }
  void show_error_dialog(const std::string& title, const std::string& message) override {
    shell::show_error_dialog(title, message);
  }
};

// Builds the context on a thread with a large stack, as deep manifests and many assets need,
// and waits for it. Panics when the thread cannot be made; ends the program with status 101
// when the context cannot be built.
AppContext build_context_on_large_stack() {
  struct Work {
    std::optional<AppContext> context;
    std::string error;
  } work;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* w = static_cast<Work*>(data);
        install_alternate_signal_stack();
        try {
          w->context = build_app_context(embedded_bundle());
        } catch (const std::exception& e) {
          w->error = e.what();
        }
        return nullptr;
      },
      &work);
  pthread_attr_destroy(&attr);
  if (created != 0) panic("failed to spawn thread");
  pthread_join(thread, nullptr);
  if (!work.context) {
    std::fprintf(stderr, "brelvo-desktop: the application context could not be built: %s\n", work.error.c_str());
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(*work.context);
}

// The program's installed path, read at start: an update moves the running file aside (and the
// link would then name the old one), while the new program takes this path.
std::string own_program() {
  std::error_code error;
  std::string path = fs::read_symlink("/proc/self/exe", error).string();
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return error ? std::string("/proc/self/exe") : path;
}

void relaunch(const std::string& program, int argc, char** argv) {
  SpawnRequest request;
  request.program = program;
  for (int i = 1; i < argc; ++i) request.args.emplace_back(argv[i]);
  for (char** entry = environ; entry && *entry; ++entry) request.env.emplace_back(*entry);
  try {
    ChildProcess::spawn(request);  // left running: it is the next run of this program
  } catch (const SpawnError& e) {
    log("error", "relaunch_failed", {{"error", e.what()}});
  }
}

// Page restarts after a dead web process: a few are a recovery, more in a minute a loop.
class PageRestarts {
 public:
  static constexpr std::size_t MAX_PER_MINUTE = 3;
  // Whether one more restart at `now_us` (monotonic microseconds) stays within the budget.
  bool allow(std::int64_t now_us) {
    constexpr std::int64_t MINUTE_US = 60'000'000;
    while (!times_.empty() && now_us - times_.front() >= MINUTE_US) times_.pop_front();
    if (times_.size() >= MAX_PER_MINUTE) return false;
    times_.push_back(now_us);
    return true;
  }

 private:
  std::deque<std::int64_t> times_;
};

// Offers the way out once restarting the page no longer helps.
void show_window_failed_dialog(GtkWindow* parent, std::function<void()> quit) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
                                             "The window keeps stopping");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           "It was restarted several times within a minute. Quit Brelvo and "
                                           "start it again.");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Quit", GTK_RESPONSE_CLOSE);
  auto* on_quit = new std::function<void()>(std::move(quit));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
        auto* action = static_cast<std::function<void()>*>(data);
        gtk_widget_destroy(GTK_WIDGET(d));
        (*action)();
      }),
      on_quit, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

// Answers one message of the page: checks it, applies the permission list and hands it to the
// dispatcher; the reply goes back through `reply` from whichever thread finishes the command.
void handle_message(ShellCore& core, const Capability& capability, const InvokeSource& source, const json& message,
                    std::shared_ptr<PendingReply> reply) {
  // The outcome is consumed into the text before the web view makes its own copy of it.
  auto answer = [reply](CommandOutcome outcome) { PendingReply::complete(reply, reply_text(std::move(outcome))); };
  auto parsed = parse_bridge_message(message);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    answer(CommandOutcome::failure(*error));
    return;
  }
  const InvokeMessage& invoke = std::get<InvokeMessage>(parsed);
  const bool plugin = invoke.cmd.rfind("plugin:", 0) == 0;
  const bool registered = core.commands().mode(invoke.cmd).has_value();
  if (auto refusal = refusal_for(capability, source, invoke.cmd, !plugin && registered)) {
    answer(CommandOutcome::failure(*refusal));
    return;
  }
  if (!registered) {
    answer(CommandOutcome::failure(not_available_text(invoke.cmd)));
    return;
  }
  core.dispatch(invoke.cmd, invoke.args, answer);
}

// The desktop's side of the plugin commands. What it points to lives as long as the dispatcher.
PluginServices plugin_services(const AppContext& context, GtkHost* host, X11Shortcuts& shortcuts,
                               bool& relaunch_requested) {
  PluginServices services;
  services.app = &context;
  services.events = host;
  services.actions = host;
  services.request_relaunch = [&relaunch_requested, host] {
    relaunch_requested = true;
    host->request_exit(0);
  };
  services.launch_uri = launch_default_handler;
  services.shortcuts = &shortcuts;
  services.notify = [&context](const std::string& title, const std::string& body) {
    return show_notification(context.manifest.product_name, title, body);
  };
  return services;
}

MainWindow::Handlers window_handlers(ShellCore& shell, const AppContext& context, const PluginServices& services,
                                     X11Shortcuts& shortcuts, PageRestarts& restarts, GtkHost* host) {
  MainWindow::Handlers handlers;
  handlers.on_message = [&shell, &context](const InvokeSource& source, const json& message,
                                           std::shared_ptr<PendingReply> reply) {
    handle_message(shell, context.manifest.capability, source, message, std::move(reply));
  };
  handlers.on_external_link = [&services](const std::string& url) { open_url_in_scope(services, url); };
  handlers.on_page_committed = [&shortcuts] { shortcuts.clear(); };
  handlers.on_web_process_terminated = [&restarts, &shell, host] {
    if (restarts.allow(g_get_monotonic_time())) return true;
    log("error", "web_process_restarts_exhausted", {{"per_minute", PageRestarts::MAX_PER_MINUTE}});
    show_window_failed_dialog(host->window ? host->window->gtk_window() : nullptr,
                              [&shell] { shell.quit_from_tray(); });
    return false;
  };
  // The page's Quit (after the backend was given up) takes the tray's quit path.
  handlers.on_close_requested = [&shell] { post_to_main([&shell] { shell.quit_from_tray(); }); };
  handlers.on_destroyed = [&shell, host] {
    host->window = nullptr;
    shell.window_destroyed();
    if (gtk_main_level() > 0) gtk_main_quit();
  };
  return handlers;
}

// The window first (visible at once, loading the interface), then the tray and the setup step
// with the backend.
void open_window_and_tray(ShellCore& shell, const AppContext& context, const MainWindow::Handlers& handlers,
                          GtkHost* host, std::unique_ptr<MainWindow>& window, std::unique_ptr<Tray>& tray) {
  // The page's stored data stays with the user's data; what WebKit can rebuild goes to the caches
  // (where earlier versions kept them beside the data, they are dropped).
  std::error_code ec;
  fs::remove_all(shell.app_data_dir() / "webview" / "cache", ec);
  window = std::make_unique<MainWindow>(context, shell.app_data_dir() / "webview" / "data",
                                        fs::path(g_get_user_cache_dir()) / APP_ID / "webview", handlers);
  host->window = window.get();
  try {
    tray = std::make_unique<Tray>(context.manifest.product_name, context.default_window_icon,
                                  fs::path(g_get_user_runtime_dir()) / APP_ID / "tray",
                                  [&shell, host](const std::string& identifier) {
                                    if (identifier == "show")
                                      host->show_main_window();
                                    else if (identifier == "quit")
                                      shell.quit_from_tray();
                                  });
  } catch (const TrayError& e) {
    // The indicator library is only recommended by the package: the window runs without it.
    log("warn", "tray_unavailable", {{"reason", e.what()}});
  }
  log("info", "window_ready", {{"tray", tray ? json(tray->library()) : json(nullptr)}, {"interface", context.source}});
  shell.setup();
}

int run_program(int argc, char** argv) {
  const std::string program = own_program();
  auto core = std::make_unique<ShellCore>();
  if (core->start() == ShellCore::Role::secondary) return 0;
  // A stop signal takes the tray's quit path on the main thread.
  install_stop_signals([shell = core.get()](int) { post_to_main([shell] { shell->quit_from_tray(); }); });

  static GtkHost* host = new GtkHost;
  AppContext context = build_context_on_large_stack();
#ifdef BRELVO_DESKTOP_DEV_SERVER
  context.uses_dev_server = true;
#endif

  if (!gtk_init_check(&argc, &argv)) panic("Failed to initialize GTK: cannot open the display");
  const SessionBusHold session_bus;
  // The page is dark; the pop-ups GTK draws for it (a <select>'s list, the context menu) match.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // The diagnostics and the JSON the program writes need the C number format.
  std::setlocale(LC_NUMERIC, "C");

  bool relaunch_requested = false;
  X11Shortcuts shortcuts;
  PluginServices services = plugin_services(context, host, shortcuts, relaunch_requested);
  register_plugin_commands(core->commands(), services);
  core->attach_host(host);

  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Tray> tray;
  ShellCore& shell = *core;
  PageRestarts restarts;
  MainWindow::Handlers handlers = window_handlers(shell, context, services, shortcuts, restarts, host);

  // The window opens once the loop runs.
  post_to_main([&] { run_main_guarded([&] { open_window_and_tray(shell, context, handlers, host, window, tray); }); });

  gtk_main();

  core->event_loop_exited();
  host->window = nullptr;
  core->detach_host();
  tray.reset();
  window.reset();
  const int status = host->exit_status;
  if (relaunch_requested) {
    core.reset();  // releases the single-instance lock before the next run looks for it
    relaunch(program, argc, argv);
  }
  return status;
}

}  // namespace

int run(int argc, char** argv) {
  int status = 0;
  run_main_guarded([&] { status = run_program(argc, argv); });
  return status;
}

}  // namespace brelvo::shell
