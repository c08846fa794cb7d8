// Fifty start/stop cycles with random short delays, stops during the model load, failed loads
// and source changes: nothing crashes, no decoder is used after its release, no thread is left.
#include "recording_test_util.h"

#include <random>

namespace brelvo::recording {
namespace {

using testing::Rig;
using testing::wait_for;

TEST(Stress, FiftyStartStopCyclesLeaveNoThreadBehind) {
  const int threads_before = testing::thread_count();
  auto stats = std::make_shared<testing::DecoderStats>();
  std::mt19937 random(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::mutex random_mutex;
  auto chance = [&] {
    std::lock_guard lock(random_mutex);
    return unit(random);
  };
  int failures = 0;
  int stopped_while_starting = 0;
  {
    Rig::Options ro;
    ro.speed = 1.0;
    ro.transcriber = [&](const std::string& engine, const std::string& model) {
      std::this_thread::sleep_for(std::chrono::duration<double>(0.05 * chance()));
      testing::FakeDecoderOptions d;
      if (chance() < 0.1) d.load_error = "model missing";
      d.final_delay_s = 0.02;
      return testing::fake_decoder_factory(stats, d)(engine, model);
    };
    Rig rig(ro);
    std::vector<testing::Tone> tones;
    for (int i = 0; i < 400; ++i) tones.push_back({0.2 + 1.0 * i, 0.9 + 1.0 * i, 1 + i % 90});
    rig.audio.device("mic").set_script(tones);
    rig.audio.device("system").set_script(tones);

    for (int cycle = 0; cycle < 50; ++cycle) {
      RecordingOptions o = Rig::options();
      if (chance() < 0.5) o.system_device = std::string("system");
      o.save_recordings = chance() < 0.5;
      o.save_transcripts = chance() < 0.7;
      o.triggers_enabled = chance() < 0.5;
      o.trigger_rules = json::parse(R"([{"label": "Action Item", "phrases": ["alfa"]}])");
      o.question_alerts = chance() < 0.5;
      rig.service->start(o);
      const double pause = chance();
      if (pause < 0.2) {
        if (rig.state() == "starting") ++stopped_while_starting;
      } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(0.4 * pause));
        if (chance() < 0.2) {
          try {
            rig.service->set_system_device(chance() < 0.5 ? audio::DeviceId{} : audio::DeviceId(std::string("system")),
                                           1.0);
          } catch (const RecorderError&) {
            // Not recording yet, or failed: both are fine here.
          }
        }
        if (chance() < 0.2) {
          try {
            rig.service->set_mic_muted(chance() < 0.5);
          } catch (const RecorderError&) {
          }
        }
      }
      const StopSummary s = rig.service->stop(30);
      if (s.error) ++failures;
      // A load that fails while the stop waits leaves "error"; the next stop clears it.
      if (rig.state() == "error") rig.service->stop();
      EXPECT_EQ(rig.state(), "idle") << cycle;
    }
  }
  EXPECT_GT(stopped_while_starting, 0);
  EXPECT_GT(failures, 0);
  EXPECT_EQ(stats->used_after_close, 0);
  EXPECT_EQ(stats->closed_while_decoding, 0);
  EXPECT_TRUE(wait_for([&] { return stats->closed == stats->built; }, 10))
      << stats->closed << " of " << stats->built << " decoders released";
  EXPECT_TRUE(wait_for([&] { return testing::thread_count() == threads_before; }, 10))
      << testing::thread_count() << " threads, " << threads_before << " before";
}

}  // namespace
}  // namespace brelvo::recording
