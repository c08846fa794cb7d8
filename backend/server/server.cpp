#include "server/server.h"

#include "common/ids.h"
#include "common/json_text.h"
#include "common/text.h"
#include "config/app_config.h"
#include "diagnostics/diag_log.h"
#include "server/http_server.h"
#include "server/running_app.h"
#include "watchdog/watchdog.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

namespace brelvo {
namespace {

// From SIGTERM to exit at the latest, inside the desktop program's 3 s grace period.
constexpr auto kStopGrace = std::chrono::milliseconds(2500);

constexpr const char* kUsage = "usage: brelvo-backend [-h] [--host HOST] [--port PORT] [--token-file TOKEN_FILE]\n";

void print_help() {
  std::printf(
      "%s\nbrelvo local backend\n\noptions:\n"
      "  -h, --help            show this help message and exit\n"
      "  --host HOST\n"
      "  --port PORT           0 = pick a free port\n"
      "  --token-file TOKEN_FILE\n"
      "                        write {port, token} JSON here for the shell to read\n",
      kUsage);
}

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "%sbrelvo-backend: error: %s\n", kUsage, message.c_str());
  std::exit(2);
}

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string token_file;
};

// The value of --port: a decimal from 0 to 65535.
int port_value(const std::string& value) {
  auto parsed = parse_supervisor_pid(value);  // the same decimal rule
  if (!parsed) usage_error("argument --port: invalid int value: " + quoted_literal(value));
  if (*parsed < 0 || *parsed > 65535)
    usage_error("argument --port: " + quoted_literal(value) + " is not a port (1..65535, or 0 for a free one)");
  return *parsed;
}

void set_option(Options& o, const std::string& name, const std::string& value) {
  if (name == "--host") {
    o.host = value;
  } else if (name == "--token-file") {
    o.token_file = value;
  } else {
    o.port = port_value(value);
  }
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      print_help();
      std::exit(0);
    }
    std::string name = arg, value;
    bool has_value = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name != "--host" && name != "--port" && name != "--token-file") usage_error("unrecognized arguments: " + arg);
    if (!has_value) {
      if (i + 1 >= argc) usage_error("argument " + name + ": expected one argument");
      value = argv[++i];
    }
    set_option(o, name, value);
  }
  return o;
}

// The application could not be built, so there is no diagnostics log yet: open one on the
// folder the application would have used, so that the reason shows in the in-app log view.
void log_startup_failure(const std::string& error) {
  const char* env = std::getenv("BRELVO_LOG_DIR");
  fs::path dir = env && *env ? fs::path(env) : default_config_path().parent_path() / "logs";
  DiagLog(dir).error("backend_start_failed", json{{"error", error}});
}

// Idle connections cost a descriptor each; allow more than the usual 1024.
void raise_descriptor_limit() {
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 16384);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Every thread inherits this mask; one thread takes the stop signals with sigwait, so both
// signals run the same graceful stop.
sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return stop_signals;
}

// The application, or null when it could not be built (the reason is reported).
std::unique_ptr<RunningApp> build_app(const std::string& token) {
  try {
    return create_running_app(token, "/proc/self/exe");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[backend] start-up failed: %s\n", e.what());
    log_startup_failure(e.what());
    return nullptr;
  }
}

std::unique_ptr<HttpServer> make_server(RunningApp* app) {
  return std::make_unique<HttpServer>(
      [app](Request req) { return app->handle(std::move(req)); },
      [app](const Request& head) { return app->answer_from_head(head); },
      [app](const std::string& method, const std::string& path, int status, const std::string& detail) {
        app->log_refused_request(method, path, status, detail);
      },
      HttpServerLimits{}, [app](const Request& req) { return app->request_lane(req); },
      [app](const Request& req) { return app->waiting_request(req); });
}

