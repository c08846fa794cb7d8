// CPU cost of the audio path of a recording: 48 kHz capture blocks through the frame stream
// (queue, resampler, re-slicing into 30 ms frames), voice-activity segmentation and the FLAC
// block recorder, for two tracks at once, fed as fast as they are consumed. Reported as the
// real-time factor per track: CPU seconds spent per second of audio, i.e. the share of one core.
#include "audio/audio_frame.h"
#include "audio/block_recorder.h"
#include "audio/capture.h"
#include "audio/resampler.h"
#include "audio/segmenter.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

namespace {

using namespace brelvo::audio;
namespace bt = brelvo::testing;

constexpr int kRate = 48000;
constexpr int kBlock = 1440;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// One minute of meeting-like audio at 48 kHz: sentences spoken by espeak-ng between pauses
// (noise bursts when espeak-ng is missing). `variant` shifts the layout between the two tracks.
std::vector<std::int16_t> one_minute(int variant) {
  std::vector<std::int16_t> out;
  std::vector<std::int16_t> speech;
  if (::access("/usr/bin/espeak-ng", X_OK) == 0 && ::access("/usr/bin/sox", X_OK) == 0) {
    bt::TempDir dir;
    const std::string text = variant == 0 ? "The quarterly numbers look better than expected, so we can go ahead"
                                          : "I will send the updated budget to the whole team by Friday";
    bt::ChildProcess speak({{"/usr/bin/espeak-ng", "-w", (dir / "s.wav").string(), text}, {}, {}, {}, dir / "e"});
    speak.wait(std::chrono::seconds(60));
    bt::ChildProcess sox({{"/usr/bin/sox", "-D", (dir / "s.wav").string(), "-r", "48000", "-b", "16", "-e",
                           "signed-integer", "-c", "1", "-t", "raw", (dir / "s.raw").string()},
                          {},
                          {},
                          {},
                          dir / "x"});
    sox.wait(std::chrono::seconds(60));
    const std::string raw = bt::read_text(dir / "s.raw");
    speech.resize(raw.size() / 2);
    std::memcpy(speech.data(), raw.data(), speech.size() * 2);
  } else {
    std::mt19937 rng(variant);
    std::normal_distribution<double> noise(0, 4000);
    speech.resize(3 * kRate);
    for (auto& s : speech) s = static_cast<std::int16_t>(noise(rng));
  }
  std::mt19937 rng(100 + variant);
  std::normal_distribution<double> room(0, 30);  // a quiet room, not digital silence
  while (out.size() < 60u * kRate) {
    const std::size_t pause = (variant == 0 ? 2 : 3) * kRate;
    for (std::size_t i = 0; i < pause; ++i) out.push_back(static_cast<std::int16_t>(room(rng)));
    out.insert(out.end(), speech.begin(), speech.end());
  }
  out.resize(60u * kRate);
  return out;
}

// Delivers `minutes` of the pattern in 30 ms blocks from its own thread, never more than a
// few blocks ahead of the consumer, so memory stays flat whatever the speed. Waits sleep, so
// they cost no CPU time.
class LoopedLibrary : public AudioLibrary {
 public:
  LoopedLibrary(std::vector<std::int16_t> pattern, int minutes) : pattern_(std::move(pattern)), minutes_(minutes) {}
  std::atomic<std::int64_t> consumed_frames{0};

  AudioSnapshot query() override {
    AudioDeviceInfo d;
    d.index = 0;
    d.name = "bench";
    d.max_input_channels = 1;
    d.default_sample_rate = kRate;
    return {{d}, 0, std::nullopt};
  }

  std::unique_ptr<AudioInputStream> open_input(const InputStreamRequest&, BlockCallback on_block,
                                               StreamErrorCallback) override {
    struct Stream : AudioInputStream {
      LoopedLibrary* lib;
      BlockCallback on_block;
      std::atomic<bool> running{false};
      std::thread thread;
      void start() override {
        running = true;
        thread = std::thread([this] {
          const std::int64_t blocks_per_minute = 60 * kRate / kBlock;
          std::int64_t sent = 0;
          for (int m = 0; m < lib->minutes_ && running; ++m) {
            for (std::int64_t b = 0; b < blocks_per_minute && running; ++b, ++sent) {
              // One 1440-sample block makes one 480-sample frame.
              while (running && sent - lib->consumed_frames.load() > 64) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
              on_block(std::string_view(reinterpret_cast<const char*>(lib->pattern_.data() + b * kBlock), kBlock * 2));
            }
          }
        });
      }
      void abort() noexcept override {
        running = false;
        if (thread.joinable()) thread.join();
      }
      void close() noexcept override { abort(); }
      ~Stream() override { abort(); }
    };
    auto s = std::make_unique<Stream>();
    s->lib = this;
    s->on_block = std::move(on_block);
    return s;
  }
  void reinitialize() override {}

