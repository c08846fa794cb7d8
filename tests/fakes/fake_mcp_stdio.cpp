// A tool server on standard input and output, speaking JSON-RPC one message per line, scripted by
// the JSON file named by its first argument. It logs its start (pid, process group, environment)
// and every message it reads, one JSON object per line, to the script's "log" file.
//
// Script members (all optional):
//   log               file the events are appended to
//   banner            a non-JSON line printed on standard output before anything else
//   stderr_bytes      that many bytes written to standard error at start, ending in "stderr_line"
//   stderr_line       the last line written to standard error at start
//   requests_first    methods of requests sent to the client before answering initialize; each
//                     answer is awaited (and logged)
//   notify_first      a notification sent before each answer
//   protocol_version  the version initialize answers (default: the one the client offered)
//   hang              a method that is never answered
//   crash_on          a method on which the server writes "crash_line" to standard error and exits 3
//   ignore_stdin_close  keep running when standard input closes
//   ignore_sigterm    SIGTERM is ignored
//   log_sigterm       SIGTERM logs {"event": "sigterm"} and ends the server
//   grandchild        a second process, in the same group, holding the pipes open
//   tools             the tools/list answer's "tools"
//   results           tool name to its tools/call result; "errors": tool name to a JSON-RPC error
//   deep              tools/list answered with a result nested this many levels deep
//   env_tool          a tool call named "get_env" answers the environment as text
//   gates             tool name to a named pipe: a call of that tool is answered only once a line
//                     can be read from the pipe (an explicit hand-off for slow-tool tests)
//   holds             tool name to a file: a call of that tool is held, while later messages are
//                     still read and logged, until the file exists; a notifications/cancelled
//                     naming the call drops it unanswered
#include "common/json_text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

using brelvo::json;

json script;
std::string log_path;

void log_event(json event) {
  if (log_path.empty()) return;
  std::ofstream out(log_path, std::ios::app);
  out << brelvo::dumps_compact(event) << "\n";
}

void send(const json& message) {
  std::cout << brelvo::dumps_compact(message) << "\n" << std::flush;
}

json environment() {
  json env = json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// Standard input read by hand, so that a held call can wait for its release and for input at once.
std::string input;
bool input_ended = false;

enum class Read { line, timeout, end };

// One line of standard input; waits at most `timeout_ms` for it (forever when negative).
Read read_line(std::string& line, int timeout_ms) {
  for (;;) {
    if (auto nl = input.find('\n'); nl != std::string::npos) {
      line = input.substr(0, nl);
      input.erase(0, nl + 1);
      return Read::line;
    }
    if (input_ended) {
      if (input.empty()) return Read::end;
      line = std::move(input);
      input.clear();
      return Read::line;
    }
    pollfd p{0, POLLIN, 0};
    int rc = poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return Read::timeout;
    char buf[65536];
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      input_ended = true;
    else
      input.append(buf, static_cast<size_t>(n));
  }
}

// The next message; false at the end of input, or when `timeout_ms` passed without one.
bool read_message(json& out, int timeout_ms = -1, bool* timed_out = nullptr) {
  std::string line;
  for (;;) {
    Read r = read_line(line, timeout_ms);
    if (r == Read::timeout && timed_out) *timed_out = true;
    if (r != Read::line) return false;
    try {
      out = brelvo::parse_json(line);
    } catch (...) {
      log_event({{"event", "bad_line"}, {"line", line}});
      continue;
    }
    log_event({{"event", "message"}, {"message", out}});
    return true;
  }
  return false;
}

void on_sigterm(int) {
  // Only async-signal-safe calls here.
  static const char line[] = "{\"event\": \"sigterm\"}\n";
  int fd = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd >= 0) {
    ssize_t ignored = write(fd, line, sizeof line - 1);
    (void)ignored;
    close(fd);
  }
  _exit(0);
}

void wait_forever() {
  for (;;) pause();
}

