// The recorder's lifecycle, live transcript, triggers and mute, driven through fake devices and a
// fake decoder on a clock that runs a few times faster than real time.
#include "audio/echo_canceller.h"
#include "recording_test_util.h"
#include "sessions/session_files.h"
#include "support/require.h"

#include <gmock/gmock.h>

#include <future>
#include <regex>

namespace brelvo::recording {
namespace {

using testing::error_of;
using testing::EventCollector;
using ::testing::HasSubstr;
using testing::read_text;
using testing::Rig;
using testing::text_for;
using testing::Tone;
using testing::wait_for;

TEST(Lifecycle, MicrophoneOnlyLinesHaveNoSpeakerAndReachTheTranscript) {
  Rig rig;
  rig.audio.device("mic").set_clip({{0.5, 2.0, 1}, {3.0, 4.5, 2}});
  // The call returns before the model has loaded, hence "starting". The test then waits for
  // "recording" rather than assuming it.
  const json first = rig.service->start(Rig::options());
  EXPECT_EQ(first["state"], "starting");
  EXPECT_TRUE(first.contains("loading_seconds"));
  ASSERT_TRUE(rig.wait_state("recording"));
  ASSERT_TRUE(rig.wait_finals(2));
  const StopSummary s = rig.service->stop();
  EXPECT_EQ(rig.state(), "idle");
  ASSERT_EQ(s.lines.size(), 2u);
  // With no system device there is nobody to tell apart, so the speaker is left unset. The
  // manifest counts such lines under "unlabeled".
  EXPECT_FALSE(s.lines[0].speaker);
  EXPECT_EQ(s.lines[0].text, text_for(1));
  EXPECT_EQ(s.lines[1].text, text_for(2));
  EXPECT_EQ(s.text, text_for(1) + "\n" + text_for(2));
  EXPECT_FALSE(s.error);
  ASSERT_TRUE(s.transcript_path);
  EXPECT_EQ(fs::path(*s.transcript_path), rig.out() / ("transcript-" + s.session_id + ".txt"));
  const std::string transcript = read_text(*s.transcript_path);
  // The whole file must match: a time in brackets, the text and a newline for each line, the last
  // one included. The texts go into the pattern unescaped, so they must hold no characters special
  // to a regex.
  EXPECT_TRUE(std::regex_match(transcript, std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\] " + text_for(1) +
                                                      "\n\\[\\d\\d:\\d\\d:\\d\\d\\] " + text_for(2) + "\n")))
      << transcript;
  const json manifest = parse_json(read_text(rig.out() / ("session-" + s.session_id + ".json")));
  EXPECT_EQ(manifest["turns"], json::parse(R"({"total": 2, "by_speaker": {"unlabeled": 2}})"));
  EXPECT_EQ(manifest["model"], "fake");
  EXPECT_EQ(manifest["engine"], "whisper");
  // Without saved audio the manifest has an empty list here, not null, so a reader can loop over
  // it without a special case.
  EXPECT_EQ(manifest["recordings"], json::array());
  // The decoder must be released exactly once, and neither during a decode nor before its last
  // use. The counters are read after stop() returns, when the release must already have happened.
  EXPECT_EQ(rig.stats->closed, 1);
  EXPECT_EQ(rig.stats->used_after_close, 0);
  EXPECT_EQ(rig.stats->closed_while_decoding, 0);
  EXPECT_EQ(error_of([&] { rig.service->stop(); }), "not recording");
}

