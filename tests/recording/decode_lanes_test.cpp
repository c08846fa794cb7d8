// The decoding lanes under a decoder stand-in that takes a chosen time per call: finals first,
// stops that cancel or report what is missing, and the capture-side rules that feed the lanes.
#include "recording/decode_lanes.h"
#include "recording_test_util.h"

#include <gmock/gmock.h>

#include <condition_variable>
#include <future>
#include <regex>

namespace brelvo::recording {
namespace {

using testing::error_of;
using testing::EventCollector;
using ::testing::HasSubstr;
using testing::Rig;
using testing::text_for;
using testing::wait_for;

// Final upserts in event order, and whether any partial upsert of a seq came after its final.
struct EventOrder {
  std::vector<std::string> final_texts;
  std::vector<std::int64_t> final_seqs;
  int partials_after_final = 0;
  int partials = 0;
};

EventOrder order_of(const std::vector<json>& events) {
  EventOrder o;
  std::set<std::int64_t> finalised;
  for (const json& e : events) {
    if (e["type"] != "upsert") continue;
    const json& line = e["line"];
    const std::int64_t seq = line["seq"];
    if (line["final"] == true) {
      o.final_texts.push_back(line["text"]);
      o.final_seqs.push_back(seq);
      finalised.insert(seq);
    } else {
      ++o.partials;
      if (finalised.count(seq)) ++o.partials_after_final;
    }
  }
  return o;
}

TEST(DecodeLanes, AFinalNeverWaitsBehindAPartialAndNoFinalIsLostOrReordered) {
  struct Case {
    const char* name;
    bool ignore_cancel;    // an engine that cannot stop early
    double partial_delay;  // real seconds per partial decode
  } cases[] = {
      // a partial that would never end on its own: finals arrive only because it gives way
      {"partials stop when a final arrives", false, 1e6},
      // an engine that cannot stop: finals wait for it, yet no partial lands after its final (the
      // decode's length only makes the wait longer)
      {"partials that cannot stop", true, 0.4},
  };
  for (const auto& c : cases) {
    Rig::Options ro;
    ro.decoder.partial_delay_s = c.partial_delay;
    ro.decoder.ignore_cancel = c.ignore_cancel;
    Rig rig(ro);
    rig.audio.device("mic").set_clip({{0.5, 3.0, 61}, {4.0, 6.5, 62}, {7.5, 10.0, 63}});
    EventCollector events(*rig.service);
    rig.service->start(Rig::options());
    ASSERT_TRUE(rig.wait_finals(3)) << c.name;
    const StopSummary s = rig.service->stop();
    events.finish();
    const EventOrder o = order_of(events.events());
    const std::vector<std::string> spoken{text_for(61), text_for(62), text_for(63)};
    // The collector's first poll answers with a snapshot, so the earliest events may be in it.
    ASSERT_GE(o.final_texts.size(), 2u) << c.name;
    EXPECT_TRUE(std::equal(o.final_texts.begin(), o.final_texts.end(), spoken.end() - o.final_texts.size())) << c.name;
    EXPECT_TRUE(std::is_sorted(o.final_seqs.begin(), o.final_seqs.end())) << c.name;
    EXPECT_EQ(o.partials_after_final, 0) << c.name;
    EXPECT_EQ(rig.stats->finals_beside_partial, 0) << c.name << ": a final decoded beside a partial";
    EXPECT_EQ(rig.stats->max_in_flight, 1) << c.name << ": one decode at a time";
    if (!c.ignore_cancel) {
      EXPECT_GE(rig.stats->cancelled, 1) << c.name;
    }
    EXPECT_FALSE(s.warning) << c.name;
    ASSERT_EQ(s.lines.size(), 3u) << c.name;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s.lines[i].text, spoken[i]) << c.name;
    EXPECT_EQ(rig.stats->used_after_close, 0) << c.name;
  }
}

// Finals held in the decoder while both sources go on speaking: no partial starts beside them,
// and every final comes, each source's in order.
TEST(DecodeLanes, NoPartialStartsWhileAFinalIsPendingAndNoFinalIsLost) {
  Rig::Options ro;
  const auto hold = std::make_shared<audio::StopSignal>();
  ro.decoder.hold_finals = hold;
  Rig rig(ro);
  const testing::ReleaseOnExit release{hold};
  testing::FakeDevice& mic = rig.audio.device("mic");
  mic.set_clip({{0.5, 2.0, 81}, {3.0, 9.0, 82}, {10.0, 12.0, 83}});
  rig.audio.device("system").set_clip({{3.5, 5.0, 84}, {6.0, 8.0, 85}});
  RecordingOptions o = Rig::options();
  o.system_device = std::string("system");
  rig.service->start(o);
  // The first final holds while the microphone's second utterance is open and the other side
  // closes two: those queue behind it.
  ASSERT_TRUE(wait_for([&] { return rig.stats->held_finals > 0; }));
  ASSERT_TRUE(wait_for([&] { return rig.status()["latency"]["queue_depth"].get<int>() >= 1; }));
  // A partial that began before the first final was queued may still be ending.
  ASSERT_TRUE(wait_for([&] { return rig.stats->partials_in_flight == 0; }));
  const int partials_before = rig.stats->partials;
  // The microphone's second utterance has been open for 5 s behind the held final.
  ASSERT_TRUE(wait_for([&] { return mic.taken_past(8.5); }));
  EXPECT_EQ(rig.stats->partials, partials_before) << "a partial decoded while finals were pending";
  hold->set();
  ASSERT_TRUE(rig.wait_finals(5));
  const StopSummary s = rig.service->stop();
  EXPECT_EQ(rig.stats->partials_beside_final, 0);
  EXPECT_EQ(rig.stats->max_in_flight, 1);
  std::vector<std::string> you, others;
  for (const LiveLine& line : s.lines) (line.speaker == "You" ? you : others).push_back(line.text);
  EXPECT_EQ(you, (std::vector<std::string>{text_for(81), text_for(82), text_for(83)}));
  EXPECT_EQ(others, (std::vector<std::string>{text_for(84), text_for(85)}));
  EXPECT_EQ(rig.stats->finals, 5) << "no final decoded twice or left out";
}

// The final decode begins when the end of speech is heard, while the utterance is still open; a
// stand-in holds it. Speech that resumes drops it and the whole sentence is decoded once; an
// utterance that closes takes its result, and no second decode or line follows.
TEST(DecodeLanes, ASpeculativeFinalIsDroppedWhenSpeechResumesAndPublishedOnceWhenItCloses) {
  struct Case {
    const char* name;
    std::vector<testing::Tone> script;
    double whole_s;  // the sentence's speech
  } cases[] = {
      {"speech resumes in the hangover", {{0.5, 2.0, 86}, {2.4, 4.0, 86}}, 3.5},
      {"the utterance closes", {{0.5, 2.0, 87}}, 1.5},
  };
  for (const Case& c : cases) {
    Rig::Options ro;
    const auto hold = std::make_shared<audio::StopSignal>();
    ro.decoder.hold_finals = hold;
    ro.decoder.held_finals_give_way = true;
    Rig rig(ro);
    const testing::ReleaseOnExit release{hold};
    testing::FakeDevice& mic = rig.audio.device("mic");
    mic.set_clip(c.script);
    // The recorder hears 0.3 s past the first speech, beyond its end of speech (0.24 s) and short
    // of its close (0.57 s), and no further until the final has begun.
    mic.passed = std::make_shared<audio::StopSignal>();
    mic.passed_at = 2.3;
    mic.pause = std::make_shared<audio::StopSignal>();
    EventCollector events(*rig.service);
    rig.service->start(Rig::options());
    ASSERT_TRUE(wait_for([&] { return rig.stats->held_finals > 0; }))
        << c.name << ": no final began before the utterance could close";
    mic.pause->set();
    const bool resumes = c.script.size() > 1;
    if (resumes) {
      ASSERT_TRUE(wait_for([&] { return rig.stats->cancelled > 0; })) << c.name << ": the speculation was not dropped";
    } else {
      // closed while its final is held
      ASSERT_TRUE(wait_for([&] { return mic.taken_past(3.0); }));
      EXPECT_TRUE(rig.finals().empty()) << c.name << ": a line before its final was released";
    }
    hold->set();
    ASSERT_TRUE(rig.wait_finals(1)) << c.name;
    // Long enough after the speech for a second utterance or decode to show.
    ASSERT_TRUE(wait_for([&] { return mic.taken_past(c.script.back().to + 2.0); }));
    const StopSummary s = rig.service->stop();
    events.finish();
    ASSERT_EQ(s.lines.size(), 1u) << c.name;
    EXPECT_EQ(s.lines[0].text, text_for(c.script[0].code)) << c.name;
    EXPECT_EQ(rig.stats->finals, 1) << c.name << ": decoded once";
    std::lock_guard lock(rig.stats->order_mutex);
    ASSERT_EQ(rig.stats->final_samples.size(), 1u) << c.name;
    EXPECT_GE(rig.stats->final_samples[0], static_cast<std::size_t>(c.whole_s * 16000))
        << c.name << ": the whole sentence";
    EXPECT_EQ(order_of(events.events()).final_texts.size(), 1u) << c.name << ": one final line event";
  }
}

TEST(DecodeLanes, APartialDecodedAfterItsUtteranceClosedIsNeverShown) {
  Rig::Options ro;
  ro.decoder.ignore_cancel = true;
  ro.decoder.hold_first_partial = std::make_shared<audio::StopSignal>();
  Rig rig(ro);
  rig.audio.device("mic").set_clip({{0.5, 3.0, 73}});
  rig.service->start(Rig::options());
  ASSERT_TRUE(wait_for([&] { return rig.stats->held > 0; }));
  // The utterance closes while its partial decodes: the final waiting for the decoder asks the
  // partial to stop, which this engine cannot do before it ends.
  ASSERT_TRUE(wait_for([&] { return rig.stats->held_partial_asked_to_stop.load(); }));
  ro.decoder.hold_first_partial->set();
  ASSERT_TRUE(rig.wait_finals(1));
  const json st = rig.status();
  rig.service->stop();
  EXPECT_EQ(rig.stats->partials, 1) << "the partial was decoded";
  EXPECT_EQ(st["ev"], 1) << "only the final line was published";
  EXPECT_EQ(st["lines"].size(), 1u);
  EXPECT_EQ(st["lines"][0]["text"], text_for(73));
}

// A recorder's clock moved on only by its microphone, 30 ms per frame, and by its decoder, whose
// provisional decodes take a chosen time on that clock; no frame moves it during a decode. The
// microphone speaks one utterance and the decoder notes the length of each provisional decode's
// audio, which is the open utterance at its hand-off. The decoder finds a free core or none.
struct FrameClocked {
  std::mutex mutex;
  std::condition_variable idle;
  bool decoding = false;
  double now = 1'700'000'000.0;
  double partial_s = 0;
  bool core_free = true;
  std::vector<std::size_t> partial_samples;

