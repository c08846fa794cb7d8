// A private PulseAudio server for tests: null sinks "test_speaker" (the default output, whose
// monitor is the system audio) and "test_mic_feed" (whatever is played into it comes out of the
// default input "test_mic"), reachable only through a socket in its own temporary folder.
// Started by the constructor, stopped by stop() or the destructor; kill() and start() crash it and
// bring it back on the same socket. Not thread-safe.
#pragma once

#include "support/test_support.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brelvo::testing {

class TestAudioServer {
 public:
  struct Options {
    int speaker_rate = 48000;
    int speaker_channels = 2;
    int mic_rate = 48000;
  };

  // Starts the server and waits until it answers; throws std::runtime_error on failure.
  explicit TestAudioServer(Options options);
  TestAudioServer() : TestAudioServer(Options{}) {}
  ~TestAudioServer();
  TestAudioServer(const TestAudioServer&) = delete;
  TestAudioServer& operator=(const TestAudioServer&) = delete;

  // Whether pulseaudio and pactl are installed.
  static bool tools_available();
  // The ones of them that are not, comma-separated (empty when both are).
  static std::string missing_tools();

  // Environment for a client process: PULSE_SERVER and private HOME / XDG_RUNTIME_DIR.
  std::map<std::string, std::string> client_env() const;
  // Points this process's libpulse clients at the server (sets PULSE_SERVER).
  void use_in_this_process() const;

  // Runs pactl with `args`; returns its exit status and, in `output`, its standard output.
  int pactl(const std::vector<std::string>& args, std::string* output = nullptr) const;
  // pactl load-module; returns the module index (throws on failure).
  int load_module(const std::string& name, const std::string& arguments) const;
  void unload_module(int index) const;

  bool running();
  // Ends the server (SIGTERM, then SIGKILL after 5 s). Safe to call twice.
  void stop();
  // Ends the server at once (SIGKILL), as a crash: its clients lose their connections.
  void kill();
  // Starts the server again on the same socket with the same devices, as the constructor does,
  // after stop() or kill(); throws std::runtime_error on failure.
  void start();
  const fs::path& dir() const { return dir_.path(); }
  std::string server_address() const;
  std::string log_text() const;

 private:
  Options options_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> server_;
  int starts_ = 0;
};

}  // namespace brelvo::testing
