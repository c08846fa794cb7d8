#include "audio/native_helper.h"

#include "common/posix_io.h"
#include "common/process_info.h"
#include "common/spawn.h"
#include "common/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace brelvo::audio {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t STDERR_TAIL_BYTES = 4000;
constexpr const char* PERMISSION_PHRASE = "cannot access system audio";

std::string machine_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.machine;
}

fs::path default_helper_dir() {
  return fs::path(__FILE__).parent_path().parent_path() / "native";
}

std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream in(path ? path : "");
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
  }
  return std::nullopt;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A pipe whose ends close on exec; the read end is ours.
std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what is available now; false once the writer has closed.
bool read_available(int fd, std::string& out) {
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Ends a child we started: terminate, wait up to `grace_s`, kill; always reaped.
void end_child(pid_t pid, double grace_s) noexcept {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::duration<double>(grace_s);
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

struct RunResult {
  int exit_code = 0;
  std::string out, err;
};

struct RunTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs `argv` to its end with its output captured; a run beyond `timeout_s` is killed and throws
// RunTimeout. A start failure throws SpawnError.
RunResult run_captured(const std::vector<std::string>& argv, double timeout_s) {
  auto [out_r, out_w] = make_pipe();
  auto [err_r, err_w] = make_pipe();
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  SpawnOptions o;
  o.program = argv.front();
  o.argv = argv;
  o.env = current_environment();
  o.stdin_fd = null_in.get();
  o.stdout_fd = out_w.get();
  o.stderr_fd = err_w.get();
  const pid_t pid = spawn_process(o);
  out_w.reset();
  err_w.reset();
  set_nonblocking(out_r.get());
  set_nonblocking(err_r.get());
  RunResult r;
  bool out_open = true, err_open = true;
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      end_child(pid, 0);
      std::ostringstream text;
      text << "timed out after " << timeout_s << " s";
      throw RunTimeout(text.str());
    }
    pollfd fds[2] = {{out_open ? out_r.get() : -1, POLLIN, 0}, {err_open ? err_r.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::min<long long>(left, 250))) < 0 && errno != EINTR) break;
    if (out_open && fds[0].revents) out_open = read_available(out_r.get(), r.out);
    if (err_open && fds[1].revents) err_open = read_available(err_r.get(), r.err);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = exit_code_of(status);
  return r;
}

std::string stripped_tail(std::string_view text, std::size_t chars) {
  return utf8_tail(trim(utf8_sanitize(text)), chars);
}

// "/assistant/native/audio-helper" at the end of a helper's program path.
bool is_helper_path(std::string_view argv0) {
  const std::string suffix = (fs::path("assistant") / "native" / NATIVE_HELPER_BINARY).string();
  if (argv0 == suffix) return true;
  return argv0.size() > suffix.size() && argv0.ends_with(suffix) && argv0[argv0.size() - suffix.size() - 1] == '/';
}

std::optional<pid_t> parent_of(pid_t pid) {
  std::optional<std::string> stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold blanks; the fields after the last ")" are plain.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat->substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(in >> state >> ppid)) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

std::string comm_of(pid_t pid) {
  std::string name = read_file(fs::path("/proc") / std::to_string(pid) / "comm").value_or("");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

bool ended(pid_t pid) {
  return probe_process(pid) == Liveness::gone || process_is_zombie(pid);
}

}  // namespace

HelperChunks::HelperChunks(fs::path binary, std::string mode, StopPtr stop)
    : binary_(std::move(binary)), mode_(std::move(mode)), stop_(std::move(stop)) {}

HelperChunks::~HelperChunks() {
  finish();
}

void HelperChunks::start() {
  started_ = true;
  try {
    auto [out_r, out_w] = make_pipe();
    auto [err_r, err_w] = make_pipe();
    UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    SpawnOptions o;
    o.program = binary_.string();
    o.argv = {binary_.string(), mode_};
    o.env = current_environment();
    o.stdin_fd = null_in.get();
    o.stdout_fd = out_w.get();
    o.stderr_fd = err_w.get();
    pid_ = spawn_process(o);
    set_nonblocking(out_r.get());
    set_nonblocking(err_r.get());
    out_ = std::move(out_r);
    err_ = std::move(err_r);
  } catch (const std::exception& e) {
    ended_ = true;
    throw std::runtime_error("could not start the native audio helper (" + mode_ + "): " + e.what());
  }
}