TEST(Lifecycle, RefusalsAndAStopDuringTheModelLoad) {
  Rig::Options o;
  const auto load = std::make_shared<audio::StopSignal>();
  // The load waits on this signal, which keeps the service in "starting" for as long as the checks
  // need.
  o.decoder.hold_load = load;
  Rig rig(o);
  const testing::ReleaseOnExit release{load};
  rig.service->start(Rig::options());
  EXPECT_EQ(error_of([&] { rig.service->start(Rig::options()); }), "already starting");
  // While the model loads, changing the system device is refused but muting the microphone is
  // accepted, so a user can mute before the first sound is captured.
  EXPECT_EQ(error_of([&] { rig.service->set_system_device(std::string("system")); }), "not recording");
  const json muted = rig.service->set_mic_muted(true);
  EXPECT_EQ(muted["mic_muted"], true);
  const json st = rig.status();
  EXPECT_TRUE(st.contains("download_mb"));
  // The load ends only once the stop is under way.
  auto stopping = std::async(std::launch::async, [&] { return rig.service->stop(); });
  ASSERT_TRUE(rig.wait_state("stopping"));
  load->set();
  const StopSummary s = stopping.get();
  EXPECT_TRUE(s.lines.empty());
  EXPECT_EQ(rig.state(), "idle");
  // A load under way is not abandoned: the decoder is built once and closed once, although no
  // audio ever reached it.
  EXPECT_EQ(rig.stats->built, 1) << "the load finishes";
  EXPECT_EQ(rig.stats->closed, 1) << "and its decoder is released";
  EXPECT_EQ(rig.audio.device("mic").frames_delivered, 0) << "capture never ran";
  EXPECT_EQ(error_of([&] { rig.service->set_mic_muted(false); }), "not recording");
}

TEST(Lifecycle, AlreadyRecordingAndAlreadyStopping) {
  Rig::Options o;
  const auto hold = std::make_shared<audio::StopSignal>();
  o.decoder.hold_finals = hold;
  Rig rig(o);
  const testing::ReleaseOnExit release{hold};
  testing::FakeDevice& mic = rig.audio.device("mic");
  mic.set_clip({{0.5, 30, 3}});
  // An utterance is open, and stays short of the segmenter's cut, when the stop comes.
  mic.passed = std::make_shared<audio::StopSignal>();
  // The device sets `passed` once the clip has reached 2.0 s and then waits on `pause`, which this
  // test never sets. The utterance from 0.5 to 30 s is therefore still open, with 1.5 s of speech
  // taken.
  mic.passed_at = 2.0;
  mic.pause = std::make_shared<audio::StopSignal>();
  rig.service->start(Rig::options());
  ASSERT_TRUE(rig.wait_state("recording"));
  EXPECT_EQ(error_of([&] { rig.service->start(Rig::options()); }), "already recording");
  ASSERT_TRUE(mic.passed->wait(30));
  // The open utterance is flushed at stop and its held decode keeps the stop busy.
  std::thread stopper([&] { rig.service->stop(); });
  // An expectation and not an assert: an early return would destroy a std::thread that has not
  // been joined, which ends the whole test program.
  EXPECT_TRUE(rig.wait_state("stopping"));
  EXPECT_EQ(error_of([&] { rig.service->start(Rig::options()); }), "already stopping");
  hold->set();
  stopper.join();
  EXPECT_EQ(rig.state(), "idle");
  // The utterance that was open at the stop still gives its line, once its decode is let go.
  ASSERT_EQ(rig.finals().size(), 1u);
}

