// Speaker turns from the real separation library on stand-in models and synthetic voices (a low
// quiet voice and a high loud one), embeddings, voice prints and the matching of prints against
// named people.
#include "diarization/session_fixture.h"
#include "diarization/speaker_turns.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace brelvo::diarization {
namespace {

using testing::silence_pcm;
using testing::tone_pcm;

const fs::path STANDIN = BRELVO_STANDIN_MODELS;

// The stand-in models laid out as the model folder expects them for the default embedding.
struct StandinFolder {
  // The folder is a member, so it exists before the constructor body copies the models into it and
  // lasts as long as the object that owns it.
  testing::TempDir dir;
  StandinFolder() {
    fs::copy_file(STANDIN / "segmentation.onnx", dir / "segmentation.onnx");
    // The copy gets a new name because the embedding model is found by the key in its file name.
    // Passing no model name picks titanet_en; any other key has no file here.
    fs::copy_file(STANDIN / "embedding.onnx", dir / "embedding-titanet_en.onnx");
  }
};

std::string low(double s) {
  return tone_pcm(150, 0.3, s);
}
std::string high(double s) {
  return tone_pcm(900, 0.5, s);
}

// low 0-6 s, high 7-13 s, low 14-20 s, high 21-26 s
std::string four_turns() {
  // The lengths add up to 26 s (6+1+6+1+6+1+5), which is the end the last turn is checked against.
  return low(6) + silence_pcm(1) + high(6) + silence_pcm(1) + low(6) + silence_pcm(1) + high(5);
}

// Keeps one entry per turn, in turn order with repeats, so a test can compare positions or put the
// ids in a set to count distinct speakers.
std::vector<int> speakers_of(const std::vector<Turn>& turns) {
  std::vector<int> out;
  for (const auto& t : turns) out.push_back(t.speaker);
  return out;
}

TEST(DiarizePcm, SeparatesTwoVoicesWithProgress) {
  StandinFolder models;
  testing::ScopedEnv lib("BRELVO_SHERPA_ONNX_DIR", BRELVO_SHERPA_DIR);
  // 0 leaves the number of speakers to the separation and 2 fixes it. Both must find the same four
  // turns.
  for (int speakers : {0, 2}) {
    std::vector<double> progress;
    const auto turns =
        diarize_pcm(four_turns(), speakers, models.dir.path(), std::nullopt, [&](double f) { progress.push_back(f); });
    // Must stop the test on a mismatch, since the lines below index up to turn 3.
    ASSERT_EQ(turns.size(), 4u) << speakers;
    const std::vector<int> ids = speakers_of(turns);
    // The ids are compared only with each other, so either voice may get the lower number.
    EXPECT_EQ(ids[0], ids[2]);
    EXPECT_EQ(ids[1], ids[3]);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NEAR(turns[0].start, 0.0, 0.3);
    EXPECT_NEAR(turns[1].start, 7.0, 0.3);
    EXPECT_NEAR(turns[3].end, 26.0, 0.3);
    ASSERT_FALSE(progress.empty());
    // Sorted order allows repeated values but no step back, and the last report must be 1.0.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  }
}

TEST(DiarizePcm, AutomaticModeNeverExceedsTheMaximum) {
  StandinFolder models;
  testing::ScopedEnv lib("BRELVO_SHERPA_ONNX_DIR", BRELVO_SHERPA_DIR);
  // With a maximum of 1, the two clearly different voices must end up under one speaker in
  // automatic mode.
  testing::ScopedEnv most("BRELVO_DIARIZATION_MAX_AUTO", "1");
  const auto turns = diarize_pcm(four_turns(), 0, models.dir.path());
  ASSERT_FALSE(turns.empty());
  const auto automatic = speakers_of(turns);
  EXPECT_EQ(std::set<int>(automatic.begin(), automatic.end()).size(), 1u);
  // A fixed count is not limited by the automatic maximum.
  const auto fixed = diarize_pcm(four_turns(), 2, models.dir.path());
  const auto ids = speakers_of(fixed);
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), 2u);
}