  double clock() {
    std::lock_guard lock(mutex);
    return now;
  }
  // How many frames passed between consecutive hand-offs.
  std::vector<std::size_t> gaps() {
    std::lock_guard lock(mutex);
    std::vector<std::size_t> out;
    for (std::size_t i = 1; i < partial_samples.size(); ++i) {
      out.push_back((partial_samples[i] - partial_samples[i - 1]) / audio::FRAME_SAMPLES);
    }
    return out;
  }
};

class FrameClockedMic : public audio::FrameStream {
 public:
  FrameClockedMic(FrameClocked& shared, audio::StopPtr stop) : shared_(shared), stop_(std::move(stop)) {}
  std::optional<std::string> next() override {
    // Paced a little, so the provisional lane is awake for each hand-off.
    if (stop_->wait(0.01)) return std::nullopt;
    {
      std::unique_lock lock(shared_.mutex);
      shared_.idle.wait(lock, [&] { return !shared_.decoding; });
      shared_.now += 0.03;
    }
    const bool speaking = frame_ >= 10 && frame_ < 250;  // 7.2 s of speech: its hand-offs hold all of it
    ++frame_;
    const std::int16_t value = speaking ? testing::code_amplitude(74) : 0;
    return audio::samples_to_pcm(std::vector<std::int16_t>(audio::FRAME_SAMPLES, value));
  }

