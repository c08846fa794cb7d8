// One source's capture lane through its interface, on the test's thread: frames from a list,
// each moving a scripted host's clock on by its 30 ms, and the hand-offs the host receives.
#include "recording/capture_lane.h"
#include "recording/recording_service.h"
#include "recording_fakes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace brelvo::recording {
namespace {

constexpr double FRAME_S = 0.03;
constexpr std::size_t FRAME_SAMPLES = audio::FRAME_SAMPLES;

struct Handed {
  std::size_t frames;  // the utterance's length in frames
  double at;
};

struct ScriptedHost : LaneHost {
  double clock = 1000;
  double interval = 0.5;
  bool muted = false;
  std::vector<Handed> closed;
  std::vector<Handed> opened;
  std::vector<Handed> ended;  // end of speech heard
  std::vector<double> resumed;
  std::size_t block_frames = 0;
  std::size_t speech_block_frames = 0;
  std::size_t silent_block_frames = 0;  // every sample zero

  double now() const override { return clock; }
  bool mic_muted() const override { return muted; }
  double partial_interval() const override { return interval; }
  void utterance_closed(const std::optional<std::string>&, std::string audio, double at) override {
    closed.push_back({audio.size() / 2 / FRAME_SAMPLES, at});
  }
  void utterance_open(const std::optional<std::string>&, const std::string& audio, double at) override {
    opened.push_back({audio.size() / 2 / FRAME_SAMPLES, at});
  }
  void end_of_speech(const std::optional<std::string>&, const std::string& audio, double at) override {
    ended.push_back({audio.size() / 2 / FRAME_SAMPLES, at});
  }
  void speech_resumed(const std::optional<std::string>&, double at) override { resumed.push_back(at); }
  void block_audio(const std::string&, std::string_view audio, double, bool speech) override {
    ++block_frames;
    if (audio.find_first_not_of('\0') == std::string_view::npos) ++silent_block_frames;
    if (speech) ++speech_block_frames;
  }
};

// `count` frames; those in [from, to) are speech of amplitude `amplitude`. `before(i)` runs
// before frame i is handed over, after the clock has moved on to it.
class ListFrames : public audio::FrameStream {
 public:
  ListFrames(ScriptedHost& host, int count, int from, int to, std::int16_t amplitude,
             std::function<void(int)> before = {})
      : host_(host), count_(count), from_(from), to_(to), amplitude_(amplitude), before_(std::move(before)) {}
  std::optional<std::string> next() override {
    if (i_ >= count_) return std::nullopt;
    host_.clock += FRAME_S;
    if (before_) before_(i_);
    const std::int16_t value = i_ >= from_ && i_ < to_ ? amplitude_ : 0;
    ++i_;
    return audio::samples_to_pcm(std::vector<std::int16_t>(FRAME_SAMPLES, value));
  }

 private:
  ScriptedHost& host_;
  int count_, from_, to_;
  std::int16_t amplitude_;
  std::function<void(int)> before_;
  int i_ = 0;
};

CaptureLane lane_for(ScriptedHost& host, std::optional<std::string> label = std::nullopt) {
  return CaptureLane(std::move(label), std::make_unique<testing::EnergySegmenter>(), nullptr, host);
}

TEST(CaptureLane, TheOpenUtteranceIsHandedOverFromOneSecondOnAtTheHostsInterval) {
  for (const double interval : {0.4, 0.8}) {
    ScriptedHost host;
    host.interval = interval;
    CaptureLane lane = lane_for(host);
    ListFrames frames(host, 200, 10, 110, 20000);  // 3 s of speech, then 2.7 s of silence
    lane.run(frames);
    ASSERT_EQ(host.closed.size(), 1u) << interval;
    ASSERT_GE(host.opened.size(), 2u) << interval;
    EXPECT_GE(host.opened[0].frames * FRAME_S, PARTIAL_MIN_SECONDS - 1e-9) << interval;
    EXPECT_LT((host.opened[0].frames - 1) * FRAME_S, PARTIAL_MIN_SECONDS) << "the first as soon as it is long enough";
    for (std::size_t i = 1; i < host.opened.size(); ++i) {
      const double gap = host.opened[i].at - host.opened[i - 1].at;
      EXPECT_GE(gap, interval - 1e-9) << interval;
      EXPECT_LT(gap, interval + FRAME_S) << interval;
      EXPECT_LT(host.opened[i].at, host.closed[0].at) << "never after the utterance closed";
    }
    EXPECT_EQ(host.block_frames, 200u) << "every frame reaches the blocks";
    EXPECT_GE(host.speech_block_frames, 90u) << "speech is marked while the utterance is open";
    EXPECT_LT(host.speech_block_frames, 200u);
  }
}

// Frames of speech in [from, to) spans, silence elsewhere.
class SpanFrames : public audio::FrameStream {
 public:
  SpanFrames(ScriptedHost& host, int count, std::vector<std::pair<int, int>> spans)
      : host_(host), count_(count), spans_(std::move(spans)) {}
  std::optional<std::string> next() override {
    if (i_ >= count_) return std::nullopt;
    host_.clock += FRAME_S;
    std::int16_t value = 0;
    for (const auto& [from, to] : spans_) {
      if (i_ >= from && i_ < to) value = 20000;
    }
    ++i_;
    return audio::samples_to_pcm(std::vector<std::int16_t>(FRAME_SAMPLES, value));
  }

