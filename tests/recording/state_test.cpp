// The recorder's state as a type and the session it holds, through a recording of the private
// PulseAudio server decoded by whisper.cpp with a scripted model. The test holds the model's
// loading and the first final decode, so that "starting" and "stopping" last until it has looked.
#include "audio_test_util.h"
#include "fakes/scripted_whisper_model.h"
#include "recording_test_util.h"
#include "sessions/session_files.h"
#include "support/require.h"
#include "support/scoped_env.h"
#include "support/sink_playback.h"
#include "support/test_audio_server.h"
#include "transcription/whisper_transcriber.h"

#include <future>

namespace brelvo::recording {
namespace {

using testing::TempDir;
using testing::TestAudioServer;
using testing::wait_for;

// A hand-off the test opens; it opens itself when it goes out of scope, so that no recorder
// thread is left waiting on a failed test.
class Gate {
 public:
  void open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  void wait() const { future_.wait(); }
  ~Gate() { open(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag once_;
};

// The real decoder, whose final decodes wait for `go`; the first one opens `began`.
class HeldFinals : public transcription::Transcriber {
 public:
  HeldFinals(std::unique_ptr<transcription::Transcriber> inner, Gate& began, const Gate& go)
      : inner_(std::move(inner)), began_(began), go_(go) {}
  std::string transcribe(std::span<const float> audio) override { return inner_->transcribe(audio); }
  std::string transcribe_fast(std::span<const float> audio) override { return inner_->transcribe_fast(audio); }
  std::string transcribe_cancellable(std::span<const float> audio, bool fast,
                                     const std::atomic<bool>& cancel) override {
    if (!fast) {
      began_.open();
      go_.wait();
    }
    return inner_->transcribe_cancellable(audio, fast, cancel);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<transcription::Transcriber> inner_;
  Gate& began_;
  const Gate& go_;
};

TEST(RecorderState, FollowsStartAndStopWithTheLiveSession) {
  BRELVO_REQUIRE_COMPONENT(TestAudioServer::tools_available(), TestAudioServer::missing_tools());
  BRELVO_REQUIRE_COMPONENT(testing::speech_tools_available(), testing::missing_speech_tools());
  TestAudioServer server;
  testing::ScopedEnv pulse("PULSE_SERVER", server.server_address());
  TempDir dir;
  const fs::path model = dir / "scripted.bin";
  testing::write_scripted_whisper_model(model, "<|0.00|> The budget is due on Thursday.<|20.00|>");
  std::vector<std::int16_t> speech =
      testing::espeak_clip("Good morning everyone, the budget numbers are due on Thursday.", 48000);
  testing::append_silence(speech, 48000 / 2);

  Gate loaded;
  Gate final_began;
  Gate final_go;
  RecorderSetup setup;
  setup.output_dir = dir / "out";
  setup.transcriber_factory = [&](const std::string&,
                                  const std::string&) -> std::unique_ptr<transcription::Transcriber> {
    loaded.wait();
    return std::make_unique<HeldFinals>(std::make_unique<transcription::WhisperTranscriber>(
                                            model, "scripted", transcription::WhisperOptions{.threads = 1}),
                                        final_began, final_go);
  };
  RecordingService service(setup);
  EXPECT_EQ(service.state(), RecorderState::idle);
  EXPECT_EQ(service.live_session_id(), std::nullopt);

  RecordingOptions options;
  options.model = "scripted";
  service.start(options);
  // The model is still loading.
  EXPECT_EQ(service.state(), RecorderState::starting);
  EXPECT_EQ(service.status()["state"], "starting");
  const std::optional<std::string> id = service.live_session_id();
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_session_id(*id)) << *id;
  EXPECT_EQ(service.status()["session_id"], *id);

  loaded.open();
  ASSERT_TRUE(wait_for([&] { return service.state() == RecorderState::recording; }, 60)) << service.status().dump();
  EXPECT_EQ(service.status()["state"], "recording");
  EXPECT_EQ(service.live_session_id(), id);

  // A final decode is held while the recorder stops.
  ASSERT_EQ(testing::play_into_sink("test_mic_feed", speech), "");
  final_began.wait();
  std::future<StopSummary> stopped = std::async(std::launch::async, [&] { return service.stop(); });
  ASSERT_TRUE(wait_for([&] { return service.state() == RecorderState::stopping; }, 60)) << service.status().dump();
  EXPECT_EQ(service.status()["state"], "stopping");
  EXPECT_EQ(service.live_session_id(), id);

  final_go.open();
  const StopSummary summary = stopped.get();
  EXPECT_EQ(summary.session_id, *id);
  EXPECT_EQ(service.state(), RecorderState::idle);
  EXPECT_EQ(service.status()["state"], "idle");
  EXPECT_EQ(service.live_session_id(), std::nullopt);
}

TEST(RecorderState, AFailedStartHoldsNoSession) {
  TempDir dir;
  RecorderSetup setup;
  setup.output_dir = dir / "out";
  setup.transcriber_factory = [&](const std::string&,
                                  const std::string&) -> std::unique_ptr<transcription::Transcriber> {
    return std::make_unique<transcription::WhisperTranscriber>(dir / "missing.bin", "missing",
                                                               transcription::WhisperOptions{.threads = 1});
  };
  RecordingService service(setup);
  RecordingOptions options;
  options.model = "missing";
  service.start(options);
  ASSERT_TRUE(wait_for([&] { return service.state() == RecorderState::error; }, 60)) << service.status().dump();
  EXPECT_EQ(service.status()["state"], "error");
  EXPECT_EQ(service.live_session_id(), std::nullopt);

  service.stop();
  EXPECT_EQ(service.state(), RecorderState::idle);
  EXPECT_EQ(service.live_session_id(), std::nullopt);
}

}  // namespace
}  // namespace brelvo::recording