 private:
  FrameClocked& shared_;
  audio::StopPtr stop_;
  int frame_ = 0;
};

class FrameClockedDecoder : public transcription::Transcriber {
 public:
  explicit FrameClockedDecoder(FrameClocked& shared) : shared_(shared) {}
  std::string transcribe(std::span<const float>) override { return text_for(74); }
  std::string transcribe_fast(std::span<const float> audio) override {
    std::lock_guard lock(shared_.mutex);
    shared_.now += shared_.partial_s;
    shared_.partial_samples.push_back(audio.size());
    return "provisional";
  }
  bool room_for_provisional() override {
    std::lock_guard lock(shared_.mutex);
    return shared_.core_free;
  }
  std::string transcribe_cancellable(std::span<const float> audio, bool fast, const std::atomic<bool>&) override {
    if (!fast) return transcribe(audio);
    {
      std::lock_guard lock(shared_.mutex);
      shared_.decoding = true;
    }
    std::string text = transcribe_fast(audio);
    {
      std::lock_guard lock(shared_.mutex);
      shared_.decoding = false;
    }
    shared_.idle.notify_all();
    return text;
  }

 private:
  FrameClocked& shared_;
};

// Frames between consecutive provisional decodes of one utterance on the frame clock.
std::vector<std::size_t> partial_gaps(double decode_s, bool core_free) {
  FrameClocked shared;
  shared.partial_s = decode_s;
  shared.core_free = core_free;
  testing::TempDir dir;
  RecorderSetup setup;
  setup.output_dir = dir / "out";
  setup.clock = [&shared] { return shared.clock(); };
  setup.audio_source_factory = [&shared](const audio::DeviceId&, audio::StopPtr stop) {
    return std::make_unique<FrameClockedMic>(shared, std::move(stop));
  };
  setup.transcriber_factory = [&shared](const std::string&, const std::string&) {
    return std::make_unique<FrameClockedDecoder>(shared);
  };
  setup.segmenter_factory = [] { return std::make_unique<testing::EnergySegmenter>(); };
  setup.echo_canceller_factory = testing::no_echo_canceller();
  RecordingService service(setup);
  service.start(Rig::options());
  EXPECT_TRUE(wait_for([&] {
    const json lines = service.status()["lines"];
    return !lines.empty() && lines.back()["final"] == true;
  })) << decode_s;
  service.stop();
  return shared.gaps();
}

TEST(DecodeLanes, TheOpenUtteranceIsHandedOverNoSoonerThanTheLastDecodeAllows) {
  struct Case {
    double decode_s;
    std::size_t frames;  // ceil((interval - decode_s) / 0.03), interval = max(0.4, 3 x decode_s)
  } cases[] = {{0.05, 12}, {0.4, 27}, {0.6, 40}};
  for (const Case& c : cases) {
    const std::vector<std::size_t> gaps = partial_gaps(c.decode_s, true);
    ASSERT_GE(gaps.size(), 3u) << c.decode_s;
    // A hand-off whose decode started late only makes one gap longer: the shortest is the rule.
    const std::size_t shortest = *std::min_element(gaps.begin(), gaps.end());
    EXPECT_GE(shortest, c.frames) << c.decode_s;
    EXPECT_LE(shortest, c.frames + 2) << c.decode_s;
  }
}

TEST(DecodeLanes, WithNoCoreFreeAPartialWaitsForOneAndThenDecodesAllTheSame) {
  const std::vector<std::size_t> gaps = partial_gaps(0.05, false);
  // The live line still moves: partials come, each after the longest wait.
  ASSERT_GE(gaps.size(), 2u);
  const auto wait_frames = static_cast<std::size_t>(std::ceil(PARTIAL_CORE_WAIT_SECONDS / 0.03 - 1e-9));
  EXPECT_GE(*std::min_element(gaps.begin(), gaps.end()), wait_frames);
}

// A rig whose final decodes end only when they are cancelled.
Rig::Options endless_finals() {
  Rig::Options ro;
  ro.decoder.final_delay_s = 1e6;
  return ro;
}

TEST(DecodeLanes, AStopThatTimesOutSaysWhatIsMissingAndNothingArrivesLater) {
  Rig rig(endless_finals());
  rig.audio.device("mic").set_clip({{0.5, 1.2, 64}});
  rig.service->start(Rig::options());
  ASSERT_TRUE(wait_for([&] { return rig.stats->in_flight > 0; }));
  // A time-out no longer than the share kept for unwinding: the decodes are stopped at once and
  // have all of it (in real seconds) to end in.
  const StopSummary s = rig.service->stop(STOP_UNWIND_S);
  ASSERT_TRUE(s.warning);
  EXPECT_EQ(*s.warning,
            "Transcription did not finish within 2.0 s of stopping; 1 utterance was left out of the transcript.");
  EXPECT_TRUE(s.lines.empty());
  EXPECT_EQ(rig.state(), "idle");
  // Every lane has ended and the decoder is released before the answer: nothing comes later.
  EXPECT_EQ(rig.stats->in_flight, 0);
  EXPECT_EQ(rig.stats->closed, 1);
  EXPECT_EQ(rig.stats->cancelled, 1);
  EXPECT_EQ(rig.stats->closed_while_decoding, 0);
  // The next recording starts clean.
  rig.service->start(Rig::options());
  ASSERT_TRUE(rig.wait_state("recording"));
  EXPECT_TRUE(rig.status()["warning"].is_null());
  rig.service->stop();
}

// The speculative final of an utterance that has since closed is still decoding: the stop's
// cancel must reach it too, or the stop waits for a decode that never ends.
TEST(DecodeLanes, AStopCancelsTheSpeculativeDecodeOfAClosedUtterance) {
  Rig rig(endless_finals());
  testing::FakeDevice& mic = rig.audio.device("mic");
  mic.set_clip({{0.5, 1.2, 64}});
  rig.service->start(Rig::options());
  ASSERT_TRUE(wait_for([&] { return rig.stats->in_flight > 0; }));
  // Well past the speech's end and the segmenter's hangover: the utterance has closed onto the
  // speculation that is decoding.
  ASSERT_TRUE(wait_for([&] { return mic.taken_past(6.0); }));
  auto stopping = std::async(std::launch::async, [&] { return rig.service->stop(STOP_UNWIND_S); });
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the stop waits for the speculative decode";
  const StopSummary s = stopping.get();
  ASSERT_TRUE(s.warning);
  EXPECT_TRUE(s.lines.empty());
  EXPECT_EQ(rig.state(), "idle");
  EXPECT_EQ(rig.stats->in_flight, 0);
  EXPECT_EQ(rig.stats->cancelled, 1);
}

// A decode that never ends, not even when cancelled, cannot hold the stop past its one deadline,
// which runs on the recorder's clock: here nothing but the clock's jump moves the stop on.
TEST(DecodeLanes, AStuckDecoderEndsTheStopAtItsOneDeadline) {
  Rig::Options ro;
  ro.speed = 1.0;
  const auto hold = std::make_shared<audio::StopSignal>();
  ro.decoder.hold_finals = hold;
  Rig rig(ro);
  const testing::ReleaseOnExit release{hold};
  rig.audio.device("mic").set_clip({{0.5, 1.2, 66}});
  rig.service->start(Rig::options());
  ASSERT_TRUE(wait_for([&] { return rig.stats->held_finals > 0; }));
  auto stopping = std::async(std::launch::async, [&] { return rig.service->stop(); });
  ASSERT_TRUE(wait_for([&] { return rig.state() == "stopping"; }));
  rig.clock.jump(recording::STOP_TIMEOUT_S);
  const StopSummary s = stopping.get();
  ASSERT_TRUE(s.warning);
  EXPECT_EQ(*s.warning,
            "Transcription did not finish within 40.0 s of stopping; 1 utterance was left out of the transcript.");
  EXPECT_TRUE(s.lines.empty());
  EXPECT_EQ(rig.state(), "idle");
  EXPECT_FALSE(hold->is_set()) << "the stop answered while the decode still held";
  EXPECT_EQ(rig.stats->finals, 0);
}

TEST(DecodeLanes, ShutdownCancelsTheDecodeInFlightAndKeepsTheBlocks) {
  Rig rig(endless_finals());
  rig.audio.device("mic").set_clip({{0.5, 1.2, 65}});
  RecordingOptions o = Rig::options();
  o.save_recordings = true;
  rig.service->start(o);
  // A final, not a partial that happens to be decoding: the final is what the shutdown cancels.
  ASSERT_TRUE(wait_for([&] { return rig.stats->finals_in_flight > 0; }));
  const std::optional<StopSummary> s = rig.service->shutdown(30.0);
  ASSERT_TRUE(s);
  EXPECT_EQ(rig.stats->in_flight, 0);
  EXPECT_EQ(rig.stats->cancelled, 1);
  EXPECT_EQ(rig.stats->closed, 1);
  EXPECT_EQ(s->recording_paths.size(), 1u);
  EXPECT_TRUE(fs::exists(rig.out() / ("session-" + s->session_id + ".json")));
}

TEST(DecodeLanes, DestroyingTheServiceMidDecodeLeavesNoThreadBehind) {
  const int before = testing::thread_count();
  {
    Rig::Options ro = endless_finals();
    ro.decoder.partial_delay_s = 1e6;
    Rig rig(ro);
    rig.audio.device("mic").set_clip({{0.5, 1.2, 66}});
    RecordingOptions o = Rig::options();
    o.triggers_enabled = true;
    rig.service->start(o);
    ASSERT_TRUE(wait_for([&] { return rig.stats->in_flight > 0; }));
    rig.service.reset();
    EXPECT_EQ(rig.stats->in_flight, 0) << "the service waits for its decodes";
  }
  EXPECT_EQ(testing::thread_count(), before);
}

// The energy rule on a 4-frame ring, so that a blip makes an utterance shorter than 0.4 s.
class ShortRingSegmenter : public audio::Segmenter {
 public:
  ShortRingSegmenter() : Segmenter(audio::FRAME_BYTES, 4, 500) {}
  std::string backend_name() const override { return "short-ring"; }

