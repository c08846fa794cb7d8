#include "audio/segmenter.h"

#include "audio/audio_frame.h"
#include "audio_test_util.h"
#include "support/require.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace brelvo::audio {
namespace {

using testing::append;
using testing::append_silence;

// Units whose first sample says speech (1) or not (0) and whose second carries the unit's index,
// so an utterance can be read back as the list of units it holds.
std::string unit(std::size_t bytes, int index, bool speech) {
  std::string u(bytes, '\0');
  const std::int16_t head[2] = {static_cast<std::int16_t>(speech ? 1 : 0), static_cast<std::int16_t>(index)};
  std::memcpy(u.data(), head, sizeof head);
  return u;
}

std::vector<int> unit_indices(const std::string& utterance, std::size_t bytes) {
  std::vector<int> out;
  for (std::size_t pos = 0; pos + bytes <= utterance.size(); pos += bytes) {
    std::int16_t head[2];
    std::memcpy(head, utterance.data() + pos, sizeof head);
    out.push_back(head[1]);
  }
  return out;
}

std::vector<int> range(int from, int to_inclusive) {
  std::vector<int> r;
  for (int i = from; i <= to_inclusive; ++i) r.push_back(i);
  return r;
}

bool scripted_verdict(std::string_view u) {
  std::int16_t s;
  std::memcpy(&s, u.data(), 2);
  return s == 1;
}

// The ring rules with the WebRTC back-end's geometry and scripted verdicts.
class ScriptedWebRtcGeometry : public Segmenter {
 public:
  ScriptedWebRtcGeometry() : Segmenter(FRAME_BYTES, 20, 500) {}
  std::string backend_name() const override { return "scripted"; }

 protected:
  bool unit_is_speech(std::string_view u) override { return scripted_verdict(u); }
};

struct Geometry {
  std::string name;
  std::size_t unit_bytes;
  int ring;
  int force_cut;
  int open_count;   // speech units in a full ring that open an utterance
  int close_count;  // non-speech units in the ring that close it
  std::function<std::unique_ptr<Segmenter>()> make;
};

std::vector<Geometry> geometries() {
  return {
      {"webrtc", FRAME_BYTES, 20, 500, 11, 19, [] { return std::make_unique<ScriptedWebRtcGeometry>(); }},
      {"silero", SILERO_WINDOW_BYTES, 18, 468, 10, 17,
       [] {
         return std::make_unique<SileroVADSegmenter>(
             [](std::string_view w) { return scripted_verdict(w) ? 0.9 : 0.1; });
       }},
  };
}

class SegmenterRules : public ::testing::TestWithParam<Geometry> {
 protected:
  // Feeds units [first, first + count) with one verdict; returns the utterances completed.
  std::vector<std::string> feed(Segmenter& s, int& next, int count, bool speech) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      if (auto u = s.add_frame(unit(GetParam().unit_bytes, next++, speech))) out.push_back(*u);
    }
    return out;
  }
};

TEST_P(SegmenterRules, GeometryOfTheBackEnd) {
  const Geometry& g = GetParam();
  auto s = g.make();
  EXPECT_EQ(s->unit_bytes(), g.unit_bytes);
  EXPECT_EQ(s->ring_capacity(), static_cast<std::size_t>(g.ring));
  EXPECT_EQ(s->force_cut_units(), static_cast<std::size_t>(g.force_cut));
}

TEST_P(SegmenterRules, OpensOnlyWhenMoreThanHalfTheRingIsSpeech) {
  const Geometry& g = GetParam();
  for (int speech : {g.open_count - 1, g.open_count}) {
    auto s = g.make();
    int next = 0;
    feed(*s, next, g.ring, false);
    feed(*s, next, speech, true);
    EXPECT_EQ(s->triggered(), speech == g.open_count) << speech << " speech units";
  }
}

TEST_P(SegmenterRules, UtteranceKeepsLeadInAndClosingSilence) {
  const Geometry& g = GetParam();
  auto s = g.make();
  int next = 0;
  EXPECT_TRUE(feed(*s, next, 30, false).empty());
  EXPECT_TRUE(feed(*s, next, 15, true).empty());
  EXPECT_TRUE(s->triggered());
  auto done = feed(*s, next, g.close_count - 1, false);
  EXPECT_TRUE(done.empty());
  done = feed(*s, next, 1, false);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(s->triggered());
  // Opened at unit 30 + open_count - 1 with the whole ring as lead-in; closed by the last unit.
  const int opened_at = 30 + g.open_count - 1;
  EXPECT_EQ(unit_indices(done[0], g.unit_bytes), range(opened_at - g.ring + 1, 44 + g.close_count));
  // The ring starts empty after an emit: a short blip of speech right after does not reopen.
  feed(*s, next, g.open_count - 1, true);
  EXPECT_FALSE(s->triggered());
}