std::optional<int> bind_server(HttpServer& server, const Options& opts) {
  try {
    return server.bind(opts.host, opts.port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[backend] %s\n", e.what());
    return std::nullopt;
  }
}

// Tells the desktop program where to reach the backend: the runtime-info file when asked for
// one, else a line on stdout. False when the file cannot be written.
bool announce(const Options& opts, int port, const std::string& token) {
  if (!opts.token_file.empty()) {
    BackendInfo info{opts.host, port, token, static_cast<long>(::getpid())};
    try {
      write_file_atomic(opts.token_file, backend_info_text(info), {.owner_only = true, .make_parents = false});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[backend] cannot write the runtime info: %s\n", e.what());
      return false;
    }
    std::printf("[backend] runtime info -> %s\n", opts.token_file.c_str());
  } else {
    std::printf("[backend] http://%s:%d  token=%s\n", opts.host.c_str(), port, token.c_str());
  }
  std::fflush(stdout);
  return true;
}

void watch_supervisor_from_env() {
  const char* sup = std::getenv("BRELVO_SUPERVISOR_PID");
  if (!sup || !*sup) return;
  if (auto pid = parse_supervisor_pid(sup); pid && *pid > 0) {
    watch_supervisor(*pid);
  } else {
    std::printf("[backend] ignoring invalid BRELVO_SUPERVISOR_PID=%s\n", quoted_literal(sup).c_str());
    std::fflush(stdout);
  }
}

[[noreturn]] void exit_now() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

// The graceful stop on SIGTERM or SIGINT, bounded by kStopGrace.
[[noreturn]] void stop_on_signal(RunningApp* app, HttpServer& server, std::atomic<bool>& stop_requested,
                                 sigset_t stop_signals) {
  int sig = 0;
  sigwait(&stop_signals, &sig);
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  stop_requested = true;
  // First the recording, so its FLAC blocks, transcript and manifest are whole whatever a
  // request in flight (a quick note on a slow model) goes on doing.
  app->stop_recording();
  app->release_waits();
  server.stop();
  // The desktop program kills the backend 3 s after SIGTERM: a request still waiting on a slow
  // service is abandoned rather than waited for.
  std::this_thread::sleep_until(deadline);
  app->log_abandoned_requests();
  app->run_shutdown();
  exit_now();
}

void start_stop_thread(RunningApp* app, HttpServer& server, std::atomic<bool>& stop_requested, sigset_t stop_signals) {
  std::thread([app, &server, &stop_requested, stop_signals] {
    pthread_setname_np(pthread_self(), "signals");
    stop_on_signal(app, server, stop_requested, stop_signals);
  }).detach();
}

}  // namespace

std::string backend_info_text(const BackendInfo& info) {
  json j = json::object();
  j["host"] = info.host;
  j["port"] = info.port;
  j["token"] = info.token;
  j["pid"] = info.pid;
  return dumps_compact(j);
}

int backend_main(int argc, char** argv) {
  // A few arenas instead of one per worker thread: each arena keeps the peak of its own bursts.
  ::mallopt(M_ARENA_MAX, 2);
  Options opts = parse_options(argc, argv);
  raise_descriptor_limit();
  sigset_t stop_signals = block_stop_signals();

  std::string token = token_urlsafe(32);
  std::unique_ptr<RunningApp> app = build_app(token);
  if (!app) return 1;
  RunningApp* raw = app.get();
  std::unique_ptr<HttpServer> server = make_server(raw);

  // Bound here and kept open for serving, so no other process can take the port in between.
  std::optional<int> port = bind_server(*server, opts);
  if (!port) return 1;
  app->set_public_port(*port);
  if (!announce(opts, *port, token)) return 1;
  watch_supervisor_from_env();

  std::atomic<bool> stop_requested{false};
  start_stop_thread(raw, *server, stop_requested, stop_signals);

  app->run_startup();
  if (!stop_requested) server->serve();
  app->run_shutdown();
  // Daemon threads (watchdog, loops, jobs, pools) end with the process; nothing waits for them.
  exit_now();
}

}  // namespace brelvo
