// Time and disk of the 8-bit copy made after a download: scripted Whisper models at real
// dimensions, quantized by whisper.cpp's quantizer and checked on the shipped speech clip.
// bench_quantize [tiny|base|small ...] (default: base small)
#include "fakes/scripted_whisper_model.h"
#include "support/test_support.h"
#include "transcription/quantized_weights.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace brelvo;

// Makes a scripted model for each size asked for, has it quantized and checked, and prints one
// table row with file sizes and times. The speech clip is loaded once and shared by all sizes, and
// without it nothing runs.
int main(int argc, char** argv) {
  const std::map<std::string, testing::WhisperDims> sizes = {
      {"tiny", testing::WhisperDims::tiny()},
      {"base", testing::WhisperDims::base()},
      {"small", testing::WhisperDims::small()},
  };
  std::vector<std::string> wanted(argv + 1, argv + argc);
  if (wanted.empty()) wanted = {"base", "small"};
  const std::vector<float> clip = transcription::load_check_clip();
  if (clip.empty()) {
    std::fprintf(stderr, "the check clip is missing\n");
    return 1;
  }
  std::printf("%-6s %10s %10s %12s %12s %s\n", "size", "F16 MB", "q8_0 MB", "quantize s", "with check s", "result");
  for (const std::string& name : wanted) {
    // Names are checked one at a time, so rows for sizes before an unknown one are already printed
    // when the program ends with 2.
    const auto dims = sizes.find(name);
    if (dims == sizes.end()) {
      std::fprintf(stderr, "unknown size: %s\n", name.c_str());
      return 2;
    }
    // A new folder for each size, removed at the end of the turn. HF_HOME points into it before
    // the model is installed and before quantized_weights_dir() is called.
    testing::TempDir dir;
    ::setenv("HF_HOME", (dir / "hf").c_str(), 1);
    testing::ScriptedModelOptions options;
    options.dims = dims->second;
    const fs::path snapshot =
        testing::install_scripted_whisper_model(dir / "hf", "base.en", "<|0.00|> Hello world.<|1.50|>", options);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = transcription::make_quantized_weights(snapshot, clip, transcription::quantized_weights_dir());
    // Spans the whole call, while outcome.seconds is the call's own figure for quantizing.
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%-6s %10.1f %10.1f %12.2f %12.2f %s\n", name.c_str(),
                static_cast<double>(fs::file_size(snapshot)) / 1e6, static_cast<double>(outcome.bytes) / 1e6,
                outcome.seconds, total, outcome.detail.c_str());
    std::fflush(stdout);
  }
  return 0;
}
