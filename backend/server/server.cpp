#include "server/server.h"

#include "common/ids.h"
#include "common/json_text.h"
#include "config/app_config.h"
#include "diagnostics/diag_log.h"
#include "server/app.h"
#include "server/http_server.h"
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
    if (name == "--host") {
      o.host = value;
    } else if (name == "--token-file") {
      o.token_file = value;
    } else {
      auto parsed = parse_supervisor_pid(value);  // the same decimal rule
      if (!parsed) usage_error("argument --port: invalid int value: " + quoted_literal(value));
      if (*parsed < 0 || *parsed > 65535)
        usage_error("argument --port: " + quoted_literal(value) + " is not a port (1..65535, or 0 for a free one)");
      o.port = *parsed;
    }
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

  // Idle connections cost a descriptor each; allow more than the usual 1024.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 16384);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  // Every thread inherits this mask; one thread takes the stop signals with sigwait, so both
  // signals run the same graceful stop.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::string token = token_urlsafe(32);

  std::unique_ptr<App> app;
  try {
    CreateOptions create;
    create.token = token;
    create.keeper_program = "/proc/self/exe";
    app = create_app(std::move(create));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[backend] start-up failed: %s\n", e.what());
    log_startup_failure(e.what());
    return 1;
  }

  App* raw = app.get();
  PipelineOptions pipeline{raw->token, raw->allowed_origins, raw->state.diag.get(), raw->state.refusals.get()};
  HttpServer server([raw](Request req) { return raw->handle(std::move(req)); },
                    [raw, pipeline](const Request& head) { return raw->router.answer_from_head(head, pipeline); },
                    [raw](const std::string& method, const std::string& path, int status, const std::string& detail) {
                      raw->state.refusals->log(
                          json{{"method", method}, {"path", path}, {"status", status}, {"ms", 0}, {"detail", detail}});
                    });

  // Bound here and kept open for serving, so no other process can take the port in between.
  int port = 0;
  try {
    port = server.bind(opts.host, opts.port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[backend] %s\n", e.what());
    return 1;
  }
  app->state.public_port = port;

  if (!opts.token_file.empty()) {
    BackendInfo info{opts.host, port, token, static_cast<long>(::getpid())};
    try {
      write_file_atomic(opts.token_file, backend_info_text(info), {.owner_only = true, .make_parents = false});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[backend] cannot write the runtime info: %s\n", e.what());
      return 1;
    }
    std::printf("[backend] runtime info -> %s\n", opts.token_file.c_str());
  } else {
    std::printf("[backend] http://%s:%d  token=%s\n", opts.host.c_str(), port, token.c_str());
  }
  std::fflush(stdout);

  if (const char* sup = std::getenv("BRELVO_SUPERVISOR_PID"); sup && *sup) {
    if (auto pid = parse_supervisor_pid(sup); pid && *pid > 0) {
      watch_supervisor(*pid);
    } else {
      std::printf("[backend] ignoring invalid BRELVO_SUPERVISOR_PID=%s\n", quoted_literal(sup).c_str());
      std::fflush(stdout);
    }
  }

  std::atomic<bool> stop_requested{false};
  std::thread([raw, &server, &stop_requested, stop_signals] {
    pthread_setname_np(pthread_self(), "signals");
    int sig = 0;
    sigwait(&stop_signals, &sig);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    stop_requested = true;
    // First the recording, so its FLAC blocks, transcript and manifest are whole whatever a
    // request in flight (a quick note on a slow model) goes on doing.
    raw->state.recorder->shutdown();
    server.stop();
    // The desktop program kills the backend 3 s after SIGTERM: a request still waiting on a slow
    // service is abandoned rather than waited for.
    std::this_thread::sleep_until(deadline);
    // Only requests are abandoned here; a shutdown step still running is no request.
    if (json running = raw->in_flight->report(); running["count"] != 0)
      raw->state.diag->warn("stop_requests_abandoned", running);
    raw->run_shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }).detach();

  app->run_startup();
  if (!stop_requested) server.serve();
  app->run_shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  // Daemon threads (watchdog, loops, jobs, pools) end with the process; nothing waits for them.
  std::_Exit(0);
}

}  // namespace brelvo
