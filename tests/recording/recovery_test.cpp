// Lost sources and source changes during a recording, with fake devices that fail on a plan.
#include "recording_test_util.h"

#include <gmock/gmock.h>

namespace brelvo::recording {
namespace {

using testing::Acquisition;
using testing::error_of;
using ::testing::HasSubstr;
using testing::Rig;
using testing::text_for;
using testing::wait_for;

// The escapes are the UTF-8 bytes of a dash and an ellipsis. The tests compare the whole warning
// with this text, so a reason added in brackets after it makes a different warning.
const std::string RECONNECTING = "Call audio capture interrupted \xE2\x80\x94 reconnecting\xE2\x80\xA6";

// Starts from the rig's own options, so the model stays "fake", and adds a system device. The name
// picks the fake device that plays it, so the default is scripted through
// `rig.audio.device("system")`.
RecordingOptions with_system(const char* device = "system") {
  RecordingOptions o = Rig::options();
  o.system_device = std::string(device);
  return o;
}

// Finds a line by the text the fake decoder gives for `code`, so a test need not rely on the order
// of the lines. Gives a copy of the first match, or nothing when no line has that text.
std::optional<json> line_with(const std::vector<json>& lines, int code) {
  for (const json& l : lines) {
    if (l["text"] == text_for(code)) return l;
  }
  return std::nullopt;
}

TEST(SourceRecovery, ALostMicrophoneIsReacquiredWhileTheSystemAudioFlows) {
  Rig rig;
  testing::FakeDevice& mic = rig.audio.device("mic");
  // Lost after 40 frames, and unplugged from then on until the test plugs it back in (the next
  // attempts fail).
  mic.plan = {{Acquisition::fail_after_frames, 40, "device lost"}};
  // The plan covers one opening only. This keeps the unscripted ones after it failing, since the
  // scaled clock, starting at 0, gets nowhere near 1e9 during the test.
  mic.down_until = 1e9;
  // The clip starts 5 scaled seconds after the system device first opens, about 1.25 real seconds
  // at the rig's speed of 4. The microphone stays down until the test has seen this line arrive.
  rig.audio.device("system").set_clip({{5.0, 6.5, 30}});
  rig.service->start(with_system());
  // A third opening has begun, so a failure during the outage has been handled.
  ASSERT_TRUE(wait_for([&] { return mic.opens >= 3; }));
  json st = rig.status();
  EXPECT_EQ(st["state"], "recording");
  EXPECT_EQ(st["mic_error"]["kind"], "mic_unavailable");
  EXPECT_EQ(st["mic_error"]["detail"], "device lost") << "the first failure of the outage is kept";
  EXPECT_EQ(st["warning"], st["mic_error"]["message"]);
  ASSERT_TRUE(rig.wait_finals(1));
  EXPECT_FALSE(rig.status()["mic_error"].is_null()) << "Others lines arrive while the microphone is out";
  // The clock is already past -1, so the next attempt to open the microphone succeeds without any
  // request to the recorder.
  mic.down_until = -1;
  ASSERT_TRUE(wait_for([&] { return rig.status()["mic_error"].is_null(); }));
  // Played only after the error has cleared, so that the tone is counted from frames of a stream
  // that works: one second of silence, then 1.5 seconds of speech.
  mic.play({{1.0, 2.5, 31}});
  ASSERT_TRUE(rig.wait_finals(2));
  const StopSummary s = rig.service->stop();
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[0].speaker, "Others");
  EXPECT_EQ(s.lines[1].speaker, "You");
  EXPECT_EQ(s.lines[1].text, text_for(31));
  EXPECT_GE(mic.opens, 3);
  // An outage that was recovered from leaves no error in the summary of the recording.
  EXPECT_FALSE(s.error);
}

TEST(SourceRecovery, ALostMicrophoneSaysWhatHappened) {
  struct Case {
    audio::AudioFault fault;
    const char* message;
  };
  // The three messages share their opening words and differ only in the bracketed reason, which
  // follows from the fault the device reports.
  for (const Case& c : {
           Case{audio::AudioFault::other,
                "Microphone unavailable \xE2\x80\x94 reconnecting\xE2\x80\xA6 (another app may be using it)"},
           Case{audio::AudioFault::server_lost,
                "Microphone unavailable \xE2\x80\x94 reconnecting\xE2\x80\xA6 (the sound server restarted)"},
           Case{audio::AudioFault::device_removed,
                "Microphone unavailable \xE2\x80\x94 reconnecting\xE2\x80\xA6 (the input device was removed)"},
       }) {
    // A new rig for each case, because the first failure of an outage is the one kept and must not
    // carry over to the next fault.
    Rig rig;
    testing::FakeDevice& mic = rig.audio.device("mic");
    // Lost after 10 frames; the next openings fail another way, and only the first failure counts.
    mic.plan = {{Acquisition::fail_after_frames, 10, "lost", nullptr, c.fault}};
    mic.down_until = 1e9;
    rig.service->start(Rig::options());
    // The first opening is the one that gets lost, so a second opening shows that the recorder has
    // already dealt with that loss.
    ASSERT_TRUE(wait_for([&] { return mic.opens >= 2; })) << c.message;
    const json st = rig.status();
    // Compares the whole object, so an extra key would fail too. The device's own text goes in
    // `detail`, while `message` holds the wording for the user.
    EXPECT_EQ(st["mic_error"], json({{"kind", "mic_unavailable"}, {"message", c.message}, {"detail", "lost"}}));
    EXPECT_EQ(st["warning"], c.message);
    rig.service->stop();
  }
}

TEST(SourceRecovery, ALostSoundServerIsWaitedForWithoutSpendingTheCallAudio) {
  Rig rig;
  testing::FakeDevice& system = rig.audio.device("system");
  // The server goes away for four openings in a row (more than the three relaunches a failing
  // capture gets) and is back before its outputs are.
  const auto fault = audio::AudioFault::server_lost;
  // Opening 1 gives 15 frames and is lost, 2 and 3 are refused, 4 finds no source, and 5 is
  // healthy because the plan is used up. A missing source on a first opening drops the call audio
  // at once; here, after a lost server, it has to be waited out.
  system.plan = {
      {Acquisition::fail_after_frames, 15, "lost the connection to the sound server", nullptr, fault},
      {Acquisition::fail_at_open, 0, "could not enumerate audio devices: Connection refused", nullptr, fault},
      {Acquisition::fail_at_open, 0, "could not enumerate audio devices: Connection refused", nullptr, fault},
      {Acquisition::source_unavailable, 0, "no PulseAudio/PipeWire monitor source found"},
  };
  rig.service->start(with_system());
  const std::string server_lost = RECONNECTING + " (the sound server restarted)";
  ASSERT_TRUE(wait_for([&] { return rig.status()["warning"] == server_lost; })) << rig.status().dump();
  // The fifth opening has delivered a frame.
  ASSERT_TRUE(wait_for([&] { return system.opens >= 5 && rig.status()["warning"] != server_lost; }, 60))
      << rig.status().dump();
  json st = rig.status();
  EXPECT_TRUE(st["system_audio_error"].is_null()) << st.dump();
  EXPECT_EQ(st["system_device"], "system");

  // The call audio is heard again without a request.
  system.play({{1.0, 2.5, 50}});
  ASSERT_TRUE(rig.wait_finals(1));
  EXPECT_EQ(rig.finals()[0]["speaker"], "Others");
  // Still five after the line was heard, so the recovered stream was not opened again.
  EXPECT_EQ(system.opens, 5);
  rig.service->stop();
}

TEST(SourceRecovery, TheFourthSystemFailureWithinAnHourDropsIt) {
  Rig rig;
  testing::FakeDevice& system = rig.audio.device("system");
  // The relaunches wait until the test has seen the reconnecting text.
  const auto relaunch = std::make_shared<audio::StopSignal>();
  for (int i = 0; i < 4; ++i) {
    // The first opening gets no signal and fails after its 15 frames straight away. The other
    // three wait for `relaunch`, so no frame of theirs can clear the warning before the test has
    // read it.
    system.plan.push_back({Acquisition::fail_after_frames, 15, "helper crashed", i ? relaunch : nullptr});
  }
  rig.service->start(with_system());
  ASSERT_TRUE(wait_for([&] { return rig.status()["warning"] == RECONNECTING; }));
  relaunch->set();
  ASSERT_TRUE(wait_for([&] { return !rig.status()["system_audio_error"].is_null(); }));
  json st = rig.status();
  EXPECT_EQ(st["state"], "recording");
  EXPECT_EQ(st["system_audio_error"]["kind"], "system_audio_lost");
  EXPECT_THAT(st["system_audio_error"]["message"].get<std::string>(),
              HasSubstr("call audio helper keeps failing (4 times)"));
  EXPECT_THAT(st["system_audio_error"]["message"].get<std::string>(), HasSubstr("(helper crashed)"));
  EXPECT_TRUE(st["warning"].is_null()) << "the reconnecting text is cleared by the drop";
  // One opening and three relaunches: the fourth failure ends the attempts instead of leading to a
  // fifth opening.
  EXPECT_EQ(system.opens, 4);
  // Polled rather than checked once, so the test does not depend on the device being cleared in
  // the same moment as the error appears.
  ASSERT_TRUE(wait_for([&] { return rig.status()["system_device"].is_null(); }));

  // The microphone goes on alone, still called "You".
  rig.audio.device("mic").play({{1.0, 2.5, 32}});
  ASSERT_TRUE(rig.wait_finals(1));
  EXPECT_EQ(rig.finals()[0]["speaker"], "You");

  // Setting a system device again clears the error and records two sources.
  system.play({{1.0, 2.5, 33}});
  st = rig.service->set_system_device(std::string("system"));
  EXPECT_TRUE(st["system_audio_error"].is_null());
  EXPECT_EQ(st["system_device"], "system");
  ASSERT_TRUE(rig.wait_finals(2));
  const StopSummary s = rig.service->stop();
  ASSERT_TRUE(line_with(to_json(s.lines), 33));
  EXPECT_EQ((*line_with(to_json(s.lines), 33))["speaker"], "Others");
}

// The counterpart of the four failures that drop the source: here five occur, but no two of them
// fall within the same hour.
TEST(SourceRecovery, FailuresMoreThanAnHourApartAreRelaunchedForEver) {
  Rig rig;
  testing::FakeDevice& system = rig.audio.device("system");
  // Each opening goes on, to fail after 10 frames, once the clock has moved on an hour.
  std::vector<std::shared_ptr<audio::StopSignal>> after_jump;
  for (int i = 0; i < 5; ++i) {
    after_jump.push_back(std::make_shared<audio::StopSignal>());
    system.plan.push_back({Acquisition::fail_after_frames, 10, "helper crashed", after_jump.back()});
  }
  rig.service->start(with_system());
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(wait_for([&] { return system.opens >= i; })) << i;
    // The jump has to come before the signal. Opening i is still waiting, so its failure is
    // stamped after the jump, at least 3601 seconds later than failure i - 1. Releasing it first
    // could put two failures in one hour.
    rig.clock.jump(3601);
    after_jump[i - 1]->set();
  }
  // The five failing openings give 5 x 10 = 50 frames, so more than 60 means that the sixth,
  // healthy one has delivered over ten of its own.
  ASSERT_TRUE(wait_for([&] { return system.opens >= 6 && system.frames_delivered > 60; }));
  const json st = rig.status();
  EXPECT_TRUE(st["system_audio_error"].is_null());
  EXPECT_EQ(st["system_device"], "system");
  EXPECT_NE(st["warning"], RECONNECTING) << "the first frame after a relaunch clears the reconnecting text";
  rig.service->stop();
}

