/*
 * Starts and watches child processes, talks to them over loopback and reads the logs they leave.
 * ChildProcess builds on posix_spawn with output sent to files, and BackendProcess uses it to run
 * the backend, polling the runtime file and then /health until the backend answers. The port and
 * token read from that file serve the later requests, so a restart must remove the old file first.
 * Waiting with a deadline goes through wait_until.
 */
#include "support/test_support.h"

#include "common/ids.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace brelvo::testing {

TempDir::TempDir() {
  fs::path base = fs::temp_directory_path() / ("brelvo-test-" + random_hex(6));
  fs::create_directories(base);
  path_ = base;
}

TempDir::~TempDir() {
  // A destructor must not throw, so a folder that cannot be removed is left behind without an
  // error.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string missing_programs(std::initializer_list<const char*> paths) {
  std::string out;
  for (const char* p : paths)
    if (::access(p, X_OK) != 0) out += (out.empty() ? "" : ", ") + std::string(p);
  return out;
}

// The deadline is looked at only between calls of `cond`, so a slow condition can overrun it. The
// final call after the loop catches a condition that came true during the last sleep, and makes a
// timeout of 0 still test once.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

std::string read_text(const fs::path& path) {
  auto text = read_file_following_links(path);  // the model cache links its snapshots
  if (!text) throw std::runtime_error("missing file " + path.string());
  return *text;
}

void write_text(const fs::path& path, const std::string& text) {
  // Lets a caller write into a folder that does not exist yet, as BackendProcess does with its
  // config folder.
  fs::create_directories(path.parent_path());
  write_file_atomic(path, text);
}

