/*
 * Drives microphone and system-audio capture against a scripted audio library instead of real
 * hardware, and checks the helpers around it. A test first fills the library's device snapshot,
 * PCM blocks and failure counts, then builds a frame stream that holds a pointer to it. Pulling
 * frames is what makes the stream query, open and start a device, so the call counters and
 * recorded requests are read after the pulls. The library is declared before the stream so that it
 * is still alive when the stream's destruction aborts and closes the device. The remaining tests
 * check rate rounding, monitor choice, downmixing, device listing and the sources for other
 * platforms.
 */
#include "audio/capture.h"

#include "audio/resampler.h"
#include "audio/system_audio.h"
#include "audio_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numbers>

namespace brelvo::audio {
namespace {

using testing::ScriptedAudioLibrary;

// With outputs left at 0 this describes an input-only device. An output-only device passes 0
// inputs and a positive output count.
AudioDeviceInfo device(int index, std::string name, int inputs, double rate, int outputs = 0) {
  AudioDeviceInfo d;
  d.index = index;
  d.name = std::move(name);
  d.max_input_channels = inputs;
  d.max_output_channels = outputs;
  d.default_sample_rate = rate;
  return d;
}

// Checks the count before each pull, so it never asks for more than max_frames frames. That
// matters with scripted input, where one pull too many would run past the last block. An empty
// result ends the loop early.
std::vector<std::string> collect(FrameStream& s, std::size_t max_frames) {
  std::vector<std::string> frames;
  while (frames.size() < max_frames) {
    auto f = s.next();
    if (!f) break;
    frames.push_back(*f);
  }
  return frames;
}

TEST(NativeRate, RoundingAndBlockSizes) {
  struct Case {
    double reported;
    int rate;
    int block;
  };
  // Halves round to the even neighbour: 44100.5 gives 44100, while 44101.5 gives 44102. Zero,
  // negative and NaN rates fall back to 16000. A block is 30 ms of samples, rounded and never
  // below one: 44100 * 0.03 = 1323, 50 * 0.03 = 1.5 becomes 2, and 8 * 0.03 = 0.24 is raised to 1.
  for (const Case& c : std::vector<Case>{{48000, 48000, 1440},
                                         {44100, 44100, 1323},
                                         {16000, 16000, 480},
                                         {44100.5, 44100, 1323},
                                         {44101.5, 44102, 1323},
                                         {0, 16000, 480},
                                         {-44100, 16000, 480},
                                         {std::nan(""), 16000, 480},
                                         {50, 50, 2},
                                         {8, 8, 1}}) {
    EXPECT_EQ(native_rate(c.reported), c.rate) << c.reported;
    EXPECT_EQ(native_block(native_rate(c.reported)), c.block) << c.reported;
  }
}

TEST(InputDeviceFrames, SixteenKilohertzBlocksComeOutAsWholeFramesUnchanged) {
  ScriptedAudioLibrary lib;
  lib.snapshot.devices = {device(0, "mic", 1, 16000)};
  lib.snapshot.default_input = 0;
  // Each block holds 480 samples of its own value, 1 to 5, so a lost, repeated or reordered block
  // would show in the comparison.
  for (int b = 0; b < 5; ++b) lib.blocks.push_back(samples_to_pcm(std::vector<std::int16_t>(480, b + 1)));
  auto stop = std::make_shared<StopSignal>();
  auto stream = input_device_frames(InputDevice::default_input(), stop, &lib);
  EXPECT_EQ(lib.open_calls, 0) << "nothing opens before the first pull";
  EXPECT_EQ(collect(*stream, 5), lib.blocks);
  ASSERT_EQ(lib.requests.size(), 1u);
  EXPECT_EQ(lib.requests[0].sample_rate, 16000);
  EXPECT_EQ(lib.requests[0].block_frames, 480);
  EXPECT_EQ(lib.requests[0].channels, 1);
  // The default input is requested without an index. The resampling test below names index 1 and
  // sees that index in its request.
  EXPECT_FALSE(lib.requests[0].device);
  stop->set();
  // The stop signal is honoured on the next pull, which returns empty instead of a frame and
  // closes the device while the stream object still exists.
  EXPECT_EQ(stream->next(), std::nullopt);
  EXPECT_EQ(lib.closes, 1) << "stopping releases the device at once";
}

TEST(InputDeviceFrames, FortyFourKilohertzIsResampledAndResliced) {
  ScriptedAudioLibrary lib;
  lib.snapshot.devices = {device(0, "speaker", 0, 48000, 2), device(1, "usb mic", 1, 44100)};
  lib.snapshot.default_input = 1;
  std::vector<std::int16_t> all;
  for (int b = 0; b < 40; ++b) {
    std::vector<std::int16_t> block(1323);
    for (int i = 0; i < 1323; ++i) {
      // The phase runs on from b * 1323 + i, so the 440 Hz tone is continuous over block borders
      // and any break in the output comes from the code under test.
      block[i] = static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * 440 * (b * 1323 + i) / 44100.0));
    }
    all.insert(all.end(), block.begin(), block.end());
    lib.blocks.push_back(samples_to_pcm(block));
  }
  PolyphaseResampler reference(44100, 16000);
  // The reference converts the whole signal in one call, while the stream converts it block by
  // block. Equal bytes therefore require the stream to carry its resampler state from one block to
  // the next.
  const std::string expected = samples_to_pcm(reference.process(all));
  auto stop = std::make_shared<StopSignal>();
  auto stream = input_device_frames(InputDevice{1, std::nullopt}, stop, &lib);
  // Asks only for the whole frames contained in the expected output. The remainder, shorter than a
  // frame, is left out here and by the rounded-down size check at the end.
  const auto frames = collect(*stream, expected.size() / FRAME_BYTES);
  EXPECT_EQ(lib.requests.at(0).block_frames, 1323);
  EXPECT_EQ(lib.requests.at(0).device, 1);
  std::string joined;
  for (const auto& f : frames) {
    EXPECT_EQ(f.size(), FRAME_BYTES);
    joined += f;
  }
  EXPECT_EQ(joined, expected.substr(0, joined.size()));
  EXPECT_EQ(joined.size(), expected.size() / FRAME_BYTES * FRAME_BYTES);
}

