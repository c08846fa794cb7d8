// Cost of one 15-second utterance through the Whisper engine (final decode with beam 2, fast
// decode greedy) against the same decode through whisper.cpp's own API called directly, with
// scripted models at the real tiny, base and small dimensions (the compute of real weights).
#include "fakes/scripted_whisper_model.h"
#include "transcription/transcriber.h"
#include "transcription/whisper_transcriber.h"

#include "whisper.h"

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

namespace {

using brelvo::fs::path;
using brelvo::testing::WhisperDims;
namespace tr = brelvo::transcription;

// About 45 tokens over three segments, as a 15-second stretch of speech decodes.
const char* SCRIPT =
    "<|0.00|> So the plan for this week is to finish the import, review the open tickets and send the "
    "notes.<|5.00|><|5.00|> Maria will check the numbers with finance before Thursday and share the "
    "draft.<|10.00|><|10.00|> Then we meet again on Friday to decide on the launch date.<|15.00|>";

constexpr double SECONDS = 15.0;

struct Models {
  path dir;
  std::array<path, 3> files;
  Models() {
    char tmpl[] = "/tmp/brelvo-whisper-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::array<WhisperDims, 3> dims = {WhisperDims::tiny(), WhisperDims::base(), WhisperDims::small()};
    for (size_t i = 0; i < dims.size(); ++i) {
      brelvo::testing::ScriptedModelOptions options;
      options.dims = dims[i];
      files[i] = dir / ("ggml-" + std::to_string(i) + ".bin");
      brelvo::testing::write_scripted_whisper_model(files[i], SCRIPT, options);
    }
  }
  ~Models() { brelvo::fs::remove_all(dir); }
};

const Models& models() {
  static const Models instance;
  return instance;
}

const std::vector<float>& audio() {
  static const std::vector<float> samples = [] {
    std::vector<float> s = brelvo::testing::scripted_audio(SECONDS);
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.01f * static_cast<float>((i * 7919) % 200) / 200.0f;
    return s;
  }();
  return samples;
}

// whisper.cpp called directly with the options the engine decodes with.
class RawWhisper {
 public:
  RawWhisper(const path& model, int threads) : threads_(threads) {
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    ctx_ = whisper_init_from_file_with_params_no_state(model.c_str(), cparams);
    state_ = whisper_init_state(ctx_);
  }
  ~RawWhisper() {
    whisper_free_state(state_);
    whisper_free(ctx_);
  }
  RawWhisper(const RawWhisper&) = delete;
  RawWhisper& operator=(const RawWhisper&) = delete;

  std::string decode(const std::vector<float>& samples, bool fast) {
    whisper_full_params params =
        whisper_full_default_params(fast ? WHISPER_SAMPLING_GREEDY : WHISPER_SAMPLING_BEAM_SEARCH);
    params.n_threads = threads_;
    params.language = "en";
    params.no_context = true;
    params.initial_prompt = tr::INITIAL_PROMPT;
    params.no_speech_thold = 0.6f;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    if (!fast) params.beam_search.beam_size = 2;
    if (whisper_full_with_state(ctx_, state_, params, samples.data(), static_cast<int>(samples.size())) != 0) return "";
    std::string text;
    for (int i = 0; i < whisper_full_n_segments_from_state(state_); ++i) {
      text += whisper_full_get_segment_text_from_state(state_, i);
      benchmark::DoNotOptimize(whisper_full_get_segment_no_speech_prob_from_state(state_, i));
    }
    return text;
  }

 private:
  int threads_;
  whisper_context* ctx_ = nullptr;
  whisper_state* state_ = nullptr;
};

// CPU time of every thread of the process, the decoders' workers included.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each iteration decodes the utterance once through the engine and once through whisper.cpp
// directly, in alternating order, so that the load of a shared machine hits both alike; the
// time reported is the engine's, the counters compare the two.
void compare(benchmark::State& state, size_t size, int threads, bool fast) {
  const path& model = models().files[size];
  tr::WhisperTranscriber engine(model, "bench", {.threads = threads});
  RawWhisper raw(model, threads);
  const auto& samples = audio();
  // the first decode of each allocates its decoder state
  engine.transcribe_fast(samples);
  raw.decode(samples, fast);

  std::vector<double> ours, direct, ratio, cpu_ours, cpu_direct, cpu_ratio;
  bool engine_first = true;
  for (auto _ : state) {
    double t_engine = 0, t_raw = 0, c_engine = 0, c_raw = 0;
    for (int k = 0; k < 2; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = process_cpu_seconds();
      if ((k == 0) == engine_first) {
        const std::string text = fast ? engine.transcribe_fast(samples) : engine.transcribe(samples);
        if (text.empty()) state.SkipWithError("empty transcript");
        t_engine = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        c_engine = process_cpu_seconds() - c0;
      } else {
        if (raw.decode(samples, fast).empty()) state.SkipWithError("empty transcript");
        t_raw = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        c_raw = process_cpu_seconds() - c0;
      }
    }
    engine_first = !engine_first;
    state.SetIterationTime(t_engine);
    ours.push_back(t_engine * 1000);
    direct.push_back(t_raw * 1000);
    ratio.push_back(t_engine / t_raw);
    cpu_ours.push_back(c_engine * 1000);
    cpu_direct.push_back(c_raw * 1000);
    cpu_ratio.push_back(c_engine / c_raw);
  }
  state.counters["engine_ms"] = median(ours);
  state.counters["raw_ms"] = median(direct);
  state.counters["overhead_pct"] = (median(ratio) - 1.0) * 100.0;
  state.counters["engine_cpu_ms"] = median(cpu_ours);
  state.counters["raw_cpu_ms"] = median(cpu_direct);
  state.counters["cpu_overhead_pct"] = (median(cpu_ratio) - 1.0) * 100.0;
}

}  // namespace

int main(int argc, char** argv) {
  tr::ensure_whisper_library();
  models();
  const char* names[] = {"tiny", "base", "small"};
  const int iterations[] = {8, 6, 4};
  for (size_t size : {0, 1, 2}) {
    for (int threads : {1, 2, 4}) {
      for (bool fast : {false, true}) {
        const std::string name = std::string(fast ? "transcribe_fast" : "transcribe") + "/" + names[size] +
                                 "/threads:" + std::to_string(threads);
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { compare(s, size, threads, fast); })
            ->Iterations(iterations[size])
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