// Builds the child's environment in the order inherited, minus `unset_env`, plus `env`, so a name
// listed in both ends up set. If anything throws here the destructor does not run, so descriptors
// opened on the way must be closed by hand.
ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=' only, as values may hold more of them: "A=b=c" becomes A with the
    // value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& k : options_.unset_env) env.erase(k);
  for (const auto& [k, v] : options_.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These arrays point into `env_strings` and `options_.argv`, so neither may change from here
  // until the spawn; the list of strings is finished first because growing it could move them.
  // Both arrays end with a null pointer, as exec requires.
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : options_.argv) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Without a `log_dir` the two output files land directly in the system's temporary folder, under
  // the same names for every such child.
  if (options_.log_dir.empty()) options_.log_dir = fs::temp_directory_path();
  fs::create_directories(options_.log_dir);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = (options_.log_dir / "stdout.txt").string();
  std::string err = (options_.log_dir / "stderr.txt").string();
  // Truncates, so a folder used again, as on a backend restart, holds the output of the latest
  // process only.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The write end is close-on-exec: only this child holds the read end, so it sees end of file
  // when the test closes it or dies.
  int in[2] = {-1, -1};
  if (options_.stdin_pipe) {
    // A socket rather than a pipe: a write after the child's end brings an error, not SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
      throw std::runtime_error(std::string("socketpair failed: ") + std::strerror(errno));
    // The copy made by dup2 loses the close-on-exec flag, so descriptor 0 survives the exec while
    // both original ends close in the child.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  if (!options_.cwd.empty()) {
    fs::create_directories(options_.cwd);
    // Applies in the child only and leaves the test's own working folder alone. File actions run
    // in the order added, so a relative `log_dir` was already opened from the test's folder.
    posix_spawn_file_actions_addchdir_np(&actions, options_.cwd.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask is inherited through exec. Starting with an empty one keeps a signal blocked in
  // the test's thread, such as SIGTERM, from staying blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // Does not search PATH, so argv[0] has to be a path to the program. The error comes back as the
  // return value rather than in errno.
  int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child has its own copy by now. The test must drop this end, or it would not notice from
  // its writes that the child is gone.
  if (in[0] >= 0) ::close(in[0]);
  if (rc != 0 && in[1] >= 0) ::close(in[1]);
  if (rc == 0) stdin_fd_ = in[1];
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
  close_stdin();
  // A set `status_` means the child has been reaped and its pid may belong to another process.
  // Otherwise it is killed and reaped here, so no zombie remains.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// Reaps the child once it has ended and is the one place that fills `status_`, which wait(),
// signal() and the destructor rely on.
bool ChildProcess::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Follows the shell's convention: a child ended by SIGKILL, signal 9, reports 128 + 9 = 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // Polls running(), which stores the status as a side effect. On a time-out the child is left
  // running and the result is empty.
  wait_until([&] { return !running(); }, timeout);
  return status_;
}

void ChildProcess::signal(int sig) {
  // An ended child that is not yet reaped still holds its pid, so only a reaped one has to be
  // skipped.
  if (!status_) ::kill(pid_, sig);
}

void ChildProcess::write_stdin(const std::string& text) {
  std::size_t sent = 0;
  // send() may take just part of the text, so the loop goes on from what was accepted. Without a
  // stdin pipe, or after close_stdin(), the descriptor is -1 and the text is dropped without an
  // error.
  while (stdin_fd_ >= 0 && sent < text.size()) {
    ssize_t n = ::send(stdin_fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the child's standard input is closed");
    sent += static_cast<std::size_t>(n);
  }
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // Makes a second call do nothing, where it could otherwise close a descriptor number that has
  // since been reused.
  stdin_fd_ = -1;
}

std::string ChildProcess::stdout_text() const {
  // Read afresh on each call, so a running child's output so far can be polled.
  return read_file(options_.log_dir / "stdout.txt").value_or("");
}
std::string ChildProcess::stderr_text() const {
  return read_file(options_.log_dir / "stderr.txt").value_or("");
}

HttpResult http_request(int port, const std::string& method, const std::string& path, const std::string& body,
                        const std::map<std::string, std::string>& headers) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(60);
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = h;
  req.body = body;
  // A body counts as JSON unless the caller names another type.
  if (!body.empty() && !req.has_header("Content-Type")) req.set_header("Content-Type", "application/json");
  auto res = client.send(req);
  HttpResult out;
  if (!res) return out;
  out.status = res->status;
  out.body = res->body;
  // The map keeps one value per name, so a repeated header loses the others, and its lookups are
  // case-sensitive.
  for (const auto& [k, v] : res->headers) out.headers[k] = v;
  return out;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  timeval tv{};
  // Splits the timeout into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. It limits
  // each single send or receive, not the whole exchange, and 0 would mean no limit at all.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the peer may answer and close before taking everything
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Ends alike on the peer's close, a time-out and a connection error; whatever arrived before
    // is returned. A peer that keeps the connection open therefore costs the full timeout.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

RawAnswer parse_raw_answer(const std::string& text) {
  RawAnswer a;
  auto end = text.find("\r\n\r\n");
  if (!text.starts_with("HTTP/1.") || end == std::string::npos || text.size() < 12) return a;
  // "HTTP/1.1 " is 9 characters long, so the status starts at index 9 and atoi stops at the space
  // after it: "HTTP/1.1 200 OK" gives 200. The length check above guarantees room for three
  // digits.
  a.status = std::atoi(text.c_str() + 9);
  a.head = text.substr(0, end);
  a.body = text.substr(end + 4);
  return a;
}

BackendProcess::BackendProcess(Options options) : options_(std::move(options)) {
  // Has to come before launch(), so the backend finds the file when it starts.
  if (options_.config_json) write_text(config_path(), *options_.config_json);
  launch();
}

void BackendProcess::kill_and_restart() {
  process_->signal(SIGKILL);
  process_->wait(std::chrono::seconds(10));
  start_again();
}

// The old process must have ended already: launch() spawns the new one before the old ChildProcess
// object is destroyed.
void BackendProcess::start_again() {
  std::error_code ec;
  // A file left by the previous run would make launch() read the old port and token.
  fs::remove(runtime_file(), ec);
  launch();
}

void BackendProcess::launch() {
  const Options& options = options_;
  ChildProcess::Options o;
  // The wrapper comes first and receives the backend's whole command line as its last arguments,
  // which fits a program such as nsenter.
  o.argv = options.wrapper;
  for (const std::string& a : {options.binary.empty() ? std::string(BRELVO_BACKEND_BIN) : options.binary,
                               std::string("--token-file"), runtime_file().string()})
    o.argv.push_back(a);
  for (const auto& a : options.extra_args) o.argv.push_back(a);
  o.env = {{"BRELVO_CONFIG", config_path().string()}, {"BRELVO_LOG_DIR", log_dir().string()}};
  for (const auto& [k, v] : options.env) o.env[k] = v;
  // ChildProcess removes these before it adds `env`, so a test can still set one of them through
  // its own options.
  o.unset_env = {"BRELVO_SUPERVISOR_PID", "BRELVO_ENGINE_RUNTIME", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"};
  o.cwd = dir_ / "work";
  o.log_dir = dir_ / "process";
  process_ = std::make_unique<ChildProcess>(o);
  // Without the wait, `port_` and `token_` keep their former values: 0 and empty after a first
  // start.
  if (!options.wait_ready) return;
  bool ok = wait_until(
      [&] {
        auto text = read_file(runtime_file());
        if (!text) return false;
        // The file may be only partly written, or the server not yet listening; both count as not
        // ready and are tried again.
        try {
          json info = parse_json(*text);
          port_ = info.at("port").get<int>();
          token_ = info.at("token").get<std::string>();
          return http_request(port_, "GET", "/health").status == 200;
        } catch (...) {
          return false;
        }
      },
      std::chrono::seconds(30));
  if (!ok)
    throw std::runtime_error("backend did not become ready; stderr: " + process_->stderr_text() +
                             " stdout: " + process_->stdout_text());
}

HttpResult BackendProcess::request(const std::string& method, const std::string& path, const std::string& body,
                                   std::map<std::string, std::string> headers) const {
  // An Authorization header passed by the caller wins, so a test can send a different token.
  if (!headers.count("Authorization")) headers["Authorization"] = "Bearer " + token_;
  return http_request(port_, method, path, body, headers);
}

// Empty lines are skipped. Exceptions from parsing are not caught here, unlike in
// diagnostics_lines(), so this suits files whose lines are complete.
std::vector<json> json_lines(const fs::path& path) {
  std::vector<json> out;
  std::istringstream in(read_file(path).value_or(""));
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(parse_json(l));
  return out;
}

std::vector<json> logged_events(const fs::path& log_dir, const std::string& event) {
  std::vector<json> out;
  // With the error code, a missing folder gives an empty result. Files are visited in no
  // particular order, so events from different files may not be in order of time.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(log_dir, ec))
    for (json& l : json_lines(e.path()))
      if (l["event"] == event) out.push_back(std::move(l));
  return out;
}

std::vector<json> BackendProcess::diagnostics_lines() const {
  std::vector<json> out;
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(log_dir(), ec))
    if (e.path().filename().string().starts_with("diagnostics-")) files.push_back(e.path());
  // A folder is listed in no fixed order; sorting by name makes the order of the records
  // repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::istringstream in(read_file(f).value_or(""));
    std::string line;
    while (std::getline(in, line)) {
      try {
        out.push_back(parse_json(line));
      } catch (...) {
        // A line still being written is not a record yet.
      }
    }
  }
  return out;
}

std::optional<int> BackendProcess::stop(std::chrono::milliseconds timeout) {
  process_->signal(SIGTERM);
  // Empty if the backend is still running after `timeout`; it is not killed then. `process_`
  // stays, so its output can still be read.
  return process_->wait(timeout);
}

// Slides a window of `run` characters along the secret and searches the text for each. With the
// secret "ABCDEFGHIJ" and a run of 8 there are three windows, and a text holding "cdefghij"
// matches the last and returns "CDEFGHIJ". A secret shorter than `run` has no window and gives "".
std::string quoted_run(const std::string& text, const std::string& secret, std::size_t run) {
  const auto lowered = [](std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold. Lowering keeps the length, so an index into the lowered secret also
    // fits the original.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string haystack = lowered(text), needle = lowered(secret);
  for (std::size_t i = 0; i + run <= needle.size(); ++i)
    if (haystack.find(needle.substr(i, run)) != std::string::npos) return secret.substr(i, run);
  return "";
}

}  // namespace brelvo::testing
