// The private test sound server as a program, for tests outside C++ (the interface's browser
// tests). It starts the server and prints one JSON line: {"server": PULSE_SERVER value}. Then it
// reads commands from standard input, one a line:
//   play SINK TEXT   TEXT spoken by espeak-ng into SINK ("test_mic_feed" is heard by the
//                    microphone, "test_speaker" is the system audio), then 1.5 s of quiet to end
//                    the utterance; answers {"played": SINK} once it has been played, or
//                    {"error": ...}
// When standard input closes (or on SIGTERM / SIGINT) it stops the server and exits.
#include "audio_test_util.h"
#include "support/sink_playback.h"
#include "support/test_audio_server.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace {

using brelvo::json;

void say(const json& line) {
  std::cout << brelvo::dumps_compact(line) << "\n" << std::flush;
}

void on_signal(int) {}

}  // namespace

int main() {
  // Without SA_RESTART the blocked read ends, so a signal stops the server like a closed input.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    if (!brelvo::testing::TestAudioServer::tools_available()) throw std::runtime_error("pulseaudio is not installed");
    if (!brelvo::testing::speech_tools_available()) throw std::runtime_error("espeak-ng and sox are needed");
    brelvo::testing::TestAudioServer server;
    server.use_in_this_process();
    say(json{{"server", server.server_address()}});
    for (std::string line; std::getline(std::cin, line);) {
      const auto space = line.find(' ');
      const auto second = space == std::string::npos ? std::string::npos : line.find(' ', space + 1);
      if (line.substr(0, space) != "play" || second == std::string::npos) {
        say(json{{"error", "unknown command: " + line}});
        continue;
      }
      const std::string sink = line.substr(space + 1, second - space - 1);
      try {
        std::vector<std::int16_t> speech = brelvo::testing::espeak_clip(line.substr(second + 1), 48000);
        brelvo::testing::append_silence(speech, 48000 * 3 / 2);
        const std::string error = brelvo::testing::play_into_sink(sink, speech);
        say(error.empty() ? json{{"played", sink}} : json{{"error", error}});
      } catch (const std::exception& e) {
        say(json{{"error", e.what()}});
      }
    }
    server.stop();
  } catch (const std::exception& e) {
    say(json{{"error", e.what()}});
    return 1;
  }
  return 0;
}