TEST(Lifecycle, AFailedStartCanBeStoppedAndStartedAgain) {
  // Counted before the rig exists, so the last check can show that neither the failed start nor
  // the good one leaves a thread behind.
  const int threads_before = testing::thread_count();
  auto stats = std::make_shared<testing::DecoderStats>();
  // Shared with the factory, which runs while a model loads and possibly on another thread, so the
  // counter is atomic. The lambda holds it by reference, so it must outlive the rig in the inner
  // scope.
  std::atomic<int> calls = 0;
  Rig::Options o;
  o.transcriber = [&](const std::string& e, const std::string& m) {
    if (calls++ == 0) throw std::runtime_error("model file is corrupt");
    return testing::fake_decoder_factory(stats)(e, m);
  };
  {
    Rig rig(o);
    rig.audio.device("mic").set_clip({{0.5, 2.0, 4}});
    rig.service->start(Rig::options());
    // A failed load leaves the service in "error" until stop() is called. That stop returns the
    // error in its summary and brings the service back to "idle", from where it can start again.
    ASSERT_TRUE(rig.wait_state("error"));
    const json st = rig.status();
    EXPECT_EQ(st["error"], "could not load transcription model: model file is corrupt");
    const StopSummary failed = rig.service->stop();
    EXPECT_EQ(failed.error, "could not load transcription model: model file is corrupt");
    EXPECT_EQ(rig.state(), "idle");
    EXPECT_EQ(error_of([&] { rig.service->stop(); }), "not recording");
    // The failure is also kept in a log beside the sessions. A search is used, not a full match,
    // because the entry may have other text around it.
    const std::string errors = read_text(rig.out() / "recorder-errors.log");
    EXPECT_TRUE(std::regex_search(errors, std::regex("\n\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\] could not load "
                                                     "transcription model: model file is corrupt\n")))
        << errors;
    EXPECT_FALSE(fs::exists(rig.out() / ("session-" + failed.session_id + ".json"))) << "no file is written";

    // The second start calls the factory again. As `calls` is now 1 it gets a working decoder, so
    // the failure was not remembered.
    rig.service->start(Rig::options());
    ASSERT_TRUE(rig.wait_state("recording"));
    ASSERT_TRUE(rig.wait_finals(1));
    rig.service->stop();
  }
  // The first load threw before it made a decoder, so there is just the second one to close.
  EXPECT_EQ(stats->closed, 1);
  // The count is polled for up to 10 s, since the system may take a moment to drop threads that
  // have finished.
  EXPECT_TRUE(wait_for([&] { return testing::thread_count() == threads_before; }, 10)) << testing::thread_count();
}

// The microphone of `rig` with a clip that it holds at 2.5 s, between the first utterance and the
// next, until the test lets it go on.
testing::FakeDevice& mic_held_at_2_5(Rig& rig, std::vector<Tone> clip) {
  testing::FakeDevice& mic = rig.audio.device("mic");
  mic.set_clip(std::move(clip));
  // The caller waits on `passed` to know that the clip stands still, does its setup, and then sets
  // `pause` to let the clip run on.
  mic.passed = std::make_shared<audio::StopSignal>();
  mic.passed_at = 2.5;
  mic.pause = std::make_shared<audio::StopSignal>();
  return mic;
}

TEST(LiveTranscript, PartialAndFinalLinesShareTheirSeqAndEventsCountUp) {
  Rig rig;
  testing::FakeDevice& mic = mic_held_at_2_5(rig, {{0.3, 1.3, 5}, {3.0, 9.0, 6}});
  rig.service->start(Rig::options());
  ASSERT_TRUE(rig.wait_finals(1));
  // Every event of the second utterance comes after the collector's first answer.
  ASSERT_TRUE(mic.passed->wait(30));
  EventCollector collector(*rig.service);
  mic.pause->set();
  ASSERT_TRUE(rig.wait_finals(2));
  rig.service->stop();
  // The collector finishes after the stop, so the events that the stop itself causes are collected
  // too.
  collector.finish();
  const std::vector<json> events = collector.events();
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 1; i < events.size(); ++i) {
    // The numbers must rise by exactly one: a jump would mean a lost event, and an equal number a
    // repeated one.
    EXPECT_EQ(events[i]["ev"].get<int>(), events[i - 1]["ev"].get<int>() + 1);
  }
  std::optional<std::int64_t> partial_seq;
  bool final_seen = false;
  for (const json& e : events) {
    ASSERT_EQ(e["type"], "upsert") << e.dump();
    const json& line = e["line"];
    EXPECT_EQ(line["text"], text_for(6));
    if (line["final"] == false) {
      if (partial_seq) {
        EXPECT_EQ(line["seq"], *partial_seq) << "one utterance, one seq";
      }
      partial_seq = line["seq"].get<std::int64_t>();
      // Once the final text is out, no late provisional text may replace it.
      EXPECT_FALSE(final_seen);
    } else {
      final_seen = true;
      ASSERT_TRUE(partial_seq) << "a 6 s utterance shows provisional text first";
      EXPECT_EQ(line["seq"], *partial_seq);
    }
  }
  EXPECT_TRUE(final_seen);
  EXPECT_GE(rig.stats->partials, 2);
  const json latency = rig.status()["latency"];
  // The latency figures count both utterances, also the one decoded before the collector began.
  // The events above cover the second alone.
  EXPECT_EQ(latency["final"]["n"], 2);
  EXPECT_GE(latency["partial"]["n"].get<int>(), 2);
}