// For a microphone a failed device query is not fatal: the stream opens anyway at the fallback
// rate. The system-audio source treats the same failure as an error, because it cannot choose a
// monitor without the list.
TEST(InputDeviceFrames, FailedQueryOpensAtSixteenKilohertz) {
  ScriptedAudioLibrary lib;
  lib.fail_query = true;
  lib.blocks = {std::string(FRAME_BYTES, '\1')};
  auto stream = input_device_frames(InputDevice::default_input(), std::make_shared<StopSignal>(), &lib);
  EXPECT_EQ(stream->next(), lib.blocks[0]);
  EXPECT_EQ(lib.requests.at(0).sample_rate, 16000);
}

TEST(InputDeviceFrames, FourFailedOpensRaiseTheLastError) {
  ScriptedAudioLibrary lib;
  lib.snapshot.devices = {device(0, "mic", 1, 16000)};
  lib.failing_opens = 4;
  auto stream = input_device_frames(InputDevice::default_input(), std::make_shared<StopSignal>(), &lib);
  try {
    // All four attempts happen inside this single pull. The library numbers its failures, so the
    // text ending in 4 shows that the last error is raised and not the first.
    stream->next();
    ADD_FAILURE() << "no error";
  } catch (const AudioDeviceError& e) {
    EXPECT_STREQ(e.what(), "scripted open failure 4");
  }
  EXPECT_EQ(lib.open_calls, 4);
  EXPECT_EQ(stream->next(), std::nullopt) << "a failed stream stays ended";
}

