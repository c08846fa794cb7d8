// Live recorder figures: latency from the end of an utterance to its final line event, and CPU
// time per recorded minute. Two tracks of espeak-ng speech (a meeting that takes turns) are fed
// in real time through the product's segmenter and echo canceller, and decoded by whisper.cpp
// with a scripted model at real dimensions; decode threads as the engine picks them unless given.
// Beside them, the floor: after the recording, each utterance the recorder decoded as a final is
// decoded once more by a fresh engine of the same model and options, one after the other: what
// the finals alone cost (decode time per utterance, CPU per recorded minute), with no provisional
// lines, speculation or waiting.
//
//   bench_recorder_latency [seconds of recording, default 60] [base|small, default base]
//                          [f16|q8_0, default f16] [threads, default 0: automatic]
// Pin it to cores with taskset to see a smaller machine; run stress-ng beside it for other load.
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
#include <mutex>
#include <span>
#include <thread>
#include <vector>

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

// A final decode that ran to its end: its audio, and when it ended.
struct KeptFinal {
  std::vector<float> audio;
  Steady::time_point done;
};

// The engine, keeping every final decode that ran to its end.
class KeepingFinals : public transcription::Transcriber {
 public:
  KeepingFinals(std::unique_ptr<transcription::WhisperTranscriber> inner, std::mutex& mutex,
                std::vector<KeptFinal>& kept)
      : inner_(std::move(inner)), mutex_(mutex), kept_(kept) {}
  std::string transcribe(std::span<const float> audio) override {
    std::string text = inner_->transcribe(audio);
    keep(audio);
    return text;
  }
  std::string transcribe_fast(std::span<const float> audio) override { return inner_->transcribe_fast(audio); }
  std::string transcribe_cancellable(std::span<const float> audio, bool fast,
                                     const std::atomic<bool>& cancel) override {
    std::string text = inner_->transcribe_cancellable(audio, fast, cancel);
    if (!fast) keep(audio);
    return text;
  }
  bool room_for_provisional() override { return inner_->room_for_provisional(); }
  void close() override { inner_->close(); }
  transcription::FilterCounters counters() const override { return inner_->counters(); }

 private:
  void keep(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    kept_.push_back({{audio.begin(), audio.end()}, Steady::now()});
  }
  std::unique_ptr<transcription::WhisperTranscriber> inner_;
  std::mutex& mutex_;
  std::vector<KeptFinal>& kept_;
};

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * (values.size() - 1))];
}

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
  // One core sampler for the recording and the floor (a new one waits out its first reading).
  const std::shared_ptr<transcription::CoreSampler> sampler = transcription::shared_core_sampler();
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
  std::mutex kept_mutex;
  std::vector<KeptFinal> kept;
  const transcription::WhisperOptions engine_options{.threads = threads};
  setup.transcriber_factory = [&](const std::string&, const std::string&) {
    auto built = std::make_unique<transcription::WhisperTranscriber>(model, "scripted-" + size, engine_options);
    engine = built.get();
    return std::make_unique<KeepingFinals>(std::move(built), kept_mutex, kept);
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
  const auto wall_end = Steady::now();
  const double wall = std::chrono::duration<double>(wall_end - wall0).count();
  const double cpu = cpu_seconds() - cpu0;
  const json latency = service.status()["latency"];
  const transcription::DecodeSplit split = engine.load() ? engine.load()->final_split() : transcription::DecodeSplit{};
  service.stop();

  // The floor: the utterance of each final decoded within the recorded time, decoded once more,
  // one after the other.
  std::vector<double> floor_decodes;
  double floor_cpu = 0;
  {
    transcription::WhisperTranscriber floor_engine(model, "scripted-" + size, engine_options);
    std::lock_guard lock(kept_mutex);
    const double floor_cpu0 = cpu_seconds();
    for (const KeptFinal& final : kept) {
      if (final.done < wall0 || final.done > wall_end) continue;
      const auto t0 = Steady::now();
      floor_engine.transcribe(final.audio);
      floor_decodes.push_back(std::chrono::duration<double>(Steady::now() - t0).count());
    }
    floor_cpu = cpu_seconds() - floor_cpu0;
  }

  std::sort(latencies.begin(), latencies.end());
  auto pick = [&](double q) { return quantile(latencies, q); };
  double sum = 0;
  for (double l : latencies) sum += l;
  const std::string thread_text = threads > 0 ? std::to_string(threads) : "automatic";
  std::printf("recorded %.1f s, two tracks, scripted %s model (%s), decode threads: %s\n", wall, size.c_str(),
              weights.c_str(), thread_text.c_str());
  std::printf("end of utterance -> final line event: n=%zu mean=%.3f s p50=%.3f s p90=%.3f s max=%.3f s\n",
              latencies.size(), latencies.empty() ? 0.0 : sum / latencies.size(), pick(0.5), pick(0.9), pick(1.0));
  std::printf("CPU: %.2f s per recorded minute (%.1f %% of one core)\n", cpu / wall * 60.0, cpu / wall * 100.0);
  std::printf(
      "one-pass floor: the %zu utterances decoded as finals, once each: decode p50=%.3f s max=%.3f s; "
      "CPU %.2f s per recorded minute (%.1f %% of one core)\n",
      floor_decodes.size(), quantile(floor_decodes, 0.5), quantile(floor_decodes, 1.0), floor_cpu / wall * 60.0,
      floor_cpu / wall * 100.0);
  if (floor_cpu > 0) std::printf("recorder CPU / floor CPU: %.2fx\n", cpu / floor_cpu);
  if (split.passes > 0) {
    std::printf("final passes: %d, threads per pass: mean %.1f, most %d\n", split.passes,
                static_cast<double>(split.threads_total) / split.passes, split.most_threads);
  }
  std::printf("recorder latency summary: %s\n", dumps_compact(latency).c_str());
  if (split.finals > 0 && latency["final"].is_object()) {
    const double encoder = split.encoder_s / split.finals;
    const double decode = split.total_s / split.finals;
    std::printf("final split (mean): queue %.3f s, encoder %.3f s, decoder %.3f s\n",
                latency["final"]["queue_avg"].get<double>(), encoder, decode - encoder);
  }
  return 0;
}