 private:
  ScriptedHost& host_;
  int count_;
  std::vector<std::pair<int, int>> spans_;
  int i_ = 0;
};

// The end of speech is heard 8 silent frames after the speech (the ring of 20 closes the
// utterance after 19): from then on no provisional decode is asked for, and a sentence that
// resumes before the close stays one utterance.
TEST(CaptureLane, NoHandOffOnceTheEndOfSpeechIsHeardAndResumedSpeechStaysOneUtterance) {
  const double frame0 = 1000 + FRAME_S;  // the clock at frame 0
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> spans;
    std::vector<int> ended_at;  // frames at which the end of speech is heard
    std::size_t resumed;
  } cases[] = {
      {"speech, then silence", {{10, 110}}, {117}, 0},
      {"a breath shorter than the end", {{10, 60}, {66, 110}}, {117}, 0},
      {"resumed within the hangover", {{10, 60}, {72, 110}}, {67, 117}, 1},
  };
  for (const auto& c : cases) {
    for (const double interval : {0.3, 0.35, 0.4, 0.45, 0.5, 0.6}) {
      ScriptedHost host;
      host.interval = interval;
      CaptureLane lane = lane_for(host);
      SpanFrames frames(host, 200, c.spans);
      lane.run(frames);
      ASSERT_EQ(host.closed.size(), 1u) << c.name << ", " << interval;
      EXPECT_NEAR(host.closed[0].at, frame0 + 128 * FRAME_S, 1e-6) << c.name << ": the close is where it was";
      ASSERT_EQ(host.ended.size(), c.ended_at.size()) << c.name << ", " << interval;
      for (std::size_t i = 0; i < c.ended_at.size(); ++i) {
        EXPECT_NEAR(host.ended[i].at, frame0 + c.ended_at[i] * FRAME_S, 1e-6) << c.name;
      }
      EXPECT_EQ(host.resumed.size(), c.resumed) << c.name;
      for (const Handed& h : host.opened) {
        bool while_ending = h.at >= host.ended.back().at;
        if (c.resumed) while_ending = while_ending || (h.at >= host.ended[0].at && h.at < host.resumed[0]);
        EXPECT_FALSE(while_ending) << c.name << ", interval " << interval << ": a hand-off at " << h.at - frame0
                                   << " s, after the end of speech was heard";
      }
    }
  }
}

TEST(CaptureLane, MutingClosesTheOpenUtteranceAndKeepsOnlySilenceInTheBlocks) {
  ScriptedHost host;
  CaptureLane lane = lane_for(host, "You");
  double muted_at = 0;
  ListFrames frames(host, 200, 10, 200, 20000, [&](int i) {
    if (i == 70) {
      host.muted = true;
      muted_at = host.clock;
    }
  });
  lane.run(frames);
  ASSERT_EQ(host.closed.size(), 1u);
  EXPECT_DOUBLE_EQ(host.closed[0].at, muted_at) << "closed by the first muted frame";
  EXPECT_GE(host.closed[0].frames, 55u);
  // The track keeps its length, so it stays on the others' clock; what was said stays out.
  EXPECT_EQ(host.block_frames, 200u);
  EXPECT_EQ(host.silent_block_frames, 10u + 130u) << "the silence before the speech, and every muted frame";
  EXPECT_LE(host.speech_block_frames, 70u) << "a muted frame is never speech";
  for (const Handed& h : host.opened) EXPECT_LT(h.at, muted_at);
  EXPECT_EQ(lane.level(), 0.0);
  EXPECT_NEAR(lane.mic_peak(), 20000 / 32768.0, 1e-9) << "the peak heard before the mute stays";
}

TEST(CaptureLane, LevelsAndTheMicrophonePeakBySource) {
  struct Case {
    std::optional<std::string> label;
    double mic_peak;
  } cases[] = {{std::nullopt, 10000 / 32768.0}, {"You", 10000 / 32768.0}, {"Others", 0.0}};
  for (const auto& c : cases) {
    ScriptedHost host;
    CaptureLane lane = lane_for(host, c.label);
    EXPECT_FALSE(lane.level()) << "no level before the first frame";
    ListFrames frames(host, 40, 0, 10, 10000);
    lane.run(frames);
    EXPECT_EQ(lane.level_key(), c.label.value_or("input"));
    // 30 quiet frames after the speech: the level has decayed by 0.9 per frame.
    ASSERT_TRUE(lane.level());
    EXPECT_NEAR(*lane.level(), 10000 / 32768.0 * std::pow(LEVEL_DECAY, 30), 1e-9) << lane.level_key();
    EXPECT_NEAR(lane.mic_peak(), c.mic_peak, 1e-9) << lane.level_key();
  }
}

TEST(CaptureLane, TheEndOfTheFramesClosesTheOpenUtterance) {
  ScriptedHost host;
  CaptureLane lane = lane_for(host);
  ListFrames frames(host, 50, 10, 50, 20000);  // still speaking at the end
  lane.run(frames);
  ASSERT_EQ(host.closed.size(), 1u);
  EXPECT_GE(host.closed[0].frames, 35u);
}

}  // namespace
}  // namespace brelvo::recording