TEST(LiveTranscript, AnEmptyFinalRetractsItsPublishedPartial) {
  Rig rig;
  // The fake decoder gives code 150 a provisional text but an empty final. The third tone follows
  // to show that the transcript goes on after the line is taken back.
  testing::FakeDevice& mic = mic_held_at_2_5(rig, {{0.3, 1.3, 7}, {3.0, 8.0, 150}, {9.5, 11.0, 8}});
  rig.service->start(Rig::options());
  ASSERT_TRUE(rig.wait_finals(1));
  ASSERT_TRUE(mic.passed->wait(30));
  EventCollector collector(*rig.service);
  mic.pause->set();
  ASSERT_TRUE(rig.wait_finals(2));
  rig.service->stop();
  collector.finish();
  std::optional<std::int64_t> partial_seq;
  bool retracted = false;
  for (const json& e : collector.events()) {
    if (e["type"] == "upsert" && e["line"]["final"] == false && e["line"]["text"] == text_for(150)) {
      partial_seq = e["line"]["seq"].get<std::int64_t>();
    }
    if (e["type"] == "retract") {
      // A retraction makes sense only for a line already shown, so the provisional one must have
      // come first and must carry the same seq.
      ASSERT_TRUE(partial_seq);
      EXPECT_EQ(e["seq"], *partial_seq);
      retracted = true;
    }
  }
  EXPECT_TRUE(retracted);
  // The two finals are codes 7 and 8. The empty one in between is not listed, and its seq is not
  // given to the next line either.
  const std::vector<json> finals = rig.finals();
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[1]["text"], text_for(8));
  EXPECT_GT(finals[1]["seq"].get<std::int64_t>(), *partial_seq);
}

TEST(LiveTranscript, ADecoderFailureIsShownAndTheRecordingGoesOn) {
  Rig rig;
  // Code 999 makes the fake decoder throw. Code 9 after it shows that one failed utterance costs
  // its own line and nothing more.
  rig.audio.device("mic").set_clip({{0.3, 1.5, 999}, {2.5, 4.0, 9}});
  rig.service->start(Rig::options());
  ASSERT_TRUE(rig.wait_finals(1));
  const json st = rig.status();
  EXPECT_EQ(st["state"], "recording");
  EXPECT_EQ(st["error"], "transcription error on a chunk: decoder exploded");
  const StopSummary s = rig.service->stop();
  // The error outlives the good line that followed it and is still reported in the summary.
  EXPECT_EQ(s.error, "transcription error on a chunk: decoder exploded");
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0].text, text_for(9));
}

