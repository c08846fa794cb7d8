// Live recorder figures: latency from the end of an utterance to its final line event, and CPU
// time per recorded minute. Two tracks of espeak-ng speech (a meeting that takes turns) are fed
// in real time through the product's segmenter and echo canceller, and decoded by whisper.cpp
// with a scripted model at real dimensions; decode threads as the engine picks them unless given.
//
//   bench_recorder_latency [seconds of recording, default 60] [base|small, default base]
//                          [f16|q8_0, default f16]
// Pin it to cores with taskset to see a smaller machine.
#include "audio/audio_frame.h"
#include "audio_test_util.h"
#include "common/clock.h"
#include "fakes/scripted_whisper_model.h"
#include "recording/recording_service.h"
#include "transcription/whisper_transcriber.h"

#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>

using namespace brelvo;
using Steady = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Speech turns: the microphone speaks in even turns, the system audio in odd ones.
struct Meeting {
  std::vector<std::int16_t> speech;  // 16 kHz
  double turn_s = 0;                 // speech plus the pause after it
  double speech_end_s = 0;           // the last voiced sample of `speech`
  Steady::time_point t0;

  // The sample at `index` (16 kHz since t0) of the track that speaks in turns of `parity`.
  std::int16_t sample(std::int64_t index, int parity) const {
    const auto turn_samples = static_cast<std::int64_t>(turn_s * 16000);
    if (index < 0) return 0;
    const std::int64_t turn = index / turn_samples;
    const std::int64_t at = index % turn_samples;
    if (turn % 2 != parity || at >= static_cast<std::int64_t>(speech.size())) return 0;
    return speech[static_cast<std::size_t>(at)];
  }
};