void HelperChunks::drain(bool& got_output) {
  std::string out, err;
  // A closed pipe leaves the poll: it would report itself readable for ever.
  if (out_.valid() && !read_available(out_.get(), out)) out_.reset();
  if (err_.valid() && !read_available(err_.get(), err)) err_.reset();
  if (!err.empty()) {
    tail_ += err;
    if (tail_.size() > STDERR_TAIL_BYTES) tail_.erase(0, tail_.size() - STDERR_TAIL_BYTES);
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stderr);
  }
  if (!out.empty()) {
    pending_.push_back(std::move(out));
    got_output = true;
  }
}

void HelperChunks::raise_exit(int code) {
  std::string tail = trim(utf8_sanitize(tail_));
  std::string message = "native audio helper (" + mode_ + ") exited with code " + std::to_string(code) + ". " +
                        (tail.empty() ? std::string("No diagnostics.") : tail);
  ended_ = true;
  if (mode_ == "system" && tail.find(PERMISSION_PHRASE) != std::string::npos) throw SystemAudioPermissionError(message);
  throw std::runtime_error(message);
}

std::optional<std::string> HelperChunks::next() {
  if (!started_) start();
  while (true) {
    if (!pending_.empty()) {
      std::string chunk = std::move(pending_.front());
      pending_.erase(pending_.begin());
      return chunk;
    }
    if (ended_) return std::nullopt;
    if (stop_ && stop_->is_set()) {
      finish();
      return std::nullopt;
    }
    pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
    if (::poll(fds, 2, 250) < 0 && errno != EINTR) throw std::runtime_error(std::strerror(errno));
    bool got_output = false;
    if (fds[0].revents || fds[1].revents) drain(got_output);
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // What it wrote before it went still counts, and the tail must be whole for the message.
      drain(got_output);
      exit_code_ = exit_code_of(status);
      exited_ = true;
    }
    if (!pending_.empty()) continue;
    if (exited_) raise_exit(exit_code_);
  }
}

void HelperChunks::finish() noexcept {
  if (pid_ > 0) {
    end_child(pid_, 5.0);
    pid_ = -1;
  }
  out_.reset();
  err_.reset();
  ended_ = true;
}

std::vector<std::string> FrameCutter::push(std::string_view chunk) {
  std::vector<std::string> frames;
  carry_.append(chunk);
  std::size_t at = 0;
  for (; carry_.size() - at >= FRAME_BYTES; at += FRAME_BYTES) frames.emplace_back(carry_, at, FRAME_BYTES);
  carry_.erase(0, at);
  return frames;
}

NativeHelper::NativeHelper(NativeHelperSetup setup) : setup_(std::move(setup)) {
  if (setup_.helper_dir.empty()) setup_.helper_dir = default_helper_dir();
  if (setup_.machine.empty()) setup_.machine = machine_name();
  binary_ = setup_.helper_dir / NATIVE_HELPER_BINARY;
  source_ = setup_.helper_dir / NATIVE_HELPER_SOURCE;
}

bool NativeHelper::native_available() {
  if (!setup_.on_macos) return false;
  std::error_code ec;
  if (fs::exists(binary_, ec)) return helper_arch_ok();
  return fs::exists(source_, ec) && find_on_path("swiftc").has_value();
}

bool NativeHelper::helper_arch_ok() {
  struct stat st {};
  if (::stat(binary_.c_str(), &st) != 0) return false;
  const ArchKey key{binary_.string(), mtime_ns(st), static_cast<std::uintmax_t>(st.st_size)};
  {
    std::lock_guard lock(cache_mutex_);
    if (arch_cache_ && arch_cache_->first == key) return arch_cache_->second;
  }
  RunResult r;
  try {
    r = run_captured({"lipo", "-archs", binary_.string()}, 10);
  } catch (const std::exception&) {
    return true;  // the tool cannot be run: not cached
  }
  bool ok = true;
  if (r.exit_code == 0) {
    ok = false;
    std::istringstream words(r.out);
    for (std::string w; words >> w;) ok = ok || w == setup_.machine;
  }
  std::lock_guard lock(cache_mutex_);
  arch_cache_ = std::make_pair(key, ok);
  return ok;
}

bool NativeHelper::binary_fresh() {
  std::error_code ec;
  if (!fs::exists(binary_, ec)) return false;
  const auto built = fs::last_write_time(binary_, ec);
  if (ec) return false;
  const auto written = fs::last_write_time(source_, ec);
  if (ec || built < written) return false;
  return helper_arch_ok();
}