TEST(LiveTranscript, TheMicrophoneEchoOfAnOthersLineIsSuppressed) {
  Rig rig;
  rig.audio.device("system").set_clip({{0.5, 2.0, 10}});
  RecordingOptions o = Rig::options();
  o.system_device = std::string("system");
  rig.service->start(o);
  // The line from the system device must be published first, because the microphone's copy is
  // suppressed by comparison with it.
  ASSERT_TRUE(rig.wait_finals(1));
  // The loudspeakers heard by the microphone after the line, well inside the echo window.
  rig.audio.device("mic").play({{1.0, 2.5, 10}, {4.0, 5.5, 11}});
  ASSERT_TRUE(rig.wait_finals(2));
  // Three utterances are decoded but two are published. Waiting for the third decode makes sure
  // that the echo was really transcribed and then dropped, and is not just late.
  ASSERT_TRUE(wait_for([&] { return rig.stats->finals >= 3; }));
  const StopSummary s = rig.service->stop();
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[0].speaker, "Others");
  EXPECT_EQ(s.lines[0].text, text_for(10));
  EXPECT_EQ(s.lines[1].speaker, "You");
  EXPECT_EQ(s.lines[1].text, text_for(11));
  const json manifest = parse_json(read_text(rig.out() / ("session-" + s.session_id + ".json")));
  EXPECT_EQ(manifest["suppressed_echo_lines"], 1);
  EXPECT_EQ(manifest["turns"]["by_speaker"], json::parse(R"({"Others": 1, "You": 1})"));
  // This rig has no echo canceller, so the suppression seen here comes from comparing lines and
  // not from cleaning the sound.
  EXPECT_TRUE(manifest["aec"].is_null());
}

TEST(Triggers, AHitWaitsForItsForwardWindowAndCarriesTheContext) {
  Rig::Options ro;
  // Tone codes listed here decode to the given sentence instead of the usual text_for(code), which
  // lets a test speak trigger phrases.
  ro.decoder.texts = {{12, "please note this as an action item for bob"}, {13, "bob will send the slides tomorrow"}};
  Rig rig(ro);
  rig.audio.device("mic").set_clip({{0.5, 2.0, 12}, {3.0, 4.5, 13}});
  RecordingOptions o = Rig::options();
  o.triggers_enabled = true;
  o.trigger_rules = json::parse(R"([{"label": "Action Item", "category": "action", "destination": "tasks",
      "enabled": true, "phrases": ["action item"], "prompt": null}])");
  // A window that passes only when the test moves the clock on, once the next line is in.
  constexpr double FORWARD_S = 3600;
  o.trigger_forward_seconds = FORWARD_S;
  rig.service->start(o);
  // Both lines must be in before the clock jumps. Otherwise the hit could be handed over without
  // the second line in its context.
  ASSERT_TRUE(rig.wait_finals(2));
  EXPECT_TRUE(rig.hits_copy().empty()) << "handed over before the forward window passed";
  rig.clock.jump(FORWARD_S);
  ASSERT_TRUE(wait_for([&] { return !rig.hits_copy().empty(); }));
  const json hit = rig.hits_copy().at(0);
  const double fired = rig.hit_times_copy().at(0);
  // The line is decoded after its 1.5 s of speech end, and the hit is handed over once the
  // forward window from then has passed.
  EXPECT_GE(hit["fire_at"].get<double>(), hit["ts"].get<double>() + 1.5 + FORWARD_S);
  EXPECT_GE(fired, hit["fire_at"].get<double>()) << "handed over after the forward window";
  EXPECT_EQ(hit["label"], "Action Item");
  EXPECT_EQ(hit["category"], "action");
  // The label, category, destination and prompt come through from the rule unchanged, the null
  // prompt included.
  EXPECT_EQ(hit["destination"], "tasks");
  EXPECT_TRUE(hit["prompt"].is_null());
  EXPECT_EQ(hit["phrase"], "action item");
  EXPECT_EQ(hit["session_id"], rig.status()["session_id"]);
  EXPECT_EQ(hit["context"], "please note this as an action item for bob\nbob will send the slides tomorrow")
      << "the lines spoken within the forward window are in the context";
  rig.service->stop();
}