class MeetingStream : public audio::FrameStream {
 public:
  MeetingStream(Meeting& m, int parity, audio::StopPtr stop) : m_(m), parity_(parity), stop_(std::move(stop)) {
    frame_ = static_cast<std::int64_t>(std::chrono::duration<double>(Steady::now() - m_.t0).count() / 0.03);
  }
  std::optional<std::string> next() override {
    const auto due = m_.t0 + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(frame_ * 0.03));
    const double wait = std::chrono::duration<double>(due - Steady::now()).count();
    if (wait > 0) stop_->wait(wait);
    if (stop_->is_set()) return std::nullopt;
    std::vector<std::int16_t> samples(audio::FRAME_SAMPLES);
    for (int i = 0; i < audio::FRAME_SAMPLES; ++i) samples[i] = m_.sample(frame_ * audio::FRAME_SAMPLES + i, parity_);
    ++frame_;
    return audio::samples_to_pcm(samples);
  }

 private:
  Meeting& m_;
  int parity_;
  audio::StopPtr stop_;
  std::int64_t frame_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const std::string size = argc > 2 ? argv[2] : "base";
  const std::string weights = argc > 3 ? argv[3] : "f16";
  // 0: the engine's own choice per decode
  const int threads = argc > 4 ? std::atoi(argv[4]) : 0;
  if ((size != "base" && size != "small") || (weights != "f16" && weights != "q8_0") || threads < 0) {
    std::fprintf(stderr, "usage: bench_recorder_latency [seconds] [base|small] [f16|q8_0] [threads, 0: automatic]\n");
    return 2;
  }
  if (!testing::speech_tools_available()) {
    std::fprintf(stderr, "espeak-ng and sox are needed\n");
    return 1;
  }
  testing::TempDir dir;
  const std::string sentence = "Let us review the budget numbers on Thursday.";
  const fs::path model = dir / ("scripted-" + size + ".bin");
  testing::ScriptedModelOptions mo;
  mo.dims = size == "small" ? testing::WhisperDims::small() : testing::WhisperDims::base();
  mo.q8_0 = weights == "q8_0";
  testing::write_scripted_whisper_model(model, "<|0.00|> " + sentence + "<|20.00|>", mo);

  Meeting meeting;
  meeting.speech = testing::espeak_clip(
      "Good morning everyone, let us look at the numbers for the third quarter before lunch.", 16000);
  meeting.turn_s = meeting.speech.size() / 16000.0 + 1.5;
  for (std::size_t i = meeting.speech.size(); i-- > 0;) {
    if (std::abs(meeting.speech[i]) > 0) {
      meeting.speech_end_s = (i + 1) / 16000.0;
      break;
    }
  }
  // Frames before this instant are silence: the model loads first.
  meeting.t0 = Steady::now() + std::chrono::seconds(5);

  recording::RecorderSetup setup;
  setup.output_dir = dir / "out";
  setup.audio_source_factory = [&](const audio::DeviceId& id,
                                   audio::StopPtr stop) -> std::unique_ptr<audio::FrameStream> {
    const bool others = std::holds_alternative<std::string>(id) && std::get<std::string>(id) == "system";
    return std::make_unique<MeetingStream>(meeting, others ? 1 : 0, std::move(stop));
  };
  std::atomic<transcription::WhisperTranscriber*> engine{nullptr};
  setup.transcriber_factory = [&](const std::string&, const std::string&) {
    auto built = std::make_unique<transcription::WhisperTranscriber>(model, "scripted-" + size,
                                                                     transcription::WhisperOptions{.threads = threads});
    engine = built.get();
    return built;
  };
  recording::RecordingService service(setup);
  recording::RecordingOptions options;
  options.model = "scripted-" + size;
  options.system_device = std::string("system");
  options.save_recordings = true;

  service.start(options);
  while (service.status()["state"] != "recording") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_until(meeting.t0);
  const double cpu0 = cpu_seconds();
  const auto wall0 = Steady::now();
  std::deque<double> others_ends;  // seconds since t0 at which each Others utterance ends
  for (int turn = 1; turn * meeting.turn_s < seconds + 30; turn += 2) {
    others_ends.push_back(turn * meeting.turn_s + meeting.speech_end_s);
  }

  std::vector<double> latencies;
  std::int64_t cursor = 0;
  while (std::chrono::duration<double>(Steady::now() - wall0).count() < seconds) {
    const json out = service.events_since(cursor);
    const double now = std::chrono::duration<double>(Steady::now() - meeting.t0).count();
    if (out.contains("events")) {
      for (const json& e : out["events"]) {
        if (e["type"] != "upsert" || e["line"]["final"] != true || e["line"]["speaker"] != "Others") continue;
        if (others_ends.empty()) continue;
        latencies.push_back(now - others_ends.front());
        others_ends.pop_front();
      }
    }
    cursor = out["ev"].get<std::int64_t>();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double wall = std::chrono::duration<double>(Steady::now() - wall0).count();
  const double cpu = cpu_seconds() - cpu0;
  const json latency = service.status()["latency"];
  const transcription::DecodeSplit split = engine.load() ? engine.load()->final_split() : transcription::DecodeSplit{};
  service.stop();

  std::sort(latencies.begin(), latencies.end());
  auto pick = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
  };
  double sum = 0;
  for (double l : latencies) sum += l;
  const std::string thread_text = threads > 0 ? std::to_string(threads) : "automatic";
  std::printf("recorded %.1f s, two tracks, scripted %s model (%s), decode threads: %s\n", wall, size.c_str(),
              weights.c_str(), thread_text.c_str());
  std::printf("end of utterance -> final line event: n=%zu mean=%.3f s p50=%.3f s p90=%.3f s max=%.3f s\n",
              latencies.size(), latencies.empty() ? 0.0 : sum / latencies.size(), pick(0.5), pick(0.9), pick(1.0));
  std::printf("CPU: %.2f s per recorded minute (%.1f %% of one core)\n", cpu / wall * 60.0, cpu / wall * 100.0);
  std::printf("recorder latency summary: %s\n", dumps_compact(latency).c_str());
  if (split.finals > 0 && latency["final"].is_object()) {
    const double encoder = split.encoder_s / split.finals;
    const double decode = split.total_s / split.finals;
    std::printf("final split (mean): queue %.3f s, encoder %.3f s, decoder %.3f s\n",
                latency["final"]["queue_avg"].get<double>(), encoder, decode - encoder);
  }
  return 0;
}
