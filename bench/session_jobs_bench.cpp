// Session jobs: the worker's start-up (a job that fails at once in a fresh backend process),
// re-transcribing 10 minutes of two-track speech with the scripted base-size Whisper model on 2
// threads, and the job status poll's latency while a worker separates speakers flat out.
#include "audio_test_util.h"
#include "bench_timing.h"
#include "diarization/session_fixture.h"
#include "fakes/scripted_whisper_model.h"
#include "retranscribe/retranscribe.h"
#include "support/test_support.h"
#include "transcription/whisper_transcriber.h"
#include "worker/isolated_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace brelvo;
using bench::Clock;
using bench::ms_since;
using bench::percentile;

namespace {

void worker_startup() {
  testing::TempDir dir;
  std::vector<double> times;
  worker::RunOptions options;
  options.program = BRELVO_BACKEND;
  for (int i = 0; i < 10; ++i) {
    const auto t = Clock::now();
    try {
      worker::run_isolated("retranscribe_session",
                           json{{"folder", dir.path().string()},
                                {"session_id", "20250101-090000"},
                                {"engine", "whisper"},
                                {"model", "x"}},
                           {}, options);
    } catch (const worker::IsolatedJobError&) {
    }
    times.push_back(ms_since(t));
  }
  std::printf("worker start-up to a finished job: median %.1f ms, p95 %.1f ms (10 runs)\n", percentile(times, 0.5),
              percentile(times, 0.95));
}

void retranscribe_ten_minutes() {
  testing::TempDir dir;
  const std::string id = "20250314-100000";
  const std::string utterance =
      testing::pcm_of(testing::espeak_clip("the quarterly planning meeting starts now", 16000)) +
      testing::silence_pcm(2);
  std::string track;
  while (track.size() < 600u * 32000u) track += utterance;
  track.resize(600u * 32000u);
  testing::write_block(dir.path(), id, "you", track);
  testing::write_block(dir.path(), id, "others", testing::silence_pcm(1.3) + track.substr(0, track.size() - 41600));
  testing::ScriptedModelOptions model_options;
  model_options.dims = testing::WhisperDims::base();
  testing::write_scripted_whisper_model(dir / "base.bin", "<|0.00|> Planning starts now.<|1.00|>", model_options);
  transcription::WhisperOptions whisper;
  whisper.threads = 2;
  retranscribe::EngineFactory engines = [&](const std::string&, const std::string&) {
    return std::unique_ptr<transcription::Transcriber>(
        std::make_unique<transcription::WhisperTranscriber>(dir / "base.bin", "base", whisper));
  };
  const auto t = Clock::now();
  const json r = retranscribe::retranscribe_session(dir.path(), id, "whisper", "base", engines);
  std::printf("re-transcribing 10 min of two-track speech (scripted base model, 2 threads): %.1f s, %s lines\n",
              ms_since(t) / 1000.0, r["turns"].dump().c_str());
}

void poll_while_separating() {
  testing::TempDir models;
  fs::copy_file(fs::path(BRELVO_STANDIN_MODELS) / "segmentation.onnx", models / "segmentation.onnx");
  fs::copy_file(fs::path(BRELVO_STANDIN_MODELS) / "embedding.onnx", models / "embedding-titanet_en.onnx");
  testing::BackendProcess backend(
      {.env = {{"BRELVO_DIARIZATION_MODELS", models.path().string()}, {"BRELVO_SHERPA_ONNX_DIR", BRELVO_SHERPA_DIR}}});
  const std::string id = "20250314-100000";
  std::string pcm;
  while (pcm.size() < 1200u * 32000u)
    pcm += testing::tone_pcm(150, 0.3, 6) + testing::silence_pcm(1) + testing::tone_pcm(900, 0.5, 6) +
           testing::silence_pcm(1);
  testing::write_block(backend.data_dir(), id, "others", pcm);
  const auto started = backend.post("/sessions/" + id + "/diarize", json{{"retranscribe", false}});
  const std::string job = started.json_body().value("job_id", "");
  std::vector<double> latencies;
  const auto t0 = Clock::now();
  for (;;) {
    const auto t = Clock::now();
    const auto r = backend.get("/jobs/" + job);
    latencies.push_back(ms_since(t));
    if (r.json_body().value("status", "") != "running") break;
  }
  std::printf(
      "job status poll while a worker separates 20 min of audio: p50 %.2f ms, p95 %.2f ms, max %.2f ms "
      "(%zu polls over %.1f s)\n",
      percentile(latencies, 0.5), percentile(latencies, 0.95), percentile(latencies, 1.0), latencies.size(),
      ms_since(t0) / 1000.0);
  backend.stop();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "startup") worker_startup();
  if (only.empty() || only == "poll") poll_while_separating();
  if (only.empty() || only == "retranscribe") retranscribe_ten_minutes();
  return 0;
}