 protected:
  bool unit_is_speech(std::string_view unit) override {
    for (std::int16_t s : audio::pcm_to_samples(unit)) {
      if (std::abs(static_cast<int>(s)) > 100) return true;
    }
    return false;
  }
};

TEST(DecodeLanes, ShortUtterancesAreNeverDecoded) {
  Rig::Options ro;
  ro.segmenter = [] { return std::make_unique<ShortRingSegmenter>(); };
  Rig rig(ro);
  // 0.15 s of sound: an utterance of about 0.27 s with the ring's padding
  rig.audio.device("mic").set_clip({{0.5, 0.65, 67}, {3.0, 4.5, 68}});
  rig.service->start(Rig::options());
  ASSERT_TRUE(wait_for([&] {
    const std::vector<json> finals = rig.finals();
    return !finals.empty() && finals.back()["text"] == text_for(68);
  }));
  const json st = rig.status();
  rig.service->stop();
  EXPECT_EQ(rig.finals().size(), 1u);
  EXPECT_EQ(rig.stats->finals, 1);
  EXPECT_EQ(st["latency"]["final"]["n"], 1) << "a skipped utterance leaves no latency record";
}

TEST(DecodeLanes, MutingClosesTheOpenUtteranceAtOnce) {
  Rig rig;
  testing::FakeDevice& mic = rig.audio.device("mic");
  mic.set_clip({{0.5, 1e6, 69}});  // speaks without end
  // The recorder has heard 1.5 s of speech, and hears no more until the microphone is muted.
  mic.passed = std::make_shared<audio::StopSignal>();
  mic.passed_at = 2.0;
  mic.pause = std::make_shared<audio::StopSignal>();
  rig.service->start(Rig::options());
  ASSERT_TRUE(mic.passed->wait(30));
  rig.service->set_mic_muted(true);
  mic.pause->set();
  ASSERT_TRUE(rig.wait_finals(1)) << "the open utterance is decoded when the microphone is muted";
  EXPECT_EQ(rig.finals()[0]["text"], text_for(69));
  rig.service->stop();
  // The 1.5 s heard up to the mute with at most the ring's 0.6 s before it, not the segmenter's
  // cut at 15 s.
  std::lock_guard lock(rig.stats->order_mutex);
  ASSERT_EQ(rig.stats->final_samples.size(), 1u);
  EXPECT_GE(rig.stats->final_samples[0], static_cast<std::size_t>(1.5 * 16000));
  EXPECT_LE(rig.stats->final_samples[0], static_cast<std::size_t>((1.5 + 0.6) * 16000));
}

TEST(DecodeLanes, ALoudMicrophoneWithNothingTranscribedIsNotCalledQuiet) {
  struct Case {
    int mic_code;  // 0 decodes to nothing; -1 plays no sound at all
    bool warned;
  } cases[] = {{0, false}, {-1, true}};
  for (const auto& c : cases) {
    Rig::Options ro;
    ro.speed = 16.0;
    Rig rig(ro);
    testing::FakeDevice& mic = rig.audio.device("mic");
    if (c.mic_code >= 0) mic.set_clip({{1.0, 2.0, c.mic_code}});
    rig.audio.device("system").set_clip({{3.0, 4.5, 70}});
    RecordingOptions o = Rig::options();
    o.system_device = std::string("system");
    rig.service->start(o);
    ASSERT_TRUE(rig.wait_finals(1));
    ASSERT_TRUE(wait_for([&] { return mic.taken_past(2.0); })) << "the microphone's sound was heard";
    // A status from after the time a quiet microphone is warned of.
    json st;
    ASSERT_TRUE(wait_for([&] {
      st = rig.status();
      return st["seconds"].get<double>() > QUIET_MIC_AFTER_SECONDS + 2;
    }));
    const json warning = st["warning"];
    rig.service->stop();
    EXPECT_EQ(!warning.is_null(), c.warned) << "mic code " << c.mic_code << ": " << warning.dump();
  }
}

// Hears speech in every frame, and fails on the frame after `fail_after`.
class FailingSegmenter : public testing::EnergySegmenter {
 public:
  explicit FailingSegmenter(int fail_after) : fail_after_(fail_after) {}