TEST(InputDeviceFrames, ThreeFailedStartsThenAGoodOneProduceFrames) {
  ScriptedAudioLibrary lib;
  lib.snapshot.devices = {device(0, "mic", 1, 16000)};
  // Here opening succeeds and starting fails, so every failed attempt leaves an open handle that
  // must be released.
  lib.failing_starts = 3;
  lib.blocks = {std::string(FRAME_BYTES, '\2')};
  auto stream = input_device_frames(InputDevice::default_input(), std::make_shared<StopSignal>(), &lib);
  EXPECT_EQ(stream->next(), lib.blocks[0]);
  EXPECT_EQ(lib.start_calls, 4);
  // Each half-opened stream was aborted and closed before the next attempt.
  EXPECT_EQ(lib.aborts, 3);
  EXPECT_EQ(lib.closes, 3);
}

TEST(InputDeviceFrames, StopDuringTheBackOffEndsWithoutAnotherAttempt) {
  ScriptedAudioLibrary lib;
  lib.snapshot.devices = {device(0, "mic", 1, 16000)};
  // More failures than the stream would ever try, so only the stop signal can end the pull with an
  // empty result instead of an error.
  lib.failing_opens = 10;
  auto stop = std::make_shared<StopSignal>();
  auto stream = input_device_frames(InputDevice::default_input(), stop, &lib);
  // The pull runs on its own thread because it blocks during the back-off. The future is declared
  // after the stream and the library, so on an early return its destructor waits for the pull
  // before either is destroyed.
  auto pulled = std::async(std::launch::async, [&] { return stream->next(); });
  ASSERT_TRUE(testing::wait_until([&] { return lib.open_calls >= 1; }, std::chrono::seconds(10)));
  stop->set();
  ASSERT_EQ(pulled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pulled.get(), std::nullopt);
  EXPECT_EQ(lib.open_calls, 1);
}

TEST(InputDeviceFrames, DeviceLostMidStreamRaisesAfterTheDeliveredFrames) {
  ScriptedAudioLibrary lib;
  lib.snapshot.devices = {device(0, "mic", 1, 16000)};
  // The second block is only half a frame. It is not handed out as a short frame: the next pull
  // raises the library's error instead.
  lib.blocks = {std::string(FRAME_BYTES, '\3'), std::string(FRAME_BYTES / 2, '\4')};
  lib.error_after_blocks = "the audio input stream ended: No such entity";
  auto stream = input_device_frames(InputDevice::default_input(), std::make_shared<StopSignal>(), &lib);
  EXPECT_EQ(stream->next(), lib.blocks[0]);
  // The inner handler checks the message and rethrows, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          stream->next();
        } catch (const AudioDeviceError& e) {
          EXPECT_STREQ(e.what(), "the audio input stream ended: No such entity");
          throw;
        }
      },
      AudioDeviceError);
  EXPECT_EQ(lib.closes, 1);
}

TEST(InputDeviceFrames, DroppingTheStreamReleasesTheDevice) {
  ScriptedAudioLibrary lib;
  lib.snapshot.devices = {device(0, "mic", 1, 16000)};
  lib.blocks = {std::string(FRAME_BYTES, '\5')};
  {
    // The inner scope destroys the stream without a stop signal, so the release counted below
    // comes from its destructor.
    auto stream = input_device_frames(InputDevice::default_input(), std::make_shared<StopSignal>(), &lib);
    stream->next();
  }
  EXPECT_EQ(lib.aborts, 1);
  EXPECT_EQ(lib.closes, 1);
}

TEST(InputDeviceFrames, UnknownDeviceNameFailsAtOnce) {
  ScriptedAudioLibrary lib;
  lib.snapshot.devices = {device(0, "mic", 1, 16000)};
  auto stream = input_device_frames(InputDevice{std::nullopt, "nope"}, std::make_shared<StopSignal>(), &lib);
  // Creating the stream does not throw; the name is looked up on the first pull. A name that
  // matches nothing fails before any open attempt, so it goes through no retries.
  EXPECT_THROW(stream->next(), AudioDeviceError);
  EXPECT_EQ(lib.open_calls, 0);
}