TEST(Triggers, StopHandsPendingHitsOverAtOnce) {
  Rig::Options ro;
  ro.decoder.texts = {{14, "that is an action item"}};
  Rig rig(ro);
  rig.audio.device("mic").set_clip({{0.5, 2.0, 14}});
  RecordingOptions o = Rig::options();
  o.triggers_enabled = true;
  // This rule gives just a label and phrases. The other keys of the rule in the test above may be
  // left out and the rule still fires.
  o.trigger_rules = json::parse(R"([{"label": "Action Item", "phrases": ["action item"]}])");
  o.trigger_forward_seconds = 3600;
  rig.service->start(o);
  ASSERT_TRUE(rig.wait_finals(1));
  EXPECT_TRUE(rig.hits_copy().empty());
  const auto t0 = std::chrono::steady_clock::now();
  rig.service->stop();
  // At once: not after the hour-long window, which would take 15 minutes at this speed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  // The stop neither drops the waiting hit nor delivers it twice, and its context is what had been
  // said by then.
  ASSERT_EQ(rig.hits_copy().size(), 1u);
  EXPECT_EQ(rig.hits_copy()[0]["context"], "that is an action item");
}

TEST(Triggers, QuestionAlertsComeOnlyFromOthersLines) {
  Rig::Options ro;
  // Both sentences are questions, one for each stream, so the speaker is what decides which of
  // them raises an alert.
  ro.decoder.texts = {{15, "Sam, can you share the numbers"}, {16, "what do we do next"}};
  Rig rig(ro);
  rig.audio.device("system").set_clip({{0.5, 2.0, 15}});
  rig.audio.device("mic").set_clip({{3.0, 4.5, 16}});
  RecordingOptions o = Rig::options();
  o.system_device = std::string("system");
  o.question_alerts = true;
  // The blank entry is dropped from the names that the alert carries, as the check below shows.
  o.user_names = {"Sam", "  "};
  rig.service->start(o);
  ASSERT_TRUE(rig.wait_finals(2));
  ASSERT_TRUE(wait_for([&] { return !rig.hits_copy().empty(); }));
  const json hit = rig.hits_copy()[0];
  EXPECT_EQ(hit["kind"], "question_alert");
  EXPECT_EQ(hit["line"], "Sam, can you share the numbers");
  EXPECT_EQ(hit["user_names"], json({"Sam"}));
  EXPECT_EQ(hit["context_s"], 30.0);
  EXPECT_EQ(hit["forward_s"], 6.0);
  // With a system device the context lines carry the speaker as a prefix. The microphone-only
  // trigger test above expects the same kind of context without one.
  EXPECT_THAT(hit["context"].get<std::string>(), HasSubstr("Others: Sam, can you share the numbers"));
  rig.service->stop();
  // Counted after the stop, because stop() hands over hits that are still waiting. An alert for
  // the microphone's question would have turned up by now.
  EXPECT_EQ(rig.hits_copy().size(), 1u) << "the You question is not an alert";

  // The same sentences without a system device: no line is attributed to "Others", so even a clear
  // question raises no alert.
  Rig mic_only(ro);
  mic_only.audio.device("mic").set_clip({{0.5, 2.0, 16}});
  RecordingOptions m = Rig::options();
  m.question_alerts = true;
  mic_only.service->start(m);
  ASSERT_TRUE(mic_only.wait_finals(1));
  mic_only.service->stop();
  EXPECT_TRUE(mic_only.hits_copy().empty());
}

