// Shared helpers of the test executables: private temporary folders, child processes with
// captured output, waiting with a deadline, and the real backend started as a process.
#pragma once

#include "common/files.h"
#include "common/json_text.h"

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brelvo::testing {

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The programs among `paths` that are not executable, comma-separated; empty when all are.
std::string missing_programs(std::initializer_list<const char*> paths);

// Polls `cond` every 10 ms until it holds or `timeout` passes; returns whether it held.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

std::string read_text(const fs::path& path);
void write_text(const fs::path& path, const std::string& text);

// A child process with explicit argv, extra environment and working folder; stdout and stderr
// go to files in `log_dir`. Killed (SIGKILL) on destruction when still running.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to (or replacing) the current environment
    std::vector<std::string> unset_env;
    fs::path cwd;
    fs::path log_dir;
    bool stdin_pipe = false;  // standard input from write_stdin(); otherwise the test's own
  };
  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit; returns the exit status (128+signal when killed), or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  // With `stdin_pipe`: writes to the child's standard input; close_stdin() sends it end of file.
  void write_stdin(const std::string& text);
  void close_stdin();
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  Options options_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
};

struct HttpResult {
  int status = 0;  // 0 when the request failed
  std::string body;
  std::map<std::string, std::string> headers;
  json json_body() const { return parse_json(body); }
};

// One HTTP request on loopback.
HttpResult http_request(int port, const std::string& method, const std::string& path, const std::string& body = "",
                        const std::map<std::string, std::string>& headers = {});

// A TCP connection to 127.0.0.1:`port`, or -1; the caller closes it.
int connect_loopback(int port);

// Sends `bytes` exactly as given on a fresh connection, then reads until the peer closes or
// `timeout` passes without data; returns what arrived. For requests no client library would send.
std::string raw_exchange(int port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The status and body of one raw answer (status 0 when nothing parseable arrived).
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};
RawAnswer parse_raw_answer(const std::string& text);

// The JSON lines of a file (none when it is missing).
std::vector<json> json_lines(const fs::path& path);
// The lines named `event` of every log file in `log_dir`.
std::vector<json> logged_events(const fs::path& log_dir, const std::string& event);

// A run of `run` characters of `secret` that `text` holds in any letter case (the first one
// found, as `secret` spells it), or "": a secret quoted whole, cut, as a slice or in upper case.
std::string quoted_run(const std::string& text, const std::string& secret, std::size_t run = 8);

// The real brelvo-backend started with --token-file in a private folder, with BRELVO_CONFIG
// and BRELVO_LOG_DIR inside it. `request` adds the bearer token.
class BackendProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env;
    std::vector<std::string> extra_args;
    std::optional<std::string> config_json;  // written to config.json before the start
    bool wait_ready = true;
    std::string binary;                // the program to run; empty: the one this build made
    std::vector<std::string> wrapper;  // a program (and its arguments) that execs the backend
  };
  explicit BackendProcess(Options options);
  BackendProcess() : BackendProcess(Options{}) {}

  const fs::path& dir() const { return dir_.path(); }
  fs::path config_path() const { return dir_ / "config" / "config.json"; }
  fs::path log_dir() const { return dir_ / "logs"; }
  fs::path data_dir() const { return dir_ / "work" / "out"; }
  fs::path runtime_file() const { return dir_ / "backend-runtime.json"; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  ChildProcess& process() { return *process_; }

  HttpResult request(const std::string& method, const std::string& path, const std::string& body = "",
                     std::map<std::string, std::string> headers = {}) const;
  HttpResult get(const std::string& path) const { return request("GET", path); }
  HttpResult post(const std::string& path, const json& body) const {
    return request("POST", path, dumps_compact(body));
  }

  // All JSON lines of the backend's diagnostics log so far.
  std::vector<json> diagnostics_lines() const;

  // Sends SIGTERM and waits for the exit status.
  std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Kills the process with SIGKILL (as a crash would) and starts it again in the same folder.
  void kill_and_restart();
  // Starts the process again in the same folder once it has ended (after `stop`).
  void start_again();

 private:
  void launch();

  Options options_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  std::string token_;
};

}  // namespace brelvo::testing