TEST(MonitorChoice, Cases) {
  struct Case {
    std::string what;
    std::vector<AudioDeviceInfo> devices;
    std::optional<int> default_output;
    std::optional<int> chosen;
  };
  // A monitor needs input channels and a name that marks it as one, in any letter case. The one
  // whose name contains the default output's name wins: with output "alsa_output.analog-stereo",
  // index 2 is chosen although the hdmi monitor at index 1 comes first. Without such a match the
  // first monitor is taken, and without any monitor the result is empty.
  const std::vector<Case> cases = {
      {"the monitor naming the default output",
       {device(0, "Monitor of Built-in Audio", 2, 48000), device(1, "Monitor of USB Headset", 2, 48000),
        device(2, "Built-in Audio", 0, 48000, 2), device(3, "USB Headset", 0, 48000, 2)},
       3,
       1},
      {"no named default output: the first monitor",
       {device(0, "Monitor of Built-in Audio", 2, 48000), device(1, "Monitor of USB Headset", 2, 48000)},
       std::nullopt,
       0},
      {"pulse names ending in .monitor",
       {device(0, "alsa_input.usb-mic", 1, 48000), device(1, "alsa_output.hdmi.monitor", 2, 48000),
        device(2, "alsa_output.analog-stereo.monitor", 2, 48000), device(3, "alsa_output.analog-stereo", 0, 48000, 2)},
       3,
       2},
      {"no input channels: never a monitor",
       {device(0, "Studio Monitor Speakers", 0, 48000, 2), device(1, "MONITOR of Speakers", 2, 44100)},
       0,
       1},
      {"default output without its monitor: the first monitor",
       {device(0, "x.monitor", 2, 48000), device(1, "y.monitor", 2, 48000), device(2, "z", 0, 48000, 2)},
       2,
       0},
      {"no monitor at all", {device(0, "mic", 1, 48000), device(1, "speaker", 0, 48000, 2)}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    AudioSnapshot snap{c.devices, std::nullopt, c.default_output};
    EXPECT_EQ(choose_monitor(snap), c.chosen) << c.what;
  }
}

TEST(LinuxSystemAudio, UnavailableWithoutMonitorAndFailingWithoutDeviceList) {
  ScriptedAudioLibrary no_monitor;
  no_monitor.snapshot.devices = {device(0, "mic", 1, 48000)};
  LinuxSystemAudioSource a(&no_monitor);
  EXPECT_EQ(a.label(), "System audio (monitor)");
  EXPECT_EQ(a.device_id(), "system");
  EXPECT_FALSE(a.available());
  try {
    a.capture(std::make_shared<StopSignal>())->next();
    ADD_FAILURE() << "no error";
  } catch (const SystemAudioUnavailable& e) {
    // The message is compared byte for byte; the three escaped bytes are an em dash in UTF-8.
    EXPECT_EQ(std::string(e.what()),
              "no PulseAudio/PipeWire monitor source found \xE2\x80\x94 system-audio capture needs a running sound "
              "server that exposes a .monitor device; recording will continue mic-only");
  }

  ScriptedAudioLibrary broken;
  broken.fail_query = true;
  LinuxSystemAudioSource b(&broken);
  EXPECT_FALSE(b.available());
  // A list that cannot be had now is a capture failure, retried, and no missing capability.
  try {
    b.capture(std::make_shared<StopSignal>())->next();
    ADD_FAILURE() << "no error";
  } catch (const SystemAudioUnavailable& e) {
    ADD_FAILURE() << e.what();
  } catch (const AudioDeviceError& e) {
    EXPECT_STREQ(e.what(), "could not enumerate audio devices: scripted query failure");
  }
}

TEST(LinuxSystemAudio, CapturesTheChosenMonitor) {
  ScriptedAudioLibrary lib;
  lib.snapshot.devices = {device(0, "mic", 1, 16000), device(1, "out.monitor", 2, 16000),
                          device(2, "out", 0, 16000, 2)};
  lib.snapshot.default_output = 2;
  // One block of FRAME_BYTES comes out as one whole frame although the monitor lists two input
  // channels, so scripted blocks count as mono.
  lib.blocks = {std::string(FRAME_BYTES, '\6')};
  LinuxSystemAudioSource source(&lib);
  EXPECT_TRUE(source.available());
  EXPECT_EQ(source.capture(std::make_shared<StopSignal>())->next(), lib.blocks[0]);
  EXPECT_EQ(lib.requests.at(0).device, 1);
}

TEST(OtherPlatforms, ReportThemselvesUnavailable) {
  WindowsSystemAudioSource windows;
  EXPECT_EQ(windows.label(), "System audio (WASAPI loopback)");
  EXPECT_FALSE(windows.available());
  EXPECT_THROW(windows.capture(std::make_shared<StopSignal>())->next(), SystemAudioUnavailable);
  EXPECT_EQ(windows.preflight_mic().detail, "no microphone permission prompt on this platform");
  EXPECT_EQ(windows.preflight_system_audio().detail, "no system-audio permission prompt on this platform");
  EXPECT_EQ(windows.cleanup(), 0);

  MacOSSystemAudioSource mac;
  EXPECT_EQ(mac.label(), "System audio (built-in, no driver needed)");
  EXPECT_FALSE(mac.available());
  try {
    mac.capture(std::make_shared<StopSignal>())->next();
    ADD_FAILURE() << "no error";
  } catch (const SystemAudioPermissionError&) {
    ADD_FAILURE() << "a missing helper is an ordinary capture failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "native audio capture is only available on macOS");
  }
  const PreflightResult p = mac.preflight_system_audio();
  // Having nothing to ask permission for counts as granted. It does not mean capture works, since
  // available() is false for the same source.
  EXPECT_TRUE(p.granted);
  EXPECT_EQ(p.detail, "no native helper \xE2\x80\x94 nothing to preflight");
}

TEST(Downmix, TruncatedMeanOfTheChannels) {
  const std::vector<std::int16_t> six = {1,      2,      3,      4,      5,     6,     -1,    -2,    -3,     -4,
                                         -5,     -6,     32767,  32767,  32767, 32767, 32767, 32767, -32768, -32768,
                                         -32768, -32768, -32768, -32768, 7,     0,     0,     0,     0,      0};
  // Five frames of six channels. The sums 21 and -21 give 3.5 and -3.5, cut toward zero to 3 and
  // -3, where flooring would give -4. Six times 32767 is 196602, so the sum needs a type wider
  // than 16 bits. The last frame gives 7 / 6 = 1.
  EXPECT_EQ(downmix_to_mono(six, 6), (std::vector<std::int16_t>{3, -3, 32767, -32768, 1}));
  EXPECT_EQ(downmix_to_mono(std::vector<std::int16_t>{5, -7}, 1), (std::vector<std::int16_t>{5, -7}));
}

TEST(DeviceList, InputsOnlyWithTheDefaultFlag) {
  ScriptedAudioLibrary empty;
  EXPECT_TRUE(list_input_devices(false, &empty).empty());

  ScriptedAudioLibrary lib;
  lib.snapshot.devices = {device(0, "mic", 1, 48000), device(1, "out.monitor", 2, 48000),
                          device(2, "out", 0, 48000, 2)};
  lib.snapshot.devices[1].description = "Monitor of Speakers";
  auto list = list_input_devices(false, &lib);
  ASSERT_EQ(list.size(), 2u);
  // The description replaces the raw device name when one is set. The output-only device at index
  // 2 is left out of the list.
  EXPECT_EQ(list[1].name, "Monitor of Speakers");
  EXPECT_EQ(list[1].channels, 2);
  EXPECT_FALSE(list[0].is_default || list[1].is_default) << "no default input named";
  lib.snapshot.default_input = 0;
  list = list_input_devices(true, &lib);
  EXPECT_TRUE(list[0].is_default);
  // Only the call that passed true reinitialized the library; the earlier call with false on the
  // same library added nothing to the count.
  EXPECT_EQ(lib.reinitialize_calls, 1);
}

}  // namespace
}  // namespace brelvo::audio