TEST(DiarizePcm, MissingLibraryFailsWithItsReason) {
  StandinFolder models;
  // The models are in place and only the library folder is empty, so the failure can't come from a
  // missing model.
  testing::TempDir empty;
  testing::ScopedEnv lib("BRELVO_SHERPA_ONNX_DIR", empty.path().string());
  try {
    diarize_pcm(four_turns(), 0, models.dir.path());
    FAIL() << "no failure";
  } catch (const DiarizationError& e) {
    // rfind with position 0 matches only at the start of the text, so this is a prefix test and
    // the rest of the message is free to change.
    EXPECT_EQ(std::string(e.what()).rfind("sherpa-onnx is not installed", 0), 0u) << e.what();
  }
}

TEST(EmbeddingFunction, SameVoiceAlikeOtherVoiceApart) {
  StandinFolder models;
  testing::ScopedEnv lib("BRELVO_SHERPA_ONNX_DIR", BRELVO_SHERPA_DIR);
  const EmbeddingFn embed = embedding_function(std::nullopt, models.dir.path());
  // Turns little-endian 16-bit PCM into floats from -1 up to just under 1. The bytes go through
  // unsigned char so that a low byte of 0x80 or more isn't sign-extended over the high byte; the
  // cast to int16 then restores the sign. Bytes 00 80 give -32768, which becomes -1.0.
  auto floats = [](const std::string& pcm) {
    std::vector<float> out(pcm.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                         (static_cast<unsigned char>(pcm[2 * i + 1]) << 8)) /
               32768.0f;
    return out;
  };
  // The same voice at two lengths: the embedding must follow the voice and not the duration.
  const auto a1 = embed(floats(low(2)));
  const auto a2 = embed(floats(low(3)));
  const auto b = embed(floats(high(2)));
  ASSERT_EQ(a1.size(), 80u);
  EXPECT_GT(cosine_similarity(a1, a2), 0.99);
  EXPECT_LT(cosine_similarity(a1, b), 0.5);

  // The library is available here, so what fails is the lookup of a model whose file was not
  // copied. It fails when the function is created, before any audio is embedded.
  try {
    embedding_function(std::string("wespeaker_en"), models.dir.path());
    FAIL() << "no failure";
  } catch (const DiarizationError& e) {
    EXPECT_STREQ(e.what(), "embedding model 'wespeaker_en' not cached");
  }
}

TEST(Centroids, BoundedUtterancesAveragedAsUnitVectors) {
  // The stand-in embedding is (length of the cut, length of the cut).
  const std::string pcm = silence_pcm(60);
  // Records the size of each cut handed to the embedding, which shows which turns were used, in
  // what order and how far they were shortened.
  std::vector<std::size_t> lengths;
  const EmbeddingFn embed = [&](std::span<const float> samples) {
    lengths.push_back(samples.size());
    // 16000 samples are the 1 s turn, as the audio has 16000 samples per second.
    if (samples.size() == 16000) return std::vector<double>{0.0, 0.0};  // a zero embedding is skipped
    return std::vector<double>{static_cast<double>(samples.size()), static_cast<double>(samples.size())};
  };
  std::vector<Turn> turns = {
      {0.0, 0.5, 0},    // too short
      {1.0, 2.0, 0},    // 1 s: zero embedding
      {2.0, 16.0, 0},   // 14 s: cut to 12 s
      {16.0, 16.5, 1},  // speaker 1 only has short turns
      {17.0, 17.59, 1},
  };
  // Thirty turns of 0.65 s, just long enough to count where 0.59 s is not. The last one ends at
  // 40.95 s, inside the 60 s of audio.
  for (int i = 0; i < 30; ++i) turns.push_back({20.0 + i * 0.7, 20.0 + i * 0.7 + 0.65, 2});
  const auto prints = compute_centroids(pcm, turns, embed);
  ASSERT_EQ(prints.size(), 2u);
  EXPECT_FALSE(prints.count(1));
  // Any cut of n samples embeds as (n, n), which scales to 1/sqrt(2) in both places whatever n is.
  // The long and short cuts therefore weigh the same.
  const double unit = 1.0 / std::sqrt(2.0);
  EXPECT_NEAR(prints.at(0)[0], unit, 1e-12);
  EXPECT_NEAR(prints.at(2)[1], unit, 1e-12);
  // Speaker 0: the 1 s cut and the 12 s cut; speaker 2: its first 24 utterances only.
  ASSERT_EQ(lengths.size(), 2u + 24u);
  EXPECT_EQ(lengths[0], 16000u);
  // 12 s at 16000 samples per second; the whole 14 s turn would be 224000.
  EXPECT_EQ(lengths[1], 192000u);
}