 private:
  std::vector<std::int16_t> pattern_;
  int minutes_;
};

// Both tracks advance together (as they do in real time), so the block recorder sees one clock.
struct Lockstep {
  std::atomic<std::int64_t> frames[2] = {0, 0};
  std::atomic<bool> finished[2] = {false, false};
};

void run_track(LoopedLibrary& lib, int side, const std::string& track, BlockRecorder& recorder, Segmenter& segmenter,
               std::int64_t total_frames, Lockstep& lockstep) {
  auto stop = std::make_shared<StopSignal>();
  auto stream = input_device_frames(InputDevice::default_input(), stop, &lib);
  const double start = 1.7e9;
  for (std::int64_t i = 0; i < total_frames; ++i) {
    while (!lockstep.finished[1 - side] && i > lockstep.frames[1 - side] + 8) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const std::optional<std::string> frame = stream->next();
    if (!frame) break;
    const bool completed = segmenter.add_frame(*frame).has_value();
    recorder.add_audio(track, *frame, start + i * 0.03, completed || segmenter.triggered());
    lib.consumed_frames = i + 1;
    lockstep.frames[side] = i + 1;
  }
  lockstep.finished[side] = true;
  stop->set();
}

// Two tracks of `minutes` each, on two threads as the recorder runs them.
void BM_TwoTrackPipeline(benchmark::State& state, bool silero) {
  const int minutes = static_cast<int>(state.range(0));
  const std::int64_t frames = static_cast<std::int64_t>(minutes) * 60 * 1000 / 30;
  const auto you_pattern = one_minute(0);
  const auto others_pattern = one_minute(1);
  for (auto _ : state) {
    bt::TempDir dir;
    LoopedLibrary you(you_pattern, minutes), others(others_pattern, minutes);
    std::unique_ptr<Segmenter> you_seg, others_seg;
    if (silero) {
      you_seg = std::make_unique<SileroVADSegmenter>();
      others_seg = std::make_unique<SileroVADSegmenter>();
    } else {
      you_seg = std::make_unique<VADSegmenter>();
      others_seg = std::make_unique<VADSegmenter>();
    }
    BlockRecorder recorder(dir.path(), "20240101-090000", 16000, 300.0, 3600.0);
    const double cpu0 = process_cpu_seconds();
    Lockstep lockstep;
    std::thread a(run_track, std::ref(you), 0, "you", std::ref(recorder), std::ref(*you_seg), frames,
                  std::ref(lockstep));
    std::thread b(run_track, std::ref(others), 1, "others", std::ref(recorder), std::ref(*others_seg), frames,
                  std::ref(lockstep));
    a.join();
    b.join();
    recorder.close();
    const double cpu = process_cpu_seconds() - cpu0;
    const double audio_seconds = minutes * 60.0;
    state.counters["cpu_s"] = cpu;
    state.counters["rtf_per_track"] = cpu / (2 * audio_seconds);
    state.counters["blocks"] = static_cast<double>(recorder.paths().size());
  }
}
BENCHMARK_CAPTURE(BM_TwoTrackPipeline, silero, true)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TwoTrackPipeline, webrtc, false)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The stages alone, per 30 ms frame of one track.
void BM_Resample48kFrame(benchmark::State& state) {
  const auto pattern = one_minute(0);
  PolyphaseResampler r(kRate, 16000);
  std::size_t pos = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.process(std::span(pattern.data() + pos, kBlock)));
    pos = (pos + kBlock) % (pattern.size() - kBlock);
  }
}
BENCHMARK(BM_Resample48kFrame);

template <typename Make>
void segment_frames(benchmark::State& state, Make make) {
  const auto pattern = one_minute(0);
  PolyphaseResampler r(kRate, 16000);
  const std::string pcm = samples_to_pcm(r.process(pattern));
  auto seg = make();
  std::size_t pos = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(seg->add_frame(std::string_view(pcm).substr(pos, FRAME_BYTES)));
    pos = (pos + FRAME_BYTES) % (pcm.size() - FRAME_BYTES);
  }
}
void BM_SegmentFrameSilero(benchmark::State& state) {
  segment_frames(state, [] { return std::make_unique<SileroVADSegmenter>(); });
}
BENCHMARK(BM_SegmentFrameSilero);
void BM_SegmentFrameWebRtc(benchmark::State& state) {
  segment_frames(state, [] { return std::make_unique<VADSegmenter>(); });
}
BENCHMARK(BM_SegmentFrameWebRtc);

void BM_FlacFrame(benchmark::State& state) {
  const auto pattern = one_minute(0);
  PolyphaseResampler r(kRate, 16000);
  const auto samples = r.process(pattern);
  bt::TempDir dir;
  auto writer = open_flac_writer(dir / "bench.flac", 16000);
  std::size_t pos = 0;
  for (auto _ : state) {
    writer->write(samples.data() + pos, FRAME_SAMPLES);
    pos = (pos + FRAME_SAMPLES) % (samples.size() - FRAME_SAMPLES);
  }
  writer->close();
}
BENCHMARK(BM_FlacFrame);

}  // namespace

BENCHMARK_MAIN();