json answer(const json& id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

struct Held {
  json id;
  std::string tool;
};
std::vector<Held> held;

void answer_call(const json& id, const std::string& name);

// Answers the held calls whose release file exists.
void release_held() {
  for (auto it = held.begin(); it != held.end();) {
    if (std::filesystem::exists(script["holds"][it->tool].get<std::string>())) {
      answer_call(it->id, it->tool);
      it = held.erase(it);
    } else {
      ++it;
    }
  }
}

void handle(const json& message) {
  if (message.value("method", "") == "notifications/cancelled") {
    json cancelled = message.contains("params") ? message["params"].value("requestId", json()) : json();
    std::erase_if(held, [&](const Held& h) { return h.id == cancelled; });
    return;
  }
  if (!message.contains("method") || !message.contains("id")) return;  // answers and notifications
  std::string method = message["method"];
  json id = message["id"];
  if (script.value("hang", "") == method) return;
  if (script.value("crash_on", "") == method) {
    std::cerr << script.value("crash_line", "crashed") << "\n" << std::flush;
    _exit(3);
  }
  if (script.contains("notify_first"))
    send({{"jsonrpc", "2.0"}, {"method", script["notify_first"]}, {"params", json::object()}});
  if (method == "initialize") {
    int n = 0;
    for (const auto& m : script.value("requests_first", json::array())) {
      send({{"jsonrpc", "2.0"}, {"id", "srv-" + std::to_string(++n)}, {"method", m}});
      json reply;
      if (!read_message(reply)) _exit(0);
    }
    std::string version = script.value("protocol_version", message["params"].value("protocolVersion", ""));
    send(answer(id, {{"protocolVersion", version},
                     {"capabilities", {{"tools", json::object()}}},
                     {"serverInfo", {{"name", "fake-stdio"}, {"version", "1.0"}}}}));
  } else if (method == "tools/list") {
    if (script.contains("deep")) {
      std::string text = "{\"tools\": [], \"x\": ";
      int depth = script["deep"];
      text += std::string(depth, '[') + std::string(depth, ']') + "}";
      std::cout << "{\"jsonrpc\": \"2.0\", \"id\": " << brelvo::dumps_compact(id) << ", \"result\": " << text << "}\n"
                << std::flush;
      return;
    }
    send(answer(id, {{"tools", script.value("tools", json::array())}}));
  } else if (method == "tools/call") {
    std::string name = message["params"].value("name", "");
    if (script.contains("gates") && script["gates"].contains(name)) {
      std::ifstream gate(script["gates"][name].get<std::string>());
      std::string line;
      std::getline(gate, line);
    }
    if (script.contains("holds") && script["holds"].contains(name)) {
      held.push_back({id, name});
      log_event({{"event", "held"}, {"tool", name}, {"id", id}});
      return;
    }
    answer_call(id, name);
  } else {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
  }
}

void answer_call(const json& id, const std::string& name) {
  if (script.value("env_tool", false) && name == "get_env") {
    send(answer(id, {{"content", json::array({{{"type", "text"}, {"text", brelvo::dumps_compact(environment())}}})}}));
  } else if (script.contains("errors") && script["errors"].contains(name)) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"error", script["errors"][name]}});
  } else if (script.contains("results") && script["results"].contains(name)) {
    send(answer(id, script["results"][name]));
  } else {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32602}, {"message", "Unknown tool: " + name}}}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: fake-mcp-stdio SCRIPT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  script = brelvo::parse_json(text.str());
  log_path = script.value("log", "");

  if (script.value("ignore_sigterm", false)) signal(SIGTERM, SIG_IGN);
  if (script.value("log_sigterm", false)) signal(SIGTERM, on_sigterm);
  log_event({{"event", "start"}, {"pid", getpid()}, {"pgid", getpgrp()}, {"env", environment()}});

  if (script.value("grandchild", false)) {
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGTERM, SIG_IGN);
      wait_forever();
    }
    log_event({{"event", "grandchild"}, {"pid", pid}});
  }
  if (script.contains("banner")) std::cout << script["banner"].get<std::string>() << "\n" << std::flush;
  if (script.contains("stderr_bytes")) {
    std::string filler(script["stderr_bytes"].get<size_t>(), 'x');
    for (size_t i = 100; i < filler.size(); i += 101) filler[i] = '\n';
    std::cerr << filler << "\n" << script.value("stderr_line", "") << "\n" << std::flush;
  }

  json message;
  for (;;) {
    release_held();
    // While a call is held its release file is looked for between messages.
    bool waited = false;
    if (read_message(message, held.empty() ? -1 : 10, &waited))
      handle(message);
    else if (!waited)
      break;
  }
  log_event({{"event", "stdin_closed"}});
  if (script.value("ignore_stdin_close", false)) wait_forever();
  return 0;
}