 protected:
  bool unit_is_speech(std::string_view unit) override {
    if (++units_ > fail_after_) throw std::runtime_error("segmenter broke");
    return EnergySegmenter::unit_is_speech(unit);
  }

 private:
  int fail_after_;
  int units_ = 0;
};

TEST(DecodeLanes, CaptureAndSegmenterFailuresEndTheRecordingWithTheirText) {
  struct Case {
    const char* name;
    audio::SegmenterFactory segmenter;
    std::string error;
  } cases[] = {
      {"no segmenter", []() -> std::unique_ptr<audio::Segmenter> { throw std::runtime_error("no model file"); },
       "could not initialize VAD: no model file"},
      {"a failure mid-stream", [] { return std::make_unique<FailingSegmenter>(20); },
       "audio capture failed (input source): segmenter broke"},
  };
  for (const auto& c : cases) {
    Rig::Options ro;
    ro.segmenter = c.segmenter;
    Rig rig(ro);
    rig.service->start(Rig::options());
    ASSERT_TRUE(rig.wait_state("error")) << c.name;
    EXPECT_EQ(rig.status()["error"], c.error) << c.name;
    EXPECT_THAT(testing::read_text(rig.out() / "recorder-errors.log"), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(rig.status()["error_log"], fs::absolute(rig.out() / "recorder-errors.log").string()) << c.name;
    EXPECT_TRUE(fs::path(rig.status()["error_log"].get<std::string>()).is_absolute()) << c.name;
    const StopSummary s = rig.service->stop();
    EXPECT_EQ(s.error, c.error) << c.name;
  }
}

TEST(DecodeLanes, RecentLinesAndTheJoinedTexts) {
  Rig::Options ro;
  ro.start_epoch = 1'700'000'000;
  Rig rig(ro);
  rig.audio.device("mic").set_clip({{0.5, 2.0, 71}, {3.0, 4.5, 72}});
  RecordingOptions o = Rig::options();
  o.system_device = std::string("system");
  rig.service->start(o);
  ASSERT_TRUE(rig.wait_finals(2));
  const std::string full = rig.service->full_text();
  EXPECT_TRUE(std::regex_match(full, std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\] You: " + text_for(71) +
                                                "\n\\[\\d\\d:\\d\\d:\\d\\d\\] You: " + text_for(72))))
      << full;
  EXPECT_EQ(rig.service->plain_text(), "You: " + text_for(71) + "\nYou: " + text_for(72));
  EXPECT_EQ(rig.service->recent_lines(3600).size(), 2u);
  // An hour later nothing is recent, and a window under 1 s counts as 1 s.
  rig.clock.jump(3600);
  EXPECT_TRUE(rig.service->recent_lines(0.0).empty());
  EXPECT_EQ(rig.service->recent_lines(3700).size(), 2u);
  const std::vector<LiveLine> recent = rig.service->recent_lines(3700);
  EXPECT_EQ(recent[0].text, text_for(71));
  rig.service->stop();
  EXPECT_EQ(rig.service->full_text(), full) << "the texts stay readable after the stop";
}

