// Capture through the product's sources from a real (private) PulseAudio server.
#include "audio/capture.h"
#include "audio/segmenter.h"
#include "audio/system_audio.h"
#include "audio_test_util.h"
#include "support/require.h"
#include "support/test_audio_server.h"

#include <gtest/gtest.h>

#include <pulse/error.h>
#include <pulse/simple.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace brelvo::audio {
namespace {

using Clock = std::chrono::steady_clock;
using testing::TestAudioServer;

double seconds_since(Clock::time_point origin, Clock::time_point t) {
  return std::chrono::duration<double>(t - origin).count();
}

// Plays 48 kHz mono tracks into sinks, all starting at the same moment. The server holds each
// whole track before it starts playing it, so a test process slowed down by a loaded machine
// cannot leave gaps in the audio.
void play_together(const std::vector<std::pair<std::string, const std::vector<std::int16_t>*>>& tracks) {
  std::latch ready(static_cast<std::ptrdiff_t>(tracks.size()));
  std::vector<std::thread> threads;
  std::vector<std::string> errors(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    threads.emplace_back([&, i] {
      pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
      const auto bytes = static_cast<std::uint32_t>(tracks[i].second->size() * 2);
      pa_buffer_attr whole{.maxlength = bytes,
                           .tlength = bytes,
                           .prebuf = bytes,
                           .minreq = static_cast<std::uint32_t>(-1),
                           .fragsize = static_cast<std::uint32_t>(-1)};
      int err = 0;
      pa_simple* s = pa_simple_new(nullptr, "brelvo-test", PA_STREAM_PLAYBACK, tracks[i].first.c_str(), "speech", &spec,
                                   nullptr, &whole, &err);
      ready.arrive_and_wait();
      if (!s) {
        errors[i] = pa_strerror(err);
        return;
      }
      const auto& pcm = *tracks[i].second;
      if (pa_simple_write(s, pcm.data(), pcm.size() * 2, &err) < 0 || pa_simple_drain(s, &err) < 0) {
        errors[i] = pa_strerror(err);
      }
      pa_simple_free(s);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) ASSERT_EQ(e, "");
}

class LiveAudio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!TestAudioServer::tools_available()) return;
    server_ = new TestAudioServer();
    server_->use_in_this_process();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    ::unsetenv("PULSE_SERVER");
  }
  void SetUp() override { BRELVO_REQUIRE_COMPONENT(server_ != nullptr, TestAudioServer::missing_tools()); }

  static int device_index(const std::string& name) {
    for (const AudioDeviceInfo& d : platform_audio_library().query().devices) {
      if (d.name == name) return d.index;
    }
    return -1;
  }

  static TestAudioServer* server_;
};

TestAudioServer* LiveAudio::server_ = nullptr;

TEST_F(LiveAudio, DevicesAndTheSystemAudioMonitor) {
  const auto inputs = list_input_devices(true);
  const AudioSnapshot snap = platform_audio_library().query();
  std::vector<std::string> names;
  for (const auto& d : snap.devices) names.push_back(d.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "test_speaker.monitor"), names.end());
  int defaults = 0;
  for (const auto& entry : inputs) {
    if (entry.is_default) {
      ++defaults;
      EXPECT_EQ(snap.devices.at(entry.id).name, "test_mic");
    }
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_TRUE(system_audio_available());
  EXPECT_EQ(system_device_label(), "System audio (monitor)");
  const auto monitor = choose_monitor(snap);
  ASSERT_TRUE(monitor);
  EXPECT_EQ(snap.devices.at(*monitor).name, "test_speaker.monitor");
  EXPECT_EQ(snap.devices.at(*monitor).default_sample_rate, 48000);
}

struct CapturedTrack {
  std::vector<std::int16_t> audio;
  double origin = 1e18;  // seconds (test clock) of stream sample 0, from the earliest frame
  std::vector<std::pair<std::size_t, std::size_t>> silero;  // utterances as [start, end) samples
  std::vector<std::pair<std::size_t, std::size_t>> webrtc;
  std::string error;
  // What the test may read while the capture runs.
  std::atomic<std::size_t> samples{0};
  std::atomic<std::size_t> first_sound{SIZE_MAX};  // stream sample of the first non-zero one
};

