#include "audio/echo_canceller.h"

#include "audio/audio_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

namespace brelvo::audio {
namespace {

double power(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum / static_cast<double>(to - from);
}

TEST(EchoCanceller, RemovesTheLoudspeakerFromTheMicrophone) {
  EchoCanceller aec;
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 3000.0);
  const std::size_t total = FRAME_SAMPLES * 270;  // 8.1 s
  std::vector<std::int16_t> reference(total);
  for (auto& s : reference) s = static_cast<std::int16_t>(std::clamp(noise(rng), -32000.0, 32000.0));
  // The microphone hears the loudspeaker 25 ms later at half the level, through a short room.
  std::vector<std::int16_t> mic(total, 0);
  for (std::size_t i = 400; i < total; ++i) {
    mic[i] = static_cast<std::int16_t>(0.5 * reference[i - 400] + (i >= 480 ? 0.2 * reference[i - 480] : 0.0));
  }
  // The microphone thread starts first: its first frame has no reference yet.
  std::vector<std::int16_t> out = pcm_to_samples(aec.process(std::string(FRAME_BYTES, '\0')));
  for (std::size_t pos = 0; pos < total; pos += FRAME_SAMPLES) {
    aec.feed_reference(samples_to_pcm(reference.data() + pos, FRAME_SAMPLES));
    const std::string cleaned = aec.process(samples_to_pcm(mic.data() + pos, FRAME_SAMPLES));
    EXPECT_EQ(cleaned.size() % 320, 0u);
    const auto samples = pcm_to_samples(cleaned);
    out.insert(out.end(), samples.begin(), samples.end());
  }
  ASSERT_EQ(out.size(), total + FRAME_SAMPLES);
  out.erase(out.begin(), out.begin() + FRAME_SAMPLES);
  const std::size_t n = out.size();
  const double erle = 10 * std::log10(power(mic, n - 32000, n) / power(out, n - 32000, n));
  EXPECT_GT(erle, 15.0);
  const EchoStats st = aec.stats();
  ASSERT_TRUE(st.erle_db);
  EXPECT_GT(*st.erle_db, 10.0);
  EXPECT_TRUE(st.aligned);
  EXPECT_EQ(st.processed, static_cast<std::int64_t>(n / 160 + 3));
  EXPECT_EQ(aec.processed_blocks(), st.processed);
  EXPECT_EQ(st.zero_fills, 3) << "only the first frame came before any reference";
  EXPECT_EQ(aec.divergence_guards(), st.divergence_guards);
}

TEST(EchoCanceller, WithoutReferenceTheMicrophonePassesAndZeroFillsAreCounted) {
  EchoCanceller aec;
  std::vector<std::int16_t> speechless(FRAME_SAMPLES);  // 1 kHz, whole periods per frame
  for (int i = 0; i < FRAME_SAMPLES; ++i) speechless[i] = static_cast<std::int16_t>(8000 * std::sin(i * M_PI / 8));
  std::string out;
  for (int f = 0; f < 50; ++f) out += aec.process(samples_to_pcm(speechless));
  EXPECT_EQ(out.size(), 50 * FRAME_BYTES);
  const auto y = pcm_to_samples(out);
  EXPECT_NEAR(power(y, y.size() - 480, y.size()), power(speechless, 0, 480), 0.05 * power(speechless, 0, 480));
  EXPECT_EQ(aec.stats().zero_fills, 150);
  EXPECT_FALSE(aec.stats().aligned);
  EXPECT_FALSE(aec.stats().erle_db);
}

TEST(EchoCanceller, AnyInputLengthAndTwoThreads) {
  EchoCanceller aec;
  EXPECT_EQ(aec.process(std::string(500, '\0')).size(), 320u);  // one 10 ms block, the rest waits
  EXPECT_EQ(aec.process(std::string(140, '\0')).size(), 320u);
  EXPECT_EQ(aec.process("").size(), 0u);
  std::thread reference([&] {
    for (int i = 0; i < 300; ++i) aec.feed_reference(std::string(FRAME_BYTES, '\1'));
  });
  std::size_t produced = 0;
  for (int i = 0; i < 300; ++i) produced += aec.process(std::string(FRAME_BYTES, '\2')).size();
  reference.join();
  EXPECT_EQ(produced, 300 * FRAME_BYTES);
}

}  // namespace
}  // namespace brelvo::audio
