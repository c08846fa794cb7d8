/*
 * Runs a PulseAudio daemon as a child process and steers it by running pactl against its socket.
 * The daemon's socket, home folder and log sit in one temporary folder, and both sides derive the
 * socket path from it, so a restart comes back at the same address. A non-null `server_` marks the
 * server as started, even if the process has died since; stop() or kill() must clear it before
 * start() is called again.
 */
#include "support/test_audio_server.h"

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace brelvo::testing {

namespace {
// Shared by all servers of the process; it gives each pactl run its own output folder, so no run
// overwrites the output of another.
int tool_run_counter = 0;
}

std::string TestAudioServer::missing_tools() {
  return missing_programs({"/usr/bin/pulseaudio", "/usr/bin/pactl"});
}

bool TestAudioServer::tools_available() {
  return missing_tools().empty();
}

// The destructor does not run when a constructor throws, so start() has to end the daemon itself
// before it reports a failure.
TestAudioServer::TestAudioServer(Options options) : options_(options) {
  fs::create_directories(dir_ / "home");
  // Becomes XDG_RUNTIME_DIR, which has to be accessible to its owner alone, hence the mode set
  // next.
  fs::create_directories(dir_ / "run");
  ::chmod((dir_ / "run").c_str(), 0700);
  start();
}

void TestAudioServer::start() {
  if (server_) throw std::runtime_error("the test audio server is already running");
  const Options& options = options_;
  const std::string socket = (dir_ / "native").string();
  ChildProcess::Options o;
  o.argv = {"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit=yes", "--use-pid-file=no",
            "-n", "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
            // norewinds=1: without it played audio reaches the monitor about a second early.
            "--load=module-null-sink sink_name=test_speaker rate=" + std::to_string(options.speaker_rate) +
                " channels=" + std::to_string(options.speaker_channels) + " norewinds=1",
            "--load=module-null-sink sink_name=test_mic_feed rate=" + std::to_string(options.mic_rate) +
                " channels=1 norewinds=1",
            "--load=module-remap-source master=test_mic_feed.monitor source_name=test_mic",
            "--log-target=file:" + (dir_ / "pulse.log").string()};
  o.env = {{"HOME", (dir_ / "home").string()}, {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
  // use_in_this_process() sets this variable in the test itself, so a later start() would
  // otherwise hand it on to the daemon.
  o.unset_env = {"PULSE_SERVER"};
  // ChildProcess truncates its output files, so each start gets a new folder: server-output-1,
  // then server-output-2 after a restart.
  o.log_dir = dir_ / ("server-output-" + std::to_string(++starts_));
  server_ = std::make_unique<ChildProcess>(o);
  // Also stops waiting when the daemon exits, so a failed start is reported early; that is why
  // running() is checked again below.
  const bool up = wait_until([&] { return !server_->running() || pactl({"info"}) == 0; }, std::chrono::seconds(20));
  if (!up || !server_->running()) {
    // When the constructor throws, the temporary folder goes away with the log in it, so the text
    // travels in the exception.
    const std::string log = log_text();
    stop();
    throw std::runtime_error("the test audio server did not start: " + log);
  }
  if (pactl({"set-default-sink", "test_speaker"}) != 0 || pactl({"set-default-source", "test_mic"}) != 0) {
    stop();
    throw std::runtime_error("could not set the test audio server's default devices");
  }
}

TestAudioServer::~TestAudioServer() {
  stop();
}

std::string TestAudioServer::server_address() const {
  return "unix:" + (dir_ / "native").string();
}

std::map<std::string, std::string> TestAudioServer::client_env() const {
  return {{"PULSE_SERVER", server_address()},
          {"HOME", (dir_ / "home").string()},
          {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
}

void TestAudioServer::use_in_this_process() const {
  ::setenv("PULSE_SERVER", server_address().c_str(), 1);
}

int TestAudioServer::pactl(const std::vector<std::string>& args, std::string* output) const {
  ChildProcess::Options o;
  o.argv = {"/usr/bin/pactl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = client_env();
  o.log_dir = dir_ / "tools" / std::to_string(++tool_run_counter);
  ChildProcess child(o);
  // A pactl that hangs gives no status after 20 s and counts as -1; the destructor of `child` then
  // kills it.
  const std::optional<int> status = child.wait(std::chrono::seconds(20));
  if (output) *output = child.stdout_text();
  return status.value_or(-1);
}

int TestAudioServer::load_module(const std::string& name, const std::string& arguments) const {
  std::string out;
  if (pactl({"load-module", name, arguments}, &out) != 0) throw std::runtime_error("could not load " + name);
  // pactl prints the new module's index and a line break; stoi stops at the break, so "23\n" gives
  // 23.
  return std::stoi(out);
}

void TestAudioServer::unload_module(int index) const {
  if (pactl({"unload-module", std::to_string(index)}) != 0) {
    throw std::runtime_error("could not unload module " + std::to_string(index));
  }
}

bool TestAudioServer::running() {
  return server_ && server_->running();
}

void TestAudioServer::kill() {
  if (!server_) return;
  if (server_->running()) {
    server_->signal(SIGKILL);
    // Waits for the exit, so the old process is gone before a start() on the same socket.
    server_->wait(std::chrono::seconds(10));
  }
  server_.reset();
}

void TestAudioServer::stop() {
  if (!server_) return;
  if (server_->running()) {
    server_->signal(SIGTERM);
    if (!server_->wait(std::chrono::seconds(5))) server_->signal(SIGKILL);
    // Returns at once if the daemon already ended on SIGTERM, since its status is kept; otherwise
    // it collects the exit after SIGKILL.
    server_->wait(std::chrono::seconds(5));
  }
  server_.reset();
}

std::string TestAudioServer::log_text() const {
  return read_file(dir_ / "pulse.log").value_or("");
}

}  // namespace brelvo::testing