TEST(Mute, MutedMicrophoneAudioGoesNowhere) {
  Rig rig;
  testing::FakeDevice& mic = rig.audio.device("mic");
  mic.set_clip({{1.0, 3.0, 17}, {8.0, 9.5, 18}});
  // The first utterance has gone by muted, and the second waits for the unmute.
  mic.passed = std::make_shared<audio::StopSignal>();
  mic.passed_at = 4.0;
  mic.pause = std::make_shared<audio::StopSignal>();
  rig.service->start(Rig::options());
  // Muted right after the start and before "recording" is awaited, so that the first utterance,
  // from 1.0 to 3.0 s, cannot slip through.
  rig.service->set_mic_muted(true);
  ASSERT_TRUE(rig.wait_state("recording"));
  ASSERT_TRUE(mic.passed->wait(30));
  // The level reads 0.0 although the device is delivering sound, so the meter does not betray a
  // muted microphone.
  EXPECT_EQ(rig.status()["levels"]["input"], 0.0);
  // Unmuting comes before the clip is let go. In the other order the start of the second utterance
  // could still fall under the mute.
  const json unmuted = rig.service->set_mic_muted(false);
  EXPECT_EQ(unmuted["mic_muted"], false);
  mic.pause->set();
  ASSERT_TRUE(rig.wait_finals(1));
  const StopSummary s = rig.service->stop();
  // A single line shows that the muted speech was discarded and not kept back to be transcribed
  // after the unmute.
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0].text, text_for(18));
}