void capture_track(FrameStream& stream, CapturedTrack& track, Clock::time_point t0) {
  try {
    auto silero = build_segmenter();
    VADSegmenter webrtc;
    std::size_t frames = 0;
    while (auto frame = stream.next()) {
      ++frames;
      track.origin = std::min(track.origin, seconds_since(t0, Clock::now()) - frames * 0.03);
      const auto samples = pcm_to_samples(*frame);
      track.audio.insert(track.audio.end(), samples.begin(), samples.end());
      const std::size_t fed = track.audio.size();
      if (track.first_sound == SIZE_MAX) {
        const auto nonzero = std::find_if(samples.begin(), samples.end(), [](std::int16_t x) { return x != 0; });
        if (nonzero != samples.end())
          track.first_sound = fed - samples.size() + static_cast<std::size_t>(nonzero - samples.begin());
      }
      track.samples = fed;
      if (auto u = silero->add_frame(*frame)) {
        const std::size_t end = fed / SILERO_WINDOW_SAMPLES * SILERO_WINDOW_SAMPLES;
        track.silero.emplace_back(end - u->size() / 2, end);
      }
      if (auto u = webrtc.add_frame(*frame)) track.webrtc.emplace_back(fed - u->size() / 2, fed);
    }
  } catch (const std::exception& e) {
    track.error = e.what();
  }
}