TEST(DecodeLanes, StartAndMuteReportTheDownloadWhileStarting) {
  Rig::Options ro;
  const auto load = std::make_shared<audio::StopSignal>();
  ro.decoder.hold_load = load;
  Rig rig(ro);
  const testing::ReleaseOnExit release{load};
  const json started = rig.service->start(Rig::options());
  EXPECT_TRUE(started.contains("download_mb"));
  const json muted = rig.service->set_mic_muted(true);
  EXPECT_EQ(muted["state"], "starting");
  EXPECT_TRUE(muted.contains("download_mb"));
  load->set();
  rig.service->stop();
}

// A closed session waits for the holds of its utterances, so every way an utterance leaves the
// lanes lets its hold go: decoded, too short to decode, skipped by an abandoned stop, or dropped
// from a full backlog.
TEST(DecodeLanes, AnUtterancesHoldIsLetGoHoweverItLeaves) {
  struct Host : DecodeHost {
    double now() const override { return 1000.0; }
    void final_line(const std::string&, std::int64_t, LiveLine, double) override { ++lines; }
    void decode_failed(const std::string&) override {}
    std::atomic<int> lines{0};
  };
  auto pcm_of = [](double seconds, int code) {
    return audio::samples_to_pcm(std::vector<std::int16_t>(static_cast<std::size_t>(seconds * audio::SAMPLE_RATE),
                                                           testing::code_amplitude(code)));
  };
  struct Case {
    const char* name;
    double seconds;
    bool abandon;
    std::size_t backlog;  // utterances queued behind it before any is decoded
    int lines;
  };
  for (const Case c : {Case{"decoded", 1.0, false, 0, 1}, Case{"too short", 0.2, false, 0, 0},
                       Case{"abandoned", 1.0, true, 0, 0}, Case{"dropped from the backlog", 1.0, false, 64, 64}}) {
    LiveTranscript transcript;
    auto stop = std::make_shared<audio::StopSignal>();
    Host host;
    DecodeLanes lanes(transcript, stop, host);
    auto hold = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = hold;
    lanes.utterance_closed(std::string("You"), pcm_of(c.seconds, 70), 999.0, std::move(hold));
    for (std::size_t i = 0; i < c.backlog; ++i) lanes.utterance_closed(std::string("You"), pcm_of(1.0, 71), 999.5);
    if (c.abandon) lanes.abandon();
    lanes.end_of_input();
    lanes.final_loop(std::make_shared<testing::FakeDecoder>(std::make_shared<testing::DecoderStats>(),
                                                            testing::FakeDecoderOptions{}));
    EXPECT_TRUE(watch.expired()) << c.name;
    EXPECT_EQ(host.lines.load(), c.lines) << c.name;
  }
}

}  // namespace
}  // namespace brelvo::recording