TEST_P(SegmenterRules, ContinuousSpeechIsForceCutCountingTheLeadIn) {
  const Geometry& g = GetParam();
  {
    auto s = g.make();
    int next = 0;
    const auto done = feed(*s, next, 3 * g.force_cut, true);
    ASSERT_EQ(done.size(), 3u);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(unit_indices(done[k], g.unit_bytes), range(k * g.force_cut, (k + 1) * g.force_cut - 1)) << k;
    }
  }
  {
    // With silence before, the lead-in counts towards the cut.
    auto s = g.make();
    int next = 0;
    feed(*s, next, 50, false);
    const auto done = feed(*s, next, g.force_cut, true);
    ASSERT_EQ(done.size(), 1u);
    const auto units = unit_indices(done[0], g.unit_bytes);
    EXPECT_EQ(units.size(), static_cast<std::size_t>(g.force_cut));
    EXPECT_EQ(units.front(), 50 + g.open_count - g.ring);
    // The speech units left after the cut start a fresh ring; the next utterance opens only once
    // that ring is mostly speech again.
    EXPECT_FALSE(s->triggered());
    const int leftover = g.ring - g.open_count;
    feed(*s, next, g.open_count - leftover - 1, true);
    EXPECT_FALSE(s->triggered());
    feed(*s, next, 1, true);
    EXPECT_TRUE(s->triggered());
  }
}

TEST_P(SegmenterRules, ChunkingDoesNotChangeTheUtterances) {
  const Geometry& g = GetParam();
  std::mt19937 rng(11);
  std::string stream;
  int index = 0;
  for (int run = 0; run < 60; ++run) {
    const bool speech = run % 2 == 1;
    const int length = std::uniform_int_distribution<int>(1, speech ? 120 : 60)(rng);
    for (int i = 0; i < length; ++i) stream += unit(g.unit_bytes, index++, speech);
  }
  auto cut = [&](const std::vector<std::size_t>& sizes) {
    auto s = g.make();
    std::vector<std::string> out;
    std::size_t pos = 0, i = 0;
    while (pos < stream.size()) {
      const std::size_t n = std::min(sizes[i++ % sizes.size()], stream.size() - pos);
      if (auto u = s->add_frame(std::string_view(stream).substr(pos, n))) out.push_back(*u);
      pos += n;
    }
    if (auto tail = s->flush()) out.push_back(*tail);
    return out;
  };
  const auto whole_units = cut({g.unit_bytes});
  EXPECT_GT(whole_units.size(), 5u);
  std::vector<std::size_t> random_sizes(50);
  for (auto& n : random_sizes) n = std::uniform_int_distribution<std::size_t>(1, 3000)(rng);
  for (const auto& sizes : std::vector<std::vector<std::size_t>>{{480}, {960}, {1024}, {1}, random_sizes}) {
    EXPECT_EQ(cut(sizes), whole_units) << "chunks of " << sizes[0];
  }
}

TEST_P(SegmenterRules, FlushAndPeek) {
  const Geometry& g = GetParam();
  auto s = g.make();
  int next = 0;
  EXPECT_EQ(s->flush(), std::nullopt);
  feed(*s, next, g.open_count - 1, true);
  // Closed: flush returns nothing and keeps the ring, so one more speech unit opens.
  EXPECT_EQ(s->flush(), std::nullopt);
  EXPECT_EQ(s->peek(), "");
  feed(*s, next, 1, true);
  ASSERT_TRUE(s->triggered());
  feed(*s, next, 3, true);
  const std::string open = s->peek();
  EXPECT_EQ(s->peek(), open);
  EXPECT_EQ(unit_indices(open, g.unit_bytes), range(0, g.open_count + 2));
  // Half a unit waits as remainder and is not part of the flushed utterance.
  s->add_frame(unit(g.unit_bytes, next, true).substr(0, g.unit_bytes / 2));
  const auto flushed = s->flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, open);
  EXPECT_FALSE(s->triggered());
  EXPECT_EQ(s->flush(), std::nullopt);
}

TEST_P(SegmenterRules, ChunkCompletingTwoUtterancesLosesNeither) {
  const Geometry& g = GetParam();
  std::string chunk;
  int index = 0;
  for (int rep = 0; rep < 2; ++rep) {
    for (int i = 0; i < g.ring; ++i) chunk += unit(g.unit_bytes, index++, false);
    for (int i = 0; i < 20; ++i) chunk += unit(g.unit_bytes, index++, true);
    for (int i = 0; i < g.ring; ++i) chunk += unit(g.unit_bytes, index++, false);
  }
  auto s = g.make();
  const auto first = s->add_frame(chunk);
  ASSERT_TRUE(first);
  const auto second = s->add_frame("");
  ASSERT_TRUE(second);
  EXPECT_LT(unit_indices(*first, g.unit_bytes).back(), unit_indices(*second, g.unit_bytes).front());
  EXPECT_EQ(s->add_frame(""), std::nullopt);
  // Handed over through flush instead, both come back joined.
  auto t = g.make();
  ASSERT_TRUE(t->add_frame(chunk));
  const auto rest = t->flush();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, *second);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, SegmenterRules, ::testing::ValuesIn(geometries()),
                         [](const auto& info) { return info.param.name; });