TEST(SourceRecovery, AnUnavailableSourceDropsAsLostNotAsAPermission) {
  struct Case {
    Acquisition::Kind kind;
    const char* expected_kind;
  };
  for (const Case& c : {Case{Acquisition::source_unavailable, "system_audio_lost"},
                        Case{Acquisition::permission_refused, "screen_recording_permission"}}) {
    Rig rig;
    // One entry is enough, as either kind drops the source on its first opening. The device's
    // message is the same in both cases, which leaves `kind` as the only difference in the
    // expected error.
    rig.audio.device("system").plan = {{c.kind, 0, "no monitor source"}};
    rig.service->start(with_system());
    ASSERT_TRUE(wait_for([&] { return !rig.status()["system_audio_error"].is_null(); })) << c.expected_kind;
    EXPECT_EQ(rig.status()["system_audio_error"], json({{"kind", c.expected_kind}, {"message", "no monitor source"}}));
    rig.service->stop();
  }
}

TEST(SourceRecovery, ARefusedPermissionDropsTheSystemAudioAtOnce) {
  Rig rig;
  rig.audio.device("system").plan = {{Acquisition::permission_refused, 0, "Screen Recording permission denied"}};
  rig.audio.device("mic").set_clip({{3.0, 4.5, 34}});
  rig.service->start(with_system());
  ASSERT_TRUE(wait_for([&] { return !rig.status()["system_audio_error"].is_null(); }));
  const json st = rig.status();
  EXPECT_EQ(st["system_audio_error"],
            json({{"kind", "screen_recording_permission"}, {"message", "Screen Recording permission denied"}}));
  EXPECT_EQ(rig.audio.device("system").opens, 1) << "a refusal is not retried";
  ASSERT_TRUE(rig.wait_finals(1));
  // The line is labelled although the system audio never delivered a frame: asking for a system
  // device at the start is enough. A recording started without one leaves the speaker null.
  EXPECT_EQ(rig.finals()[0]["speaker"], "You");
  // Switching the system audio off keeps the error; it stays until a device is set again.
  rig.service->set_system_device(audio::DeviceId{});
  EXPECT_FALSE(rig.status()["system_audio_error"].is_null());
  rig.service->stop();
}