TEST(CosineSimilarity, EdgeCases) {
  const struct {
    std::vector<double> a, b;
    double expected;
  } cases[] = {
      {{1, 0}, {1, 0}, 1.0}, {{1, 0}, {0, 1}, 0.0},    {{1, 1}, {-1, -1}, -1.0},
      {{}, {1}, 0.0},        {{1, 2}, {1, 2, 3}, 0.0}, {{0, 0}, {1, 1}, 0.0},
  };
  // Empty vectors, different lengths and a zero vector score 0 instead of failing or dividing by
  // zero. Opposite vectors reach -1: the dot product is -2 and both norms are sqrt(2).
  for (const auto& c : cases) EXPECT_NEAR(cosine_similarity(c.a, c.b), c.expected, 1e-12);
}

TEST(MatchProfiles, EachPersonGoesToItsBestSpeakerOnly) {
  const std::map<std::string, std::vector<double>> prints = {
      {"Speaker 1", {1.0, 0.0}},
      {"Speaker 2", {0.9, 0.1}},
      {"Speaker 3", {0.0, 1.0}},
  };
  const std::vector<std::pair<std::string, std::vector<double>>> profiles = {
      {"Ada", {1.0, 0.0}},
      {"Grace", {1.0, 0.3}},
      {"Empty", {}},
      {"Other model", {1.0, 0.0, 0.0}},
  };
  // By cosine, Speaker 1 scores 1.0 with Ada and 0.958 with Grace; Speaker 2 scores 0.994 with Ada
  // and 0.984 with Grace. Speaker 3 reaches only 0.287 with Grace, under the 0.5 threshold, so it
  // stays unmatched.
  const auto matched = match_profiles(prints, profiles, 0.5);
  ASSERT_EQ(matched.size(), 2u);
  EXPECT_EQ(matched.at("Speaker 1"), (Suggestion{"Ada", 1.0}));
  // Speaker 2 is closest to Ada too, but Ada is taken: its next best above the threshold.
  EXPECT_EQ(matched.at("Speaker 2").name, "Grace");
  EXPECT_NEAR(matched.at("Speaker 2").confidence, 0.99, 0.01);
  // The confidence is already rounded to three decimals.
  EXPECT_EQ(matched.at("Speaker 2").confidence, std::round(matched.at("Speaker 2").confidence * 1000) / 1000);
  // Even at a threshold of 0.01, an empty print or one of another length matches nobody.
  EXPECT_TRUE(match_profiles(prints, {{"Empty", {}}, {"Other model", {1, 0, 0}}}, 0.01).empty());
}

TEST(MatchProfiles, EqualScoresGoToTheLaterLabelAndName) {
  // All four pairs score 1.0, so only the tie rule decides: Speaker 2 with Bo goes first, which
  // leaves Ada for Speaker 1.
  const auto matched =
      match_profiles({{"Speaker 1", {1, 0}}, {"Speaker 2", {1, 0}}}, {{"Ada", {1, 0}}, {"Bo", {1, 0}}}, 0.5);
  EXPECT_EQ(matched.at("Speaker 2").name, "Bo");
  EXPECT_EQ(matched.at("Speaker 1").name, "Ada");
}

}  // namespace
}  // namespace brelvo::diarization