TEST(SegmenterGeometry, WebRtcSegmenterMatchesTheScriptedGeometry) {
  VADSegmenter s;
  EXPECT_EQ(s.unit_bytes(), FRAME_BYTES);
  EXPECT_EQ(s.ring_capacity(), 20u);
  EXPECT_EQ(s.force_cut_units(), 500u);
  EXPECT_EQ(s.backend_name(), "webrtcvad");
}

class RealDetectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::speech_tools_available()) return;
    speech_ = new std::vector<std::int16_t>;
    append_silence(*speech_, 16000);
    append(*speech_, testing::espeak_clip("The quarterly numbers look better than expected", 16000));
    append_silence(*speech_, 32000);
    append(*speech_, testing::espeak_clip("Please send the report to everyone by Friday", 16000));
    append_silence(*speech_, 32000);
  }
  static void TearDownTestSuite() {
    delete speech_;
    speech_ = nullptr;
  }
  void SetUp() override { BRELVO_REQUIRE_COMPONENT(speech_ != nullptr, testing::missing_speech_tools()); }

  static std::vector<std::string> cut(Segmenter& s, std::size_t chunk) {
    const std::string pcm = samples_to_pcm(*speech_);
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos < pcm.size(); pos += chunk) {
      if (auto u = s.add_frame(std::string_view(pcm).substr(pos, chunk))) out.push_back(*u);
    }
    if (auto tail = s.flush()) out.push_back(*tail);
    return out;
  }

  static std::vector<std::int16_t>* speech_;
};

std::vector<std::int16_t>* RealDetectors::speech_ = nullptr;

TEST_F(RealDetectors, WebRtcFindsBothSentencesWhateverTheChunking) {
  VADSegmenter whole;
  const auto expected = cut(whole, FRAME_BYTES);
  ASSERT_EQ(expected.size(), 2u);
  for (std::size_t chunk : {480u, 1024u, 7u, 4000u}) {
    VADSegmenter s;
    EXPECT_EQ(cut(s, chunk), expected) << chunk;
  }
}

TEST_F(RealDetectors, SileroFindsBothSentencesWhateverTheChunking) {
  SileroVADSegmenter whole;
  const auto expected = cut(whole, SILERO_WINDOW_BYTES);
  ASSERT_EQ(expected.size(), 2u);
  for (std::size_t chunk : {480u, 960u, 7u, 4000u}) {
    SileroVADSegmenter s;
    EXPECT_EQ(cut(s, chunk), expected) << chunk;
  }
}

TEST_F(RealDetectors, SileroStateRunsOnAcrossWindows) {
  const std::string pcm = samples_to_pcm(*speech_);
  const std::string_view window = std::string_view(pcm).substr(20000 * 2, SILERO_WINDOW_BYTES);
  const std::string silence(SILERO_WINDOW_BYTES, '\0');
  SileroStream fresh_a(default_silero_model_path()), fresh_b(default_silero_model_path());
  EXPECT_DOUBLE_EQ(fresh_a.prob(window), fresh_b.prob(window));
  // Same window, different history: the recurrent state makes the answers differ.
  SileroStream after_speech(default_silero_model_path()), after_silence(default_silero_model_path());
  for (int i = 0; i < 20; ++i) {
    after_speech.prob(std::string_view(pcm).substr((16000 + i * 512) * 2, SILERO_WINDOW_BYTES));
    after_silence.prob(silence);
  }
  EXPECT_LT(after_silence.prob(silence), 0.5);
  EXPECT_GT(after_speech.prob(window), 0.5);
  EXPECT_NE(after_speech.prob(window), after_silence.prob(window));
}

TEST(BuildSegmenter, PrefersSileroAndFallsBackToWebRtc) {
  EXPECT_EQ(build_segmenter()->backend_name(), "silero");
  auto fallback = build_segmenter({.silero_model_path = "/nonexistent/ggml-silero-vad.bin"});
  EXPECT_EQ(fallback->backend_name(), "webrtcvad");
  EXPECT_THROW(SileroStream("/nonexistent/model.bin"), VadUnavailable);
}

}  // namespace
}  // namespace brelvo::audio