TEST_F(LiveAudio, SpeechOnBothTracksIsCutInStep) {
  BRELVO_REQUIRE_COMPONENT(testing::speech_tools_available(), testing::missing_speech_tools());
  // Known silences around each sentence; silence is digital zero, so the first non-zero sample of
  // a captured track marks where its file began playing.
  struct Layout {
    std::vector<std::int16_t> pcm;
    std::vector<std::pair<std::size_t, std::size_t>> speech;  // 48 kHz sample spans
    std::size_t first_nonzero = 0;
  };
  auto layout = [](double lead, const std::string& a, double gap, const std::string& b) {
    Layout l;
    testing::append_silence(l.pcm, static_cast<std::size_t>(lead * 48000));
    for (const std::string* text : {&a, &b}) {
      const std::size_t at = l.pcm.size();
      const auto clip = testing::espeak_clip(*text, 48000);
      testing::append(l.pcm, clip);
      const auto span = testing::active_span(clip, 300);
      l.speech.emplace_back(at + span->first, at + span->second);
      testing::append_silence(l.pcm, static_cast<std::size_t>((text == &a ? gap : 1.5) * 48000));
    }
    l.first_nonzero = testing::active_span(l.pcm, 0)->first;
    return l;
  };
  // Sentences with clear onsets: the detectors' own reaction differs little with where the
  // speech falls on their analysis grid (at most about 65 ms for Silero, 125 ms for WebRTC,
  // whose hangover lengthens every utterance's end).
  const Layout others = layout(1.0, "Our sales numbers look much better than expected", 3.0,
                               "Please send the report to everyone by Friday");
  const Layout you =
      layout(2.5, "Can you share the latest figures with me", 2.0, "Let us meet again next Tuesday morning");

  const auto t0 = Clock::now();
  auto stop = std::make_shared<StopSignal>();
  CapturedTrack system_track, mic_track;
  auto system_stream = auto_source(SYSTEM_DEVICE_ID, stop);
  auto mic_stream = auto_source(RAW_MIC, stop);
  std::thread system_thread(capture_track, std::ref(*system_stream), std::ref(system_track), t0);
  std::thread mic_thread(capture_track, std::ref(*mic_stream), std::ref(mic_track), t0);
  // Both streams have been capturing for half a second before the playback.
  const bool capturing = testing::wait_until([&] { return system_track.samples >= 8000 && mic_track.samples >= 8000; },
                                             std::chrono::seconds(20));
  if (capturing) play_together({{"test_speaker", &others.pcm}, {"test_mic_feed", &you.pcm}});
  // The capture trails the playback: stop once each track holds its whole file, closing silence
  // included, counted from where the file's first sound landed.
  const auto holds_whole = [](const CapturedTrack& track, const Layout& file) {
    const std::size_t first = track.first_sound;
    return first != SIZE_MAX && track.samples >= first + (file.pcm.size() - file.first_nonzero) / 3;
  };
  const bool whole =
      capturing && testing::wait_until([&] { return holds_whole(system_track, others) && holds_whole(mic_track, you); },
                                       std::chrono::seconds(30));
  stop->set();
  system_thread.join();
  mic_thread.join();
  ASSERT_TRUE(capturing) << system_track.samples.load() << " and " << mic_track.samples.load() << " samples before";
  ASSERT_TRUE(whole) << system_track.samples.load() << " and " << mic_track.samples.load() << " samples after";
  ASSERT_EQ(system_track.error, "");
  ASSERT_EQ(mic_track.error, "");

  // An utterance holds its lead-in (the ring minus the speech that opened it) and its closing
  // stretch of non-speech; take those off to compare with where the sentences are in the captured
  // audio. Each sentence is found there on its own (within the silence around it), so the
  // tolerance is only the detectors' reaction on their analysis grid, whatever the machine's load.
  struct Back {
    std::string name;
    std::size_t unit;
    int lead_units;
    int tail_units;
  };
  const Back silero{"silero", 512, 18 - 10, 17};
  const Back webrtc{"webrtc", 480, 20 - 11, 19};
  constexpr double tolerance_s = 0.150;

  std::vector<double> file_start_wall;
  for (auto [track, file] : {std::pair{&system_track, &others}, std::pair{&mic_track, &you}}) {
    const auto captured_first = testing::active_span(track->audio, 0);
    ASSERT_TRUE(captured_first) << "nothing captured";
    const double origin = captured_first->first - file->first_nonzero / 3.0;  // stream sample of file sample 0
    file_start_wall.push_back(track->origin + origin / 16000.0);
    for (const auto& [back, cuts] : {std::pair{&silero, &track->silero}, std::pair{&webrtc, &track->webrtc}}) {
      ASSERT_EQ(cuts->size(), file->speech.size()) << back->name;
      for (std::size_t k = 0; k < cuts->size(); ++k) {
        const double around = 0.75 * 16000;  // less than half of the silence between sentences
        const double expected_start = origin + file->speech[k].first / 3.0;
        const double expected_end = origin + file->speech[k].second / 3.0;
        const auto captured =
            testing::active_span(track->audio, 300, static_cast<std::size_t>(std::max(0.0, expected_start - around)),
                                 static_cast<std::size_t>(expected_end + around));
        ASSERT_TRUE(captured) << back->name << " utterance " << k << " is not in the captured audio";
        const double spoken_start = static_cast<double>(captured->first) / 16000.0;
        const double spoken_end = static_cast<double>(captured->second) / 16000.0;
        const double cut_start = static_cast<double>((*cuts)[k].first + back->lead_units * back->unit) / 16000.0;
        const double cut_end = static_cast<double>((*cuts)[k].second - back->tail_units * back->unit) / 16000.0;
        EXPECT_NEAR(cut_start, spoken_start, tolerance_s) << back->name << " utterance " << k << " start";
        EXPECT_NEAR(cut_end, spoken_end, tolerance_s) << back->name << " utterance " << k << " end";
      }
    }
  }
  // Both files started playing together; the two captured tracks place that moment alike.
  EXPECT_NEAR(file_start_wall[0], file_start_wall[1], tolerance_s);
}