fs::path NativeHelper::ensure_helper() {
  if (!setup_.on_macos) throw std::runtime_error("native audio capture is only available on macOS");
  std::error_code ec;
  if (!fs::exists(source_, ec)) {
    if (fs::exists(binary_, ec)) {
      if (helper_arch_ok()) return binary_;
      throw std::runtime_error(
          "the bundled native audio helper was built for a different CPU architecture and cannot run on this Mac");
    }
    throw std::runtime_error("helper source missing: " + source_.string());
  }
  std::lock_guard lock(build_lock_);
  if (binary_fresh()) return binary_;
  if (!find_on_path("swiftc"))
    throw std::runtime_error(
        "swiftc not found \xE2\x80\x94 install Xcode Command Line Tools (xcode-select --install) to build the native "
        "audio helper");
  RunResult r = run_captured(
      {"swiftc", "-O", "-target", setup_.machine + "-apple-macos13.0", source_.string(), "-o", binary_.string()}, 300);
  if (r.exit_code != 0) throw std::runtime_error("audio helper failed to compile:\n" + stripped_tail(r.err, 2000));
  std::fputs("[native-audio] helper compiled\n", stderr);
  std::fflush(stderr);
  return binary_;
}

PreflightResult NativeHelper::preflight(const std::string& mode, double timeout_s) {
  try {
    if (!setup_.on_macos || !native_available()) return {true, NO_NATIVE_HELPER};
    const fs::path binary = ensure_helper();
    RunResult r = run_captured({binary.string(), mode}, timeout_s);
    std::string detail = stripped_tail(r.err, 500);
    return {r.exit_code != 2, detail};
  } catch (const std::exception& e) {
    // A faulty preflight never stops a capture: the capture reports a refusal by itself.
    return {true, std::string("preflight skipped: ") + e.what()};
  } catch (...) {
    return {true, "preflight skipped: unknown failure"};
  }
}

PreflightResult NativeHelper::preflight_mic(double timeout_s) {
  return preflight("preflight", timeout_s);
}

PreflightResult NativeHelper::preflight_system_audio(double timeout_s) {
  return preflight("preflight-system", timeout_s);
}

std::unique_ptr<HelperChunks> NativeHelper::helper_frames(const std::string& mode, StopPtr stop) {
  return std::make_unique<HelperChunks>(ensure_helper(), mode, std::move(stop));
}

int NativeHelper::kill_stray_helpers(const std::set<pid_t>& spare) {
  if (!setup_.on_macos) return 0;
  try {
    std::set<pid_t> spared = spare;
    spared.insert(::getpid());
    std::set<std::string> backends;
    // The process table keeps 15 bytes of a program's name.
    for (const std::string& name : setup_.backend_names) backends.insert(name.substr(0, 15));
    std::vector<pid_t> signalled;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (spared.contains(pid)) continue;
      std::optional<std::string> cmdline = read_file(entry.path() / "cmdline");
      if (!cmdline || cmdline->empty()) continue;
      const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
      if (!is_helper_path(argv0)) continue;
      // A helper whose parent is a running backend belongs to a live capture or preflight (ours
      // or another instance's); only orphans are ended.
      std::optional<pid_t> parent = parent_of(pid);
      if (!parent) continue;
      if (*parent > 1 && !ended(*parent) && backends.contains(comm_of(*parent))) continue;
      if (::kill(pid, SIGTERM) == 0) signalled.push_back(pid);
    }
    if (signalled.empty()) return 0;
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    auto all_ended = [&] {
      for (pid_t pid : signalled)
        if (!ended(pid)) return false;
      return true;
    };
    while (!all_ended() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (pid_t pid : signalled)
      if (!ended(pid)) ::kill(pid, SIGKILL);
    return static_cast<int>(signalled.size());
  } catch (...) {
    return 0;
  }
}

namespace {

// The helper's output as frames of exactly FRAME_BYTES; a remainder at the end is dropped.
class HelperFrames : public FrameStream {
 public:
  HelperFrames(NativeHelper& helper, StopPtr stop) : helper_(helper), stop_(std::move(stop)) {}
  std::optional<std::string> next() override {
    if (!chunks_) chunks_ = helper_.helper_frames("system", stop_);
    while (frames_.empty()) {
      std::optional<std::string> chunk = chunks_->next();
      if (!chunk) return std::nullopt;
      for (std::string& f : cutter_.push(*chunk)) frames_.push_back(std::move(f));
    }
    std::string frame = std::move(frames_.front());
    frames_.erase(frames_.begin());
    return frame;
  }

 private:
  NativeHelper& helper_;
  StopPtr stop_;
  std::unique_ptr<HelperChunks> chunks_;
  FrameCutter cutter_;
  std::vector<std::string> frames_;
};

}  // namespace

std::unique_ptr<FrameStream> helper_capture(NativeHelper& helper, StopPtr stop) {
  return std::make_unique<HelperFrames>(helper, std::move(stop));
}

NativeHelper& native_helper() {
  static NativeHelper helper;
  return helper;
}

}  // namespace brelvo::audio
