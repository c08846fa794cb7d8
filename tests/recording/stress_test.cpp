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
  // Every choice is drawn on the test's thread, so the seed alone fixes the mix of cycles.
  std::mt19937 random(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto chance = [&] { return unit(random); };
  struct Load {
    double seconds = 0;
    bool fails = false;
    bool until_stop = false;  // still loading when the stop comes, however late the test gets there
  };
  std::mutex load_mutex;
  Load next_load;  // the load of the next start
  int planned_failures = 0;
  int failures = 0;
  int stopped_while_starting = 0;
  {
    Rig::Options ro;
    ro.speed = 1.0;
    Rig* rig_of_load = nullptr;
    ro.transcriber = [&](const std::string& engine, const std::string& model) {
      Load load;
      {
        std::lock_guard lock(load_mutex);
        load = next_load;
      }
      if (load.until_stop) {
        EXPECT_TRUE(wait_for([&] { return rig_of_load->service->state() == RecorderState::stopping; }))
            << "no stop came for a load held until it";
      } else {
        // A load of random length: the cycle's random stop moment may fall inside it or after.
        std::this_thread::sleep_for(std::chrono::duration<double>(load.seconds));
      }
      testing::FakeDecoderOptions d;
      if (load.fails) d.load_error = "model missing";
      // Decodes take a moment, so that some stops find one running; its length decides nothing.
      d.final_delay_s = 0.02;
      return testing::fake_decoder_factory(stats, d)(engine, model);
    };
    Rig rig(ro);
    rig_of_load = &rig;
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
      const double pause = chance();
      Load load;
      load.seconds = 0.05 * chance();
      load.fails = chance() < 0.1;
      load.until_stop = pause < 0.1;
      if (load.fails) ++planned_failures;
      {
        std::lock_guard lock(load_mutex);
        next_load = load;
      }
      rig.service->start(o);
      if (pause < 0.2) {
        if (load.until_stop) {
          EXPECT_EQ(rig.state(), "starting") << cycle;
          ++stopped_while_starting;
        }
      } else {
        // The stop's random moment, against the load's random length and the audio's progress.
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
  EXPECT_GT(planned_failures, 0);
  EXPECT_EQ(failures, planned_failures) << "every failed load, and nothing else, ends its cycle in an error";
  EXPECT_EQ(stats->used_after_close, 0);
  EXPECT_EQ(stats->closed_while_decoding, 0);
  EXPECT_TRUE(wait_for([&] { return stats->closed == stats->built; }, 10))
      << stats->closed << " of " << stats->built << " decoders released";
  EXPECT_TRUE(wait_for([&] { return testing::thread_count() == threads_before; }, 10))
      << testing::thread_count() << " threads, " << threads_before << " before";
}

}  // namespace
}  // namespace brelvo::recording
