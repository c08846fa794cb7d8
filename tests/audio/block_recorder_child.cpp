// Runs a block recorder on FLAC files the way a recording does and then stalls with a block
// open, so a test can kill it mid-block: `block_recorder_child <folder>`.
#include "audio/audio_frame.h"
#include "audio/block_recorder.h"

#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>

using namespace brelvo::audio;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  BlockRecorder recorder(argv[1], "20240101-090000", 16000, 1.0, 3600.0);
  double now = 1000.0;
  long written_first = 0;
  auto frame = [](int value) { return samples_to_pcm(std::vector<std::int16_t>(FRAME_SAMPLES, value)); };
  for (int i = 0; i < 40; ++i, now += 0.03) {
    recorder.add_audio("you", frame(1000 + i), now, true);
    written_first += FRAME_SAMPLES;
  }
  // Silence until the gap closes the block.
  while (!recorder.awaiting_rebind()) {
    recorder.add_audio("you", frame(0), now, false);
    if (!recorder.awaiting_rebind()) written_first += FRAME_SAMPLES;
    now += 0.03;
  }
  recorder.rebind("20240101-091500");
  long written_second = 0;
  for (int i = 0; i < 200; ++i, now += 0.03) {
    recorder.add_audio("you", frame(2000 + i), now, true);
    written_second += FRAME_SAMPLES;
  }
  std::printf("closed %ld\nopen %ld\n", written_first, written_second);
  std::fflush(stdout);
  while (true) pause();
}
