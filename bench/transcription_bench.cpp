// Cost of one 15-second utterance through the Whisper engine (final decode with beam 2, fast
// decode greedy) against the same decode through whisper.cpp's own API called directly, with
// scripted models at the real tiny, base and small dimensions (the compute of real weights).
// Arguments: model size (0 tiny, 1 base, 2 small), decode threads.
#include "fakes/scripted_whisper_model.h"
#include "transcription/transcriber.h"
#include "transcription/whisper_transcriber.h"

#include "whisper.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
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

void engine_decode(benchmark::State& state, bool fast) {
  tr::WhisperTranscriber engine(models().files[static_cast<size_t>(state.range(0))], "bench",
                                {.threads = static_cast<int>(state.range(1))});
  const auto& samples = audio();
  engine.transcribe_fast(samples);  // the first decode allocates the decoder state
  for (auto _ : state) {
    std::string text = fast ? engine.transcribe_fast(samples) : engine.transcribe(samples);
    if (text.empty()) state.SkipWithError("empty transcript");
    benchmark::DoNotOptimize(text);
  }
}

// The same decode as the engine runs, straight through whisper.cpp.
void raw_decode(benchmark::State& state, bool fast) {
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  whisper_context* ctx =
      whisper_init_from_file_with_params_no_state(models().files[static_cast<size_t>(state.range(0))].c_str(), cparams);
  whisper_state* wstate = whisper_init_state(ctx);
  const auto& samples = audio();
  auto run = [&] {
    whisper_full_params params =
        whisper_full_default_params(fast ? WHISPER_SAMPLING_GREEDY : WHISPER_SAMPLING_BEAM_SEARCH);
    params.n_threads = static_cast<int>(state.range(1));
    params.language = "en";
    params.no_context = true;
    params.initial_prompt = tr::INITIAL_PROMPT;
    params.no_speech_thold = 0.6f;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    if (!fast) params.beam_search.beam_size = 2;
    if (whisper_full_with_state(ctx, wstate, params, samples.data(), static_cast<int>(samples.size())) != 0) {
      state.SkipWithError("decode failed");
    }
    std::string text;
    for (int i = 0; i < whisper_full_n_segments_from_state(wstate); ++i) {
      text += whisper_full_get_segment_text_from_state(wstate, i);
      benchmark::DoNotOptimize(whisper_full_get_segment_no_speech_prob_from_state(wstate, i));
    }
    return text;
  };
  run();
  for (auto _ : state) benchmark::DoNotOptimize(run());
  whisper_free_state(wstate);
  whisper_free(ctx);
}

void configure(benchmark::internal::Benchmark* b, int size, int threads) {
  b->Args({size, threads})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(3);
  b->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
  tr::ensure_whisper_library();
  models();
  // interleaved, so that the engine and the raw call of one configuration run close in time
  const char* names[] = {"tiny", "base", "small"};
  for (int size : {0, 1, 2}) {
    for (int threads : {2, 4}) {
      const std::string suffix = std::string("/") + names[size] + "/threads:" + std::to_string(threads);
      for (bool fast : {false, true}) {
        configure(benchmark::RegisterBenchmark((std::string(fast ? "engine_fast" : "engine_final") + suffix).c_str(),
                                               [fast](benchmark::State& s) { engine_decode(s, fast); }),
                  size, threads);
        configure(benchmark::RegisterBenchmark((std::string(fast ? "raw_greedy" : "raw_beam2") + suffix).c_str(),
                                               [fast](benchmark::State& s) { raw_decode(s, fast); }),
                  size, threads);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
