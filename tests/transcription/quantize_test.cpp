#include "fakes/scripted_whisper_model.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "transcription/model_catalogue.h"
#include "transcription/quantized_weights.h"
#include "transcription/whisper_transcriber.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace brelvo::transcription {
namespace {

using testing::ScopedEnv;
using testing::scripted_audio;
using testing::ScriptedModelOptions;
using testing::TempDir;

constexpr const char* SCRIPT = "<|0.00|> Hello world.<|1.50|>";

std::string bytes_of(const fs::path& path) {
  return read_file_following_links(path).value_or("");
}

// The file-type field of a ggml Whisper file (after the magic and ten dimensions).
int32_t file_type(const std::string& bytes) {
  int32_t ftype = -1;
  if (bytes.size() >= 48) std::memcpy(&ftype, bytes.data() + 44, sizeof ftype);
  return ftype;
}

std::string reference_q8_0(const fs::path& f16, const fs::path& out) {
  testing::ChildProcess tool({.argv = {BRELVO_QUANTIZE_REFERENCE, f16.string(), out.string(), "q8_0"}});
  const auto status = tool.wait(std::chrono::seconds(120));
  EXPECT_EQ(status, 0) << tool.stderr_text();
  return bytes_of(out);
}

TEST(QuantizedWeights, SameBytesAsWhisperCppsQuantizeExample) {
  struct Case {
    const char* name;
    const char* script;
    double no_speech_prob;
  };
  const Case cases[] = {
      {"one sentence", SCRIPT, 0.0},
      {"two segments, weight on the no-speech row", "<|0.00|> One.<|1.00|><|1.00|> Two.<|2.00|>", 0.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScriptedModelOptions options;
    options.no_speech_prob = c.no_speech_prob;
    testing::write_scripted_whisper_model(dir / "f16.bin", c.script, options);
    const std::string f16 = bytes_of(dir / "f16.bin");
    ASSERT_EQ(file_type(f16), 1);

    const std::string expected = reference_q8_0(dir / "f16.bin", dir / "reference.bin");
    quantize_whisper_q8_0(dir / "f16.bin", dir / "out" / "ours.bin");
    const std::string ours = bytes_of(dir / "out" / "ours.bin");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(file_type(ours), 2007);  // quantization version 2, mostly q8_0
    EXPECT_LT(ours.size(), f16.size());
    EXPECT_TRUE(ours == expected) << "sizes " << ours.size() << " and " << expected.size();
    EXPECT_EQ(bytes_of(dir / "f16.bin"), f16);
    // only the result is left in the folder: no temp file
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);

    // and the engine loads it and still speaks the script
    WhisperTranscriber engine(dir / "out" / "ours.bin", "q8_0", WhisperOptions{.threads = 1});
    EXPECT_EQ(engine.transcribe(scripted_audio(1.5)), c.no_speech_prob > 0.6 ? "" : "Hello world.");
  }
}

TEST(QuantizedWeights, RefusesFilesThatAreNotF16Models) {
  TempDir dir;
  ScriptedModelOptions q8;
  q8.q8_0 = true;
  testing::write_scripted_whisper_model(dir / "q8.bin", SCRIPT, q8);
  testing::write_text(dir / "text.bin", std::string(4096, 'x'));
  for (const char* name : {"q8.bin", "text.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(quantize_whisper_q8_0(dir / name, dir / "out" / "result.bin"), QuantizeError);
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

TEST(QuantizedWeights, TheCheckClipDecidesWhichFileIsLoaded) {
  const std::vector<float> clip = load_check_clip();
  ASSERT_GT(clip.size(), 16000u) << "the shipped check clip is missing";

  using Result = QuantizeOutcome::Result;
  struct Case {
    const char* name;
    // a stand-in decoder, given whether it reads the downloaded file; null: whisper.cpp's
    std::function<std::vector<int>(bool f16)> decoder;
    Result result;
  };
  const Case cases[] = {
      {"whisper.cpp decodes both files alike", nullptr, Result::kUsed},
      {"the same tokens",
       [](bool) {
         return std::vector<int>{50363, 2425, 995, 50438};
       },
       Result::kUsed},
      {"one token differs",
       [](bool f16) {
         return std::vector<int>{50363, 2425, f16 ? 995 : 996, 50438};
       },
       Result::kKeptF16},
      {"the 8-bit file gives fewer tokens",
       [](bool f16) {
         return f16 ? std::vector<int>{50363, 2425} : std::vector<int>{50363};
       },
       Result::kKeptF16},
      {"the decode fails",
       [](bool f16) -> std::vector<int> {
         if (f16) return {50363};
         throw QuantizeError("decode failed");
       },
       Result::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv home("HF_HOME", (dir / "hf").string());
    const fs::path snapshot = testing::install_scripted_whisper_model(dir / "hf", "base.en", SCRIPT);
    const std::string downloaded = bytes_of(snapshot);
    const auto q8 = quantized_path_for(snapshot);
    ASSERT_TRUE(q8);
    EXPECT_EQ(q8->parent_path(), dir / "hf" / "brelvo-q8_0");
    EXPECT_EQ(q8->filename(), fs::canonical(snapshot).filename().string() + ".q8_0.bin");

    // what a process that died while making a copy left behind
    const fs::path orphan = q8->parent_path() / ("." + q8->filename().string() + ".tmp-999999999-0123456789abcdef");
    testing::write_text(orphan, "half a model");

    TokenDecoder decoder = decode_tokens;
    int calls = 0;
    if (c.decoder) {
      decoder = [&](const fs::path& model, std::span<const float> heard) {
        ++calls;
        EXPECT_EQ(heard.size(), clip.size());
        return c.decoder(model == snapshot);
      };
    }
    const QuantizeOutcome outcome = make_quantized_weights(snapshot, clip, quantized_weights_dir(), decoder);
    EXPECT_EQ(outcome.result, c.result) << outcome.detail;
    EXPECT_EQ(bytes_of(snapshot), downloaded);

    const bool used = c.result == Result::kUsed;
    EXPECT_EQ(fs::exists(*q8), used);
    EXPECT_EQ(weights_to_load(snapshot), used ? *q8 : snapshot);
    EXPECT_EQ(fs::exists(*rejected_marker_for(snapshot)), c.result == Result::kKeptF16);
    // nothing half-made is left beside them
    EXPECT_FALSE(fs::exists(orphan));
    for (const auto& entry : fs::directory_iterator(q8->parent_path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.ends_with(".q8_0.bin") || name.ends_with(".q8_0.rejected")) << name;
    }
    if (used) {
      EXPECT_GT(outcome.bytes, 0u);
      EXPECT_LT(outcome.bytes, downloaded.size());
      WhisperTranscriber engine("base.en", WhisperOptions{.threads = 1});
      EXPECT_EQ(engine.transcribe(scripted_audio(1.5)), "Hello world.");
    }

    // made once: a second run neither quantizes nor decodes again (a failure is tried again)
    if (c.result == Result::kFailed) continue;
    const int calls_before = calls;
    EXPECT_EQ(make_quantized_weights(snapshot, clip, quantized_weights_dir(), decoder).result, Result::kSkipped);
    EXPECT_EQ(calls, calls_before);
  }
}

}  // namespace
}  // namespace brelvo::transcription
