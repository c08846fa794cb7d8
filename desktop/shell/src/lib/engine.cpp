/*
 * Runs a local model server as a child process and keeps one shared record of it. A start searches
 * for a program, picks a loopback port, spawns the child, pumps its two pipes into a log and polls
 * the port; the child sits in `starting` during that wait and moves to `child` once ready. A stop
 * empties both slots and raises `stop_epoch`, which is how a start under way on another thread
 * learns that it has been cancelled. After publication a detached watcher polls for an unexpected
 * exit. The runtime file written at publication is what a later run reads to find and end a
 * leftover process.
 */
#include "lib/engine.h"

#include "common/files.h"
#include "common/text.h"
#include "shell_diagnostics/app_paths.h"
#include "shell_diagnostics/crash.h"
#include "shell_diagnostics/panic.h"
#include "shell_diagnostics/shell_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace brelvo::shell {

// Held through a shared_ptr because the detached watcher may still be using it after the
// `EngineModule` is destroyed. Where both locks are needed, `child_mutex` is taken before
// `info_mutex`; keep that order, since the reverse could deadlock with `running_info`.
struct EngineModule::Shared {
  EngineContext context;
  EngineOptions options;

  // Guards `child`, `starting` and `stop_epoch` together, so a stop changes all three in one step
  // as far as other threads can see.
  std::mutex child_mutex;
  std::optional<ChildProcess> child;
  std::optional<ChildProcess> starting;  // spawned, still in its readiness wait
  std::uint64_t stop_epoch = 0;          // counts stops; a start begun before one never publishes

  mutable std::mutex info_mutex;
  std::optional<EngineInfo> info;

  bool shutting_down() const { return (options.shutting_down ? *options.shutting_down : SHUTTING_DOWN).load(); }
  fs::path logs() const { return context.logs_dir ? context.logs_dir() : logs_dir(); }
  fs::path config() const { return context.config_dir ? context.config_dir() : config_dir(); }
  void set_info(std::optional<EngineInfo> value) {
    std::lock_guard lock(info_mutex);
    info = std::move(value);
  }
};