TEST(SourceChange, SameDeviceChangesNothingAndANewDeviceRestartsOnlyCapture) {
  Rig rig;
  // The two clips are a second apart in script time, so they do not overlap and give two separate
  // lines.
  rig.audio.device("system").set_clip({{0.5, 2.0, 35}});
  rig.audio.device("mic").set_clip({{3.0, 4.5, 37}});
  rig.service->start(with_system());
  ASSERT_TRUE(rig.wait_state("recording"));
  ASSERT_TRUE(rig.wait_finals(2));
  // Counted after both lines are in, when the microphone is known to be open, so a later rise can
  // only come from a restart.
  const int mic_opens = rig.audio.device("mic").opens;
  const std::string session = rig.status()["session_id"];
  rig.service->set_system_device(std::string("system"));
  EXPECT_EQ(rig.audio.device("mic").opens, mic_opens) << "the current device restarts nothing";

  const json st = rig.service->set_system_device(std::string("speaker-2"));
  EXPECT_EQ(st["system_device"], "speaker-2");
  EXPECT_EQ(st["session_id"], session);
  rig.audio.device("speaker-2").play({{1.0, 2.5, 36}});
  rig.audio.device("mic").play({{4.0, 5.5, 38}});
  ASSERT_TRUE(rig.wait_finals(4));
  const StopSummary s = rig.service->stop();
  const json lines = to_json(s.lines);
  ASSERT_TRUE(line_with(lines, 36));
  EXPECT_EQ((*line_with(lines, 36))["speaker"], "Others");
  EXPECT_EQ((*line_with(lines, 38))["speaker"], "You");
  // Changing the system device restarts the microphone capture as well, exactly once.
  EXPECT_EQ(rig.audio.device("mic").opens, mic_opens + 1);
  EXPECT_EQ(rig.stats->built, 1) << "decoding goes on with the same decoder";
  // `insert` reports false for a number already in the set, so this fails if the numbering starts
  // again after the capture restarts.
  std::set<std::int64_t> seqs;
  for (const LiveLine& l : s.lines) EXPECT_TRUE(seqs.insert(l.seq).second) << "seq " << l.seq << " repeats";
}

