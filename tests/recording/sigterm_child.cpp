// A backend stand-in for the shutdown test: records from fake devices into the folder given as
// its argument, prints "captured to 6 s" once the microphone has delivered that much and, on
// SIGTERM, shuts the recorder down and exits 0.
#include "recording/recording_service.h"
#include "recording_fakes.h"

#include <signal.h>
#include <cstdio>

int main(int argc, char** argv) {
  using namespace brelvo;
  if (argc != 2) return 2;
  // Every thread inherits the blocked signal; only sigwait below takes it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  testing::ScaledClock clock(1.0);
  testing::FakeAudio audio(clock);
  audio.device("mic").set_script({{0.3, 1.3, 1}, {2.0, 3.0, 2}, {4.0, 600, 3}});
  // The script is heard whole however late the recorder opens the microphone.
  audio.device("mic").script_from_first_open = true;
  auto passed = std::make_shared<audio::StopSignal>();
  audio.device("mic").passed = passed;
  audio.device("mic").passed_at = 6.0;
  auto stats = std::make_shared<testing::DecoderStats>();
  recording::RecorderSetup setup;
  setup.output_dir = argv[1];
  setup.audio_source_factory = audio.factory();
  setup.transcriber_factory = testing::fake_decoder_factory(stats);
  setup.segmenter_factory = [] { return std::make_unique<testing::EnergySegmenter>(); };
  setup.echo_canceller_factory = testing::no_echo_canceller();
  setup.clock = clock.function();
  recording::RecordingService service(setup);
  recording::RecordingOptions options;
  options.model = "fake";
  options.save_recordings = true;
  service.start(options);
  // A SIGTERM that comes first stays pending until the sigwait.
  if (passed->wait(600)) {
    std::printf("captured to 6 s\n");
    std::fflush(stdout);
  }

  int sig = 0;
  sigwait(&set, &sig);
  const auto summary = service.shutdown();
  std::fprintf(stderr, "shut down: %s\n", summary ? summary->session_id.c_str() : "(nothing running)");
  return 0;
}