namespace {

using Shared = EngineModule::Shared;

constexpr char kStoppedWhileStarting[] = "the built-in AI engine failed to start: it was stopped while starting";

// Counts the pumps of one spawn that reached the end of their pipe.
struct PumpGroup {
  std::mutex mutex;
  std::condition_variable changed;
  // Reaches 2 when both the stdout and the stderr pump have finished; `fail_start` waits for that
  // number.
  int done = 0;
};

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A negative `file` means the log could not be opened; the line is still classified, so warnings
// and errors reach the desktop log anyway.
void handle_line(int file, const std::string& line) {
  if (file >= 0) {
    // One write per line: lines of the two pumps never interleave inside a line.
    std::string out = line + "\n";
    ssize_t ignored = ::write(file, out.data(), out.size());
    (void)ignored;
  }
  if (auto level = engine_line_level(line))
    log_with_source("engine", *level, "engine_log", {{"detail", utf8_sanitize(line)}});
}

// Copies one pipe into engine.log line by line until its end; every read error ends it too.
void pump_engine_output(int fd, const fs::path& log_path, const std::shared_ptr<PumpGroup>& group) {
  // Each pump opens the log for itself. O_APPEND makes every write land at the current end of the
  // file, so the two descriptors do not overwrite each other's lines.
  int file = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0, nl;
    // A read can end in the middle of a line. With "ab\r\ncd" in `pending`, "ab" is handed on and
    // "cd" stays until a later read completes it.
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      std::size_t end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      handle_line(file, pending.substr(start, end - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  // A last line without a line feed, as a dying process may leave, is still delivered.
  if (!pending.empty()) handle_line(file, pending);
  if (file >= 0) ::close(file);
  ::close(fd);
  // The count is raised only after the last line was handled, so a waiter that sees both pumps
  // done can read their complete output from the log.
  std::lock_guard lock(group->mutex);
  ++group->done;
  group->changed.notify_all();
}

// Binding to port 0 lets the kernel choose an unused port, and getsockname reads back which one.
// The socket is closed before returning so that the engine can bind the number itself.
std::optional<std::uint16_t> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::optional<std::uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A non-blocking connect finished within `timeout`.
bool accepts_connections(std::uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    // A signal may interrupt poll; the wait then begins again with the full timeout.
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connection also ends the poll, so readiness of the socket proves nothing by
    // itself. SO_ERROR is 0 only when the connect succeeded.
    ok = r == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

std::string exit_detail(const ExitStatus& status) {
  if (status.signal != 0) return "it was killed at launch (signal " + std::to_string(status.signal) + ")";
  if (status.code) return "it exited immediately at launch (code " + std::to_string(*status.code) + ")";
  return "it exited immediately at launch";
}

// An exit without a code gives nullopt, which `watch_engine` reports as a JSON null.
std::optional<json> exit_code_json(const ExitStatus& status) {
  if (status.code) return json(*status.code);
  return std::nullopt;
}

// The first match wins: the environment override, the bundled copy, a copy in the application-data
// folder, then the bare name. An override that is not valid UTF-8 or not a regular file is passed
// over and the search goes on.
std::optional<std::string> find_engine_program(const Shared& s) {
  if (const char* bin = std::getenv("BRELVO_ENGINE_BIN"); bin && utf8_valid(bin) && is_regular(bin)) return bin;
  if (auto bundled = bundled_engine_path(s.context.resource_dir)) return bundled->string();
  // With an empty folder the joined paths would be relative and resolve against the working
  // directory, hence the check.
  if (!s.context.app_data.empty())
    for (const char* rel : {"engine/ollama", "engine/bin/ollama"})
      if (fs::path p = s.context.app_data / rel; is_regular(p)) return p.string();
  // The bare name has no path to test, so it is accepted only when running it with `--version`
  // gives exit code 0.
  auto probe = run_status("ollama", {"--version"}, s.options.version_probe_limit);
  if (probe && probe->code && *probe->code == 0) return std::string("ollama");
  return std::nullopt;
}

std::vector<std::string> engine_environment(const EnginePaths& paths, std::uint16_t port,
                                            const std::optional<std::string>& context_length) {
  std::map<std::string, std::string> set = {{"HOME", paths.home.string()},
                                            {"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)},
                                            {"OLLAMA_MODELS", paths.models.string()},
                                            {"OLLAMA_NOHISTORY", "1"}};
  if (context_length) set["OLLAMA_CONTEXT_LENGTH"] = *context_length;
  std::vector<std::string> env;
  // Inherited entries are dropped when their name is set here, so each such name occurs once with
  // the value from `set`. Without a configured context length, an inherited OLLAMA_CONTEXT_LENGTH
  // passes through unchanged.
  for (auto& entry : current_environment())
    if (!set.count(entry.substr(0, entry.find('=')))) env.push_back(std::move(entry));
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

// Ends when the program quits, when the slot is found empty or after reporting one death. `kill`
// empties the slot before it ends the process, so a requested stop looks like an empty slot here
// and not like a death.
void watch_engine(const std::shared_ptr<Shared>& s) {
  for (;;) {
    std::this_thread::sleep_for(s->options.watch_interval);
    if (s->shutting_down()) return;
    std::optional<ExitStatus> exited;
    {
      // The lock covers only the check and the reset; the report, the log entry and the event
      // follow without it. If several watchers overlap, the one that sees the exit empties the
      // slot and the others return, so a death is reported once.
      std::lock_guard lock(s->child_mutex);
      if (!s->child) return;
      exited = s->child->try_wait();
      if (exited) s->child.reset();
    }
    if (!exited) continue;
    // The quit may have begun since the check above; an exit seen then is not reported.
    if (s->shutting_down()) return;
    // Cleared before the event goes out, so a receiver that asks for the info in response does not
    // get the dead engine's port.
    s->set_info(std::nullopt);
    json code = exit_code_json(*exited).value_or(json(nullptr));
    write_crash_report("engine_died", {{"exit_code", code}});
    log("error", "engine_died", {{"exit_code", code}});
    if (s->context.emit) s->context.emit("engine-died", code);
    return;
  }
}

// The info of an engine that runs and has published it; else nullopt, with `epoch` the count of
// stops the new start begins under. Forgets a child that has ended.
std::optional<EngineInfo> running_info(Shared& s, std::uint64_t& epoch) {
  std::lock_guard child_lock(s.child_mutex);
  if (s.child) {
    if (!s.child->try_wait()) {
      std::lock_guard info_lock(s.info_mutex);
      if (s.info) return *s.info;
    } else {
      s.child.reset();
    }
  }
  // Read under the lock that `kill` holds while raising it, so a stop is either already counted
  // here or shows up later as a changed number.
  epoch = s.stop_epoch;
  return std::nullopt;
}

// engine.log emptied for a new run.
fs::path fresh_engine_log(const Shared& s) {
  fs::path logs = s.logs();
  std::error_code ec;
  fs::create_directories(logs, ec);
  fs::path engine_log = logs / "engine.log";
  // Truncated before the pumps open it for appending, so the tail quoted after a failed start
  // comes from this run. Failure is ignored: the log is not a condition for starting.
  if (int fd = ::open(engine_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); fd >= 0) ::close(fd);
  return engine_log;
}

// A missing or unreadable configuration counts as no setting and does not stop the engine from
// starting.
std::optional<std::string> configured_context_length(const Shared& s) {
  try {
    if (auto text = read_file(s.config() / "config.json")) return context_length_value(*text);
  } catch (const FileError&) {
  }
  return std::nullopt;
}

// `<program> serve` with both outputs piped, or the error text of a failed spawn.
std::variant<ChildProcess, std::string> spawn_engine(const Shared& s, const std::string& program,
                                                     const EnginePaths& paths, std::uint16_t port) {
  SpawnRequest request;
  request.program = program;
  request.args = {"serve"};
  // The configuration is read again at every spawn, so a changed context length takes effect at
  // the next start.
  request.env = engine_environment(paths, port, configured_context_length(s));
  request.die_with_parent = true;
  request.piped_output = true;
  try {
    return ChildProcess::spawn(request);
  } catch (const SpawnError& e) {
    log("error", "engine_spawn_failed", {{"detail", e.what()}, {"bin", program}});
    return std::string("failed to start the engine: ") + e.what();
  }
}

// Puts the new child in `starting`, unless a stop came since `epoch` or the program quits: then
// ends it and answers false.
bool hand_to_starting(Shared& s, ChildProcess child, std::uint64_t epoch) {
  {
    std::lock_guard lock(s.child_mutex);
    // If a start began at epoch 3 and a stop came during the program search, the epoch is now 4:
    // that stop found no child to end, so the new one must be refused here.
    if (s.stop_epoch == epoch && !s.shutting_down()) {
      s.starting = std::move(child);
      return true;
    }
  }
  // This child never entered a slot, so no `kill` can reach it; it is ended and waited for here,
  // outside the lock.
  child.signal(SIGKILL);
  child.wait();
  return false;
}

struct ReadyWait {
  bool stopped = false;               // a stop took the child from `starting`
  std::optional<std::string> detail;  // why it failed; neither: it accepts connections
};

// The readiness wait. The handle stays in `starting`, where a stop can take and end it.
ReadyWait wait_until_listening(Shared& s, std::uint16_t port) {
  // The steady clock keeps the deadline independent of changes to the system time. Since the
  // deadline is checked after the connect attempt, at least one attempt is made however short it
  // is.
  auto deadline = std::chrono::steady_clock::now() + s.options.ready_deadline;
  for (;;) {
    {
      // Locked anew in each round and released before the connect and the pause, which gives
      // `kill` the chance to take the child.
      std::lock_guard lock(s.child_mutex);
      if (!s.starting) return {.stopped = true};
      // The exited child stays in `starting`; `fail_start` removes it.
      if (auto status = s.starting->try_wait()) return {.detail = exit_detail(*status)};
    }
    if (accepts_connections(port, s.options.connect_timeout)) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      // Whole seconds, rounded down: 10000 ms gives "10s" and 1500 ms would give "1s".
      return {.detail =
                  "it never started listening (timed out after " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.options.ready_deadline).count()) +
                  "s)"};
    }
    std::this_thread::sleep_for(s.options.ready_pause);
  }
}

// Ends the child that never became ready and logs why, with the last lines of its log.
std::string fail_start(Shared& s, PumpGroup& pumps, const fs::path& engine_log, const std::string& program,
                       const std::string& detail) {
  std::optional<ChildProcess> failed;
  {
    // Taking the handle under the lock decides who ends the child: either this function or a
    // concurrent `kill` gets it, not both.
    std::lock_guard lock(s.child_mutex);
    failed = std::move(s.starting);
    // Moving from an optional leaves it engaged with a moved-from value; without the reset the
    // slot would still look occupied. The other slot moves need it for the same reason.
    s.starting.reset();
  }
  if (!failed) return kStoppedWhileStarting;
  failed->signal(SIGKILL);
  failed->wait();
  failed.reset();
  // Both pipes end with the child; their last lines belong in the tail.
  {
    std::unique_lock lock(pumps.mutex);
    // The wait is bounded because a pipe stays open as long as any process holds its write end,
    // for instance a descendant of the engine.
    pumps.changed.wait_for(lock, s.options.pump_drain_limit, [&] { return pumps.done == 2; });
  }
  std::string tail;
  try {
    tail = engine_log_tail(read_file(engine_log).value_or(""));
  } catch (const FileError&) {
  }
  log("error", "engine_spawn_failed", {{"detail", detail}, {"bin", program}, {"stack", tail}});
  return "the built-in AI engine failed to start: " + detail;
}

// Writes the runtime file and moves the ready child from `starting` to `child`; false when a stop
// took it meanwhile.
bool publish_started(Shared& s, const EnginePaths& paths, std::uint16_t port, pid_t pid) {
  EngineRuntime runtime{"127.0.0.1", port, paths.models.string(), static_cast<std::uint32_t>(pid)};
  try {
    // Written before the lock is taken, so file access does not hold up other users of the slots.
    // A failed write is ignored and the engine is published all the same.
    write_file_atomic(paths.runtime, engine_runtime_text(runtime),
                      WriteOptions{.owner_only = false, .make_parents = true});
  } catch (const FileError&) {
  }
  // A `kill` during the write may have removed the file before the new one appeared, so an empty
  // slot means the removal has to be done again here.
  std::lock_guard lock(s.child_mutex);
  if (!s.starting) {
    // A stop ended it while the file was written; leave no file naming it.
    std::error_code ec;
    fs::remove(paths.runtime, ec);
    return false;
  }
  s.child = std::move(s.starting);
  s.starting.reset();
  return true;
}

}  // namespace

json EngineInfo::to_json() const {
  json out = json::object();
  out["host"] = host;
  out["port"] = port;
  return out;
}

std::string engine_runtime_text(const EngineRuntime& r) {
  json out = json::object();
  out["host"] = r.host;
  out["port"] = r.port;
  // A path may hold bytes that are not UTF-8; they are replaced, since JSON text cannot carry
  // them.
  out["models_dir"] = utf8_sanitize(r.models_dir);
  out["pid"] = r.pid;
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<EngineRuntime> parse_engine_runtime(const std::string& text) {
  std::set<std::string> seen;
  bool repeated = false;
  json value;
  try {
    // The parsed object keeps one value per key, so repeats can only be noticed while parsing.
    // Depth 1 limits the test to the outer object: {"x":{"pid":1},"pid":2} does not count as a
    // repeat.
    value = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
      if (depth == 1 && event == json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
        repeated = true;
      return true;
    });
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (repeated || !value.is_object()) return std::nullopt;
  auto host = value.find("host"), port = value.find("port"), models = value.find("models_dir"), pid = value.find("pid");
  if (host == value.end() || port == value.end() || models == value.end() || pid == value.end()) return std::nullopt;
  if (!host->is_string() || !models->is_string() || !port->is_number_integer() || !pid->is_number_integer())
    return std::nullopt;
  // The parser stores non-negative integers as unsigned, and they are compared in that type
  // because a huge value read as signed could turn negative. 65535 passes; 65536 and -1 are
  // rejected.
  if (port->is_number_unsigned() ? port->get<std::uint64_t>() > 65535 : port->get<std::int64_t>() < 0)
    return std::nullopt;
  if (pid->is_number_unsigned() ? pid->get<std::uint64_t>() > UINT32_MAX : pid->get<std::int64_t>() < 0)
    return std::nullopt;
  EngineRuntime r;
  r.host = host->get<std::string>();
  r.port = static_cast<std::uint16_t>(port->get<std::int64_t>());
  r.models_dir = models->get<std::string>();
  r.pid = static_cast<std::uint32_t>(pid->get<std::int64_t>());
  return r;
}

EnginePaths engine_paths(const fs::path& app_data) {
  return {app_data / "engine-home", app_data / "engine-models", app_data / "engine-runtime.json"};
}

std::optional<fs::path> bundled_engine_path(const std::optional<fs::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  for (const char* rel : {"ollama/ollama", "ollama/bin/ollama"})
    if (fs::path p = *resource_dir / rel; is_regular(p)) return p;
  return std::nullopt;
}

// Errors are tested before warnings, so a line with both "level=warn" and "failed" counts as an
// error. The bar and spaces around the status numbers keep "| 5000 " from matching "| 500 ".
std::optional<std::string> engine_line_level(std::string_view line) {
  std::string lower = unicode_lower(utf8_sanitize(line));
  auto has = [&](std::initializer_list<const char*> items) {
    for (const char* item : items)
      if (lower.find(item) != std::string::npos) return true;
    return false;
  };
  if (has({"level=error", "error loading", "unable to load", "failed", "panic", "| 500 ", "| 400 ", "| 404 ",
           "| 503 "}))
    return "error";
  if (has({"level=warn", "warning"})) return "warn";
  return std::nullopt;
}

std::optional<std::string> context_length_value(const std::string& config_text) {
  try {
    json config = parse_json(config_text);
    if (!config.is_object()) return std::nullopt;
    auto llm = config.find("llm");
    if (llm == config.end() || !llm->is_object()) return std::nullopt;
    auto value = llm->find("engine_context_length");
    // Only a JSON integer passes: 4096 gives "4096", while 4096.0 and the string "4096" give
    // nullopt.
    if (value == llm->end() || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
      std::uint64_t v = value->get<std::uint64_t>();
      if (v == 0) return std::nullopt;
      // Larger values are capped, not refused: 5000000000 becomes "4294967295".
      return std::to_string(std::min<std::uint64_t>(v, UINT32_MAX));
    }
    std::int64_t v = value->get<std::int64_t>();
    if (v <= 0) return std::nullopt;
    return std::to_string(std::min<std::int64_t>(v, UINT32_MAX));
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string engine_log_tail(const std::string& text, std::size_t count) {
  if (!utf8_valid(text)) return {};
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    // A carriage return is dropped only in front of a real line feed: "a\r\nb\r" yields "a" and
    // "b\r".
    std::size_t cut = end > start && text[end - 1] == '\r' && nl != std::string::npos ? end - 1 : end;
    lines.emplace_back(text.data() + start, cut - start);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // With 20 lines and a count of 14 the output begins at index 6. The comparison comes first
  // because the unsigned subtraction would wrap for a shorter text.
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

EngineModule::EngineModule(EngineContext context, EngineOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->context = std::move(context);
  shared_->options = options;
}

// Does not call `kill`, so stopping the engine is the owner's job. A running watcher holds its own
// reference to the shared state until it returns.
EngineModule::~EngineModule() = default;

std::optional<EngineInfo> EngineModule::info() const {
  std::lock_guard lock(shared_->info_mutex);
  return shared_->info;
}

// Blocks the calling thread through the program search and the readiness wait. After the
// hand-over, each later step checks again whether a stop has taken the child.
EngineStartResult EngineModule::start() {
  auto& s = *shared_;
  std::uint64_t epoch = 0;
  // The epoch is taken before the slow steps, so a stop during the search or the spawn is noticed
  // at the hand-over.
  if (auto running = running_info(s, epoch)) return *running;

  auto program = find_engine_program(s);
  if (!program) {
    log("error", "engine_spawn_failed", {{"detail", "binary not found"}});
    return std::string("the built-in AI engine binary was not found");
  }
  EnginePaths paths = engine_paths(s.context.app_data);
  std::error_code ec;
  fs::create_directories(paths.home, ec);
  fs::create_directories(paths.models, ec);
  auto port = free_port();
  if (!port) return std::string("no free local port for the engine");

  const fs::path engine_log = fresh_engine_log(s);
  auto spawned = spawn_engine(s, *program, paths, *port);
  if (auto* error = std::get_if<std::string>(&spawned)) return *error;
  ChildProcess& child = std::get<ChildProcess>(spawned);
  auto pumps = std::make_shared<PumpGroup>();
  // The pumps must run before the readiness wait: with nobody reading, a full pipe would block the
  // engine's output and could keep it from ever listening. Each pump closes the descriptor it is
  // given.
  for (int fd : {child.take_stdout(), child.take_stderr()}) {
    spawn_guarded_thread([fd, engine_log, pumps] { pump_engine_output(fd, engine_log, pumps); }).detach();
  }
  // Read now because the next line moves the child away.
  const pid_t pid = child.pid();
  if (!hand_to_starting(s, std::move(child), epoch)) return std::string(kStoppedWhileStarting);

  auto ready = wait_until_listening(s, *port);
  if (ready.stopped) return std::string(kStoppedWhileStarting);
  if (ready.detail) return fail_start(s, *pumps, engine_log, *program, *ready.detail);

  if (!publish_started(s, paths, *port, pid)) return std::string(kStoppedWhileStarting);
  EngineInfo info{"127.0.0.1", *port};
  s.set_info(info);
  log("info", "engine_spawned", {{"port", *port}, {"bin", *program}, {"log", path_text(engine_log)}});
  // The thread captures the shared state and not `this`, since it is detached and may outlive the
  // module.
  spawn_guarded_thread([shared = shared_] { watch_engine(shared); }).detach();
  return info;
}

void EngineModule::kill() {
  auto& s = *shared_;
  std::optional<ChildProcess> running, starting;
  {
    // One locked step covers a start in any phase: before the hand-over it finds a changed epoch,
    // during the wait an empty `starting`, and after publication its child is taken from `child`.
    std::lock_guard lock(s.child_mutex);
    running = std::move(s.child);
    s.child.reset();
    starting = std::move(s.starting);
    s.starting.reset();
    ++s.stop_epoch;
  }
  // Done outside the lock, because the grace period can last seconds and would block the watcher
  // and other starts.
  for (auto* c : {&running, &starting})
    if (*c) terminate_child(**c, s.options.terminate_grace, s.options.terminate_poll);
  s.set_info(std::nullopt);
  std::error_code ec;
  fs::remove(engine_paths(s.context.app_data).runtime, ec);
}

void EngineModule::reclaim_stale() {
  auto& s = *shared_;
  fs::path path = engine_paths(s.context.app_data).runtime;
  struct stat st {};
  // A file of another user names nothing this user may end.
  if (::stat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
  std::optional<std::string> text;
  try {
    text = read_file(path);
  } catch (const FileError&) {
    return;
  }
  if (!text) return;
  auto runtime = parse_engine_runtime(*text);
  // Process ids are signed, and 0 or a negative number would address process groups instead of one
  // process, so such values must not reach the calls below.
  if (!runtime || runtime->pid == 0 || runtime->pid > static_cast<std::uint32_t>(INT_MAX)) return;
  auto pid = static_cast<pid_t>(runtime->pid);
  auto listing = run_capture("ps", {"-p", std::to_string(pid), "-o", "command="});
  if (!listing) return;
  // The id may belong to an unrelated program by now. If its command line does not contain
  // "ollama" in any letter case, the process is left alone and the file stays.
  if (unicode_lower(utf8_sanitize(*listing)).find("ollama") == std::string::npos) return;
  // A pid reused by a process younger than the file is not the engine it named.
  std::error_code ec;
  auto written = fs::last_write_time(path, ec);
  if (ec || !process_started_no_later_than(pid, written)) return;
  log("warn", "stale_engine_reclaimed", {{"pid", pid}});
  end_foreign_process(pid, s.options.terminate_grace, s.options.terminate_poll);
  fs::remove(path, ec);
}

}  // namespace brelvo::shell