TEST(SourceChange, OneChangeAtATimeAndATimeOutLeavesTheRequest) {
  Rig rig;
  // The old capture ends only when the test lets it: the change waits until then.
  const auto release = std::make_shared<audio::StopSignal>();
  rig.audio.device("mic").hold_stop = release;
  const testing::ReleaseOnExit release_on_exit{release};
  rig.service->start(with_system());
  ASSERT_TRUE(rig.wait_state("recording"));
  // Makes sure the microphone stream is running, so that it is there to be held when the change
  // tells it to stop.
  ASSERT_TRUE(wait_for([&] { return rig.audio.device("mic").frames_delivered > 10; }));
  // The 0.3 seconds limit only how long the caller waits. The request stays pending, which is why
  // the next call is refused and why "speaker-2", not "speaker-3", is the device in the end.
  EXPECT_EQ(error_of([&] { rig.service->set_system_device(std::string("speaker-2"), 0.3); }),
            "source change timed out");
  EXPECT_EQ(error_of([&] { rig.service->set_system_device(std::string("speaker-3")); }),
            "a source change is already in progress");
  release->set();
  ASSERT_TRUE(wait_for([&] { return rig.status()["system_device"] == "speaker-2"; }))
      << "the request is applied once the old capture ends";
  rig.service->stop();
  EXPECT_EQ(error_of([&] { rig.service->set_system_device(std::string("system")); }), "not recording");
}