// Pulls until the stream ends or fails, on a helper thread so a hang shows as a failure; `fault`
// gets what the failure said happened.
std::string pull_until_failure(FrameStream& stream, const std::function<void()>& after_first_frames,
                               AudioFault* fault = nullptr) {
  auto result = std::async(std::launch::async, [&]() -> std::string {
    try {
      for (int i = 0; i < 5; ++i) {
        if (!stream.next()) return "ended before any failure";
      }
      after_first_frames();
      while (stream.next()) {
      }
      return "ended without an error";
    } catch (const AudioDeviceError& e) {
      if (fault) *fault = e.fault();
      return std::string("AudioDeviceError: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("other error: ") + e.what();
    }
  });
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "hung";
  return result.get();
}

TEST_F(LiveAudio, DeviceVanishingMidStreamRaises) {
  const int module = server_->load_module("module-null-sink", "sink_name=vanishing rate=44100 channels=2");
  const int index = device_index("vanishing.monitor");
  ASSERT_GE(index, 0);
  auto stop = std::make_shared<StopSignal>();
  auto stream = input_device_frames(InputDevice{index, std::nullopt}, stop);
  AudioFault fault = AudioFault::other;
  const std::string outcome = pull_until_failure(
      *stream, [&] { server_->unload_module(module); }, &fault);
  stop->set();
  EXPECT_EQ(outcome.rfind("AudioDeviceError: ", 0), 0u) << outcome;
  EXPECT_EQ(fault, AudioFault::device_removed) << outcome;
}

TEST_F(LiveAudio, RefusedOpensRaiseAfterTheRetries) {
  auto stop = std::make_shared<StopSignal>();
  auto missing = input_device_frames(InputDevice{999, std::nullopt}, stop);
  try {
    missing->next();
    ADD_FAILURE() << "no error";
  } catch (const AudioDeviceError& e) {
    EXPECT_STREQ(e.what(), "no audio device with index 999");
    EXPECT_EQ(e.fault(), AudioFault::device_removed);
  }
  // A sink is no input.
  auto sink = input_device_frames(InputDevice{device_index("test_speaker"), std::nullopt}, stop);
  EXPECT_THROW(sink->next(), AudioDeviceError);
}

TEST_F(LiveAudio, StopEndsTheStreamAndReleasesTheDevice) {
  // The remap source records from its master itself; count the recording streams beside it.
  auto recording_streams = [&] {
    std::string out;
    server_->pactl({"list", "short", "source-outputs"}, &out);
    return std::count(out.begin(), out.end(), '\n');
  };
  const auto before = recording_streams();
  auto stop = std::make_shared<StopSignal>();
  auto stream = auto_source(std::monostate{}, stop);
  ASSERT_TRUE(stream->next());
  EXPECT_EQ(recording_streams(), before + 1);
  stop->set();
  while (stream->next()) {
  }
  EXPECT_TRUE(testing::wait_until([&] { return recording_streams() == before; }, std::chrono::seconds(10)));
}

TEST(LiveAudioServerLoss, ServerGoneMidStreamOrMissingRaises) {
  BRELVO_REQUIRE_COMPONENT(TestAudioServer::tools_available(), TestAudioServer::missing_tools());
  TestAudioServer server;
  server.use_in_this_process();
  auto stop = std::make_shared<StopSignal>();
  auto stream = input_device_frames(InputDevice::default_input(), stop);
  AudioFault fault = AudioFault::other;
  const std::string outcome = pull_until_failure(
      *stream, [&] { server.stop(); }, &fault);
  EXPECT_EQ(outcome.rfind("AudioDeviceError: ", 0), 0u) << outcome;
  EXPECT_EQ(fault, AudioFault::server_lost) << outcome;

  // No server at all: opening fails after its retries, system audio is not offered.
  auto again = input_device_frames(InputDevice::default_input(), stop = std::make_shared<StopSignal>());
  try {
    again->next();
    ADD_FAILURE() << "no error";
  } catch (const AudioDeviceError& e) {
    EXPECT_EQ(e.fault(), AudioFault::server_lost) << e.what();
  }
  EXPECT_FALSE(system_audio_available());
  // A server that is down is an outage of the call audio, not a capability the machine lacks.
  try {
    auto_source(SYSTEM_DEVICE_ID, stop)->next();
    ADD_FAILURE() << "no error";
  } catch (const SystemAudioUnavailable& e) {
    ADD_FAILURE() << e.what();
  } catch (const AudioDeviceError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("could not enumerate audio devices: ", 0), 0u) << e.what();
    EXPECT_EQ(e.fault(), AudioFault::server_lost) << e.what();
  }
  EXPECT_THROW(list_input_devices(), AudioDeviceError);
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace brelvo::audio