// Returns why the echo canceller cannot be built, or an empty string if it can. The tests pass
// that to BRELVO_REQUIRE_COMPONENT, so they do not run on without a canceller.
std::string echo_canceller_missing() {
  try {
    audio::EchoCanceller probe;
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The raw captures are the meeting's audio, uncompressed: written only with the recording's
// blocks, named after the session, counted in the storage while they exist, and gone once the
// session ends unless verbose diagnostics keep them.
TEST(DebugAudio, RawCapturesLiveWhileTheirSessionRecordsAndStayOnlyWhenKept) {
  const std::string unavailable = echo_canceller_missing();
  BRELVO_REQUIRE_COMPONENT(unavailable.empty(), "the echo canceller (libspeexdsp): " + unavailable);
  struct Case {
    bool save_recordings;
    bool keep;
  };
  // Each case gets a rig of its own, so files from one cannot be counted in the next. Keeping
  // captures is tried with recordings on, as there are none to keep otherwise.
  for (const Case c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "save_recordings " << c.save_recordings << ", keep " << c.keep);
    Rig::Options ro;
    ro.echo = [] { return std::make_unique<audio::EchoCanceller>(); };
    ro.keep_raw_captures = c.keep;
    Rig rig(ro);
    for (const char* name : {"mic", "system"}) {
      testing::FakeDevice& device = rig.audio.device(name);
      // The name is compared as a std::string because `name` is a plain char pointer, and == on
      // two of those would compare addresses. Different codes keep the two streams apart.
      device.set_clip({{0.2, 1.0, name == std::string("mic") ? 20 : 19}});
      // Both streams hold still after 1.2 s, so the files stop growing while they are measured.
      device.passed = std::make_shared<audio::StopSignal>();
      device.passed_at = 1.2;
      device.pause = std::make_shared<audio::StopSignal>();
    }
    // Both devices stand still until these let them go, also when an assert or the `continue`
    // below leaves the loop body early. Declared after the rig, they act before it is destroyed.
    testing::ReleaseOnExit release_mic{rig.audio.device("mic").pause};
    testing::ReleaseOnExit release_system{rig.audio.device("system").pause};
    RecordingOptions o = Rig::options();
    o.system_device = std::string("system");
    o.save_recordings = c.save_recordings;
    const std::string id = rig.service->start(o)["session_id"];
    ASSERT_TRUE(rig.audio.device("mic").passed->wait(30));
    ASSERT_TRUE(rig.audio.device("system").passed->wait(30));
    // "others" comes before "you" to match the order in which raw_capture_names is expected to
    // list them, since the vectors are compared as they stand.
    const std::vector<std::string> names = {"aec-" + id + "-others.raw", "aec-" + id + "-you.raw"};
    if (c.save_recordings) {
      EXPECT_EQ(testing::raw_capture_names(rig.out()), names);
      // Sizes from the files themselves, against the storage the sessions list shows.
      std::int64_t audio_bytes = -1;
      // The sum and the reported storage are taken one after the other, so a file growing in
      // between makes them differ. The comparison is repeated until both agree.
      ASSERT_TRUE(wait_for([&] {
        std::int64_t sum = 0;
        for (const auto& entry : fs::directory_iterator(rig.out())) {
          const std::string name = entry.path().filename().string();
          if (name.starts_with("recording-") || name.starts_with("aec-")) sum += fs::file_size(entry.path());
        }
        audio_bytes = storage_usage(rig.out()).audio_bytes;
        return audio_bytes == sum;
      })) << "storage counts "
          << audio_bytes;
    }
    const StopSummary s = rig.service->stop();
    const std::vector<std::string> left = testing::raw_capture_names(rig.out());
    // Two of the three cases end here with nothing left: one never saves audio, and the other
    // deletes its captures when the session ends.
    if (!c.save_recordings || !c.keep) {
      EXPECT_TRUE(left.empty()) << left.size() << " raw captures left";
      continue;
    }
    EXPECT_EQ(left, names);
    for (const std::string& name : names) EXPECT_GT(fs::file_size(rig.out() / name), 0u) << name;
    std::vector<std::string> files;
    for (const fs::path& p : session_files(rig.out(), s.session_id)) files.push_back(p.filename().string());
    // The captures must count as files of their session, so code that works from session_files
    // finds them along with the transcript and the recording.
    for (const std::string& name : names) EXPECT_THAT(files, ::testing::Contains(name)) << "a file of the session";
  }
}

// A disk too full for the blocks is no place for raw audio: the captures stop and give their
// room back to the meeting's recording, kept or not.
TEST(DebugAudio, AFailedBlockWriteStopsTheRawCapturesAndFreesTheirRoom) {
  const std::string unavailable = echo_canceller_missing();
  BRELVO_REQUIRE_COMPONENT(unavailable.empty(), "the echo canceller (libspeexdsp): " + unavailable);
  // Fails on the first write and each one after it, as a full disk would, which leaves the
  // recorder no block to continue with.
  struct Full : audio::BlockWriter {
    void write(const std::int16_t*, std::size_t) override { throw std::runtime_error("No space left on device"); }
    void close() override {}
  };
  Rig::Options ro;
  ro.echo = [] { return std::make_unique<audio::EchoCanceller>(); };
  // Keeping is switched on to make the point: even then the captures must go once a block cannot
  // be written.
  ro.keep_raw_captures = true;
  ro.block_writers = [](const fs::path&) { return std::make_unique<Full>(); };
  Rig rig(ro);
  testing::FakeDevice& mic = rig.audio.device("mic");
  testing::FakeDevice& system = rig.audio.device("system");
  mic.set_clip({{0.2, 1.0, 20}, {2.0, 3.0, 21}});
  system.set_clip({{0.2, 1.0, 19}, {2.0, 3.0, 22}});
  RecordingOptions o = Rig::options();
  o.system_device = std::string("system");
  o.save_recordings = true;
  rig.service->start(o);
  ASSERT_TRUE(
      wait_for([&] { return rig.status()["warning"] == "could not write the recording: No space left on device"; }));
  // Counted from the moment the warning shows, so the frames awaited below are all delivered after
  // the failure.
  const int mic_from = mic.frames_delivered.load();
  const int system_from = system.frames_delivered.load();
  // Both streams go on for 3 s of audio, the second tones among it.
  ASSERT_TRUE(wait_for([&] {
    return mic.frames_delivered.load() >= mic_from + 100 && system.frames_delivered.load() >= system_from + 100;
  }));
  // Checked while the recording still runs and the second tones have passed: the captures are
  // already deleted and new audio has not started them again. The check after the stop shows that
  // closing the session does not bring them back.
  EXPECT_EQ(testing::raw_capture_names(rig.out()), std::vector<std::string>{});
  rig.service->stop();
  EXPECT_EQ(testing::raw_capture_names(rig.out()), std::vector<std::string>{});
}

}  // namespace
}  // namespace brelvo::recording