TEST(SourceChange, AStopDuringTheChangeEndsTheWait) {
  Rig rig;
  testing::FakeDevice& mic = rig.audio.device("mic");
  // The old capture ends only when the test lets it: the stop comes while the change waits.
  auto release = std::make_shared<audio::StopSignal>();
  mic.hold_stop = release;
  rig.service->start(with_system());
  ASSERT_TRUE(rig.wait_state("recording"));
  ASSERT_TRUE(wait_for([&] { return mic.frames_delivered > 0; }));
  // Written by `changer` and read only after that thread is joined, so it needs no lock.
  std::string outcome;
  std::thread changer([&] { outcome = error_of([&] { rig.service->set_system_device(std::string("speaker-2")); }); });
  // The change must be under way before the stop is sent. If the stop came first, the call could
  // fail with "not recording" instead.
  ASSERT_TRUE(wait_for([&] { return mic.stops_seen > 0; })) << "the change request reaches the capture";
  std::thread stopper([&] { rig.service->stop(); });
  ASSERT_TRUE(rig.wait_state("stopping"));
  // Released only once the state is "stopping". Earlier, the old capture could end and the change
  // succeed before the stop took effect. Both threads need the release before they can be joined.
  release->set();
  stopper.join();
  changer.join();
  EXPECT_EQ(outcome, "recording ended during the source change");
}

TEST(SourceChange, SwitchingOffWhileReconnectingClearsTheWarning) {
  Rig rig;
  // The relaunch never comes up: the recorder is reconnecting until the switch.
  rig.audio.device("system").plan = {{Acquisition::fail_after_frames, 10, "helper crashed"},
                                     {Acquisition::healthy, 0, "", std::make_shared<audio::StopSignal>()}};
  rig.service->start(with_system());
  ASSERT_TRUE(wait_for([&] { return rig.status()["warning"] == RECONNECTING; }));
  // An empty device id means no system audio. The waiting relaunch ends because its stream is told
  // to stop, as its own signal is never set.
  const json st = rig.service->set_system_device(audio::DeviceId{});
  EXPECT_TRUE(st["warning"].is_null());
  EXPECT_TRUE(st["system_device"].is_null());
  EXPECT_TRUE(st["system_audio_error"].is_null());
  rig.service->stop();
}

TEST(SourceChange, AMicrophoneOnlyRecordingCallsItYouOnceSystemAudioWasAdded) {
  Rig rig;
  testing::FakeDevice& mic = rig.audio.device("mic");
  mic.set_clip({{0.5, 2.0, 40}});
  // The system device stays silent, so each line in this test comes from the microphone and only
  // its label can change.
  rig.audio.device("system").set_script({});
  rig.service->start(Rig::options());
  ASSERT_TRUE(rig.wait_finals(1));
  EXPECT_TRUE(rig.finals()[0]["speaker"].is_null());
  // Each change restarts the microphone; the next sentence is spoken after it.
  rig.service->set_system_device(std::string("system"));
  mic.play({{1.0, 2.5, 41}});
  ASSERT_TRUE(rig.wait_finals(2));
  rig.service->set_system_device(audio::DeviceId{});
  mic.play({{1.0, 2.5, 42}});
  ASSERT_TRUE(rig.wait_finals(3));
  const StopSummary s = rig.service->stop();
  ASSERT_EQ(s.lines.size(), 3u);
  // Adding the system audio later does not relabel lines that were already final.
  EXPECT_FALSE(s.lines[0].speaker);
  EXPECT_EQ(s.lines[1].speaker, "You");
  EXPECT_EQ(s.lines[2].speaker, "You") << "the microphone stays You after the system audio is removed";
}

TEST(SourceChange, AMicrophoneOutageClearsWhenTheNewGenerationHearsIt) {
  Rig rig;
  testing::FakeDevice& mic = rig.audio.device("mic");
  // The microphone has not delivered a frame when it fails, so this outage starts with the
  // recording itself.
  mic.plan = {{Acquisition::fail_at_open, 0, "busy"}};
  mic.down_until = 1e9;
  rig.service->start(with_system());
  ASSERT_TRUE(wait_for([&] { return !rig.status()["mic_error"].is_null(); }));
  mic.down_until = -1;
  // Names a new system device, yet it is the microphone that matters here: the change restarts
  // that capture too, and by now it can open.
  rig.service->set_system_device(std::string("speaker-2"));
  ASSERT_TRUE(wait_for([&] { return rig.status()["mic_error"].is_null(); }));
  rig.service->stop();
}

}  // namespace
}  // namespace brelvo::recording
