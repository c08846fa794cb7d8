#include "audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <random>

namespace brelvo::audio {
namespace {

std::vector<std::int16_t> tone(int rate, double hz, double amplitude, std::size_t n) {
  std::vector<std::int16_t> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<std::int16_t>(std::lrint(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate)));
  return x;
}

double rms(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

std::vector<std::int16_t> feed_in_pieces(PolyphaseResampler& r, const std::vector<std::int16_t>& x,
                                         const std::vector<std::size_t>& sizes) {
  std::vector<std::int16_t> out;
  std::size_t pos = 0, i = 0;
  while (pos < x.size()) {
    const std::size_t n = std::min(sizes[i++ % sizes.size()], x.size() - pos);
    const auto y = r.process(std::span(x.data() + pos, n));
    out.insert(out.end(), y.begin(), y.end());
    pos += n;
  }
  return out;
}

struct RateCase {
  int in_rate;
  int up;
  int down;
};

class ResamplerRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(ResamplerRates, RatioCountAndPassBandGain) {
  const RateCase c = GetParam();
  PolyphaseResampler r(c.in_rate, 16000);
  EXPECT_EQ(r.up(), c.up);
  EXPECT_EQ(r.down(), c.down);
  const std::size_t n = static_cast<std::size_t>(c.in_rate);  // one second
  const auto in = tone(c.in_rate, 1000.0, 12000.0, n);
  const auto out = r.process(in);
  // After N input samples, floor((N - 1) * up / down) + 1 outputs have been returned.
  EXPECT_EQ(out.size(), (n - 1) * c.up / c.down + 1);
  if (!r.identity()) {
    EXPECT_EQ(r.bank().size(), static_cast<std::size_t>(c.up));
    EXPECT_EQ(r.bank()[0].size(), 49u);
  }
  // A 1 kHz tone keeps its level (unity pass-band gain), measured past the filter's rise.
  EXPECT_NEAR(rms(out, 800, out.size()) / (12000.0 / std::sqrt(2.0)), 1.0, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerRates,
                         ::testing::Values(RateCase{44100, 160, 441}, RateCase{48000, 1, 3}, RateCase{96000, 1, 6},
                                           RateCase{16000, 1, 1}, RateCase{22050, 320, 441}, RateCase{8000, 2, 1}));

TEST(Resampler, IdentityReturnsSamplesUnchangedWithoutFilter) {
  PolyphaseResampler r(16000, 16000);
  EXPECT_TRUE(r.identity());
  EXPECT_TRUE(r.prototype().empty());
  const std::vector<std::int16_t> x = {1, -2, 32767, -32768, 0, 5};
  EXPECT_EQ(r.process(x), x);
}

TEST(Resampler, AnySplitGivesBitIdenticalOutput) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::uniform_int_distribution<std::size_t> size(0, 2000);
  for (int rate : {44100, 48000, 96000, 22050}) {
    std::vector<std::int16_t> x(30000);
    for (auto& s : x) s = static_cast<std::int16_t>(sample(rng));
    PolyphaseResampler whole(rate, 16000);
    const auto expected = whole.process(x);
    std::vector<std::size_t> random_sizes(64);
    for (auto& s : random_sizes) s = size(rng);
    random_sizes[0] = 1;
    for (const auto& sizes : std::vector<std::vector<std::size_t>>{{1}, {7}, {480}, {1440}, {1323}, random_sizes}) {
      PolyphaseResampler pieces(rate, 16000);
      EXPECT_EQ(feed_in_pieces(pieces, x, sizes), expected) << "rate " << rate << " first size " << sizes[0];
    }
  }
}

TEST(Resampler, ToneAboveNewNyquistIsStopped) {
  // The filter's transition band is centred on the new Nyquist limit (8 kHz) and narrows with
  // the input rate's share of it; tones past it must be gone rather than aliased.
  const std::vector<std::pair<int, double>> cases = {{44100, 11000}, {44100, 15000}, {48000, 11000}, {48000, 20000},
                                                     {96000, 14000}, {96000, 30000}, {96000, 45000}};
  for (auto [rate, hz] : cases) {
    {
      PolyphaseResampler r(rate, 16000);
      const auto out = r.process(tone(rate, hz, 30000.0, static_cast<std::size_t>(rate)));
      const double level_db = 20 * std::log10(std::max(rms(out, 800, out.size()), 1e-3) / (30000.0 / std::sqrt(2.0)));
      EXPECT_LT(level_db, -70.0) << rate << " Hz input, " << hz << " Hz tone";
    }
  }
}

TEST(Resampler, EmptyCallAndSingleFirstSample) {
  PolyphaseResampler r(48000, 16000);
  EXPECT_TRUE(r.process(std::vector<std::int16_t>{}).empty());
  EXPECT_EQ(r.process(std::vector<std::int16_t>{1000}).size(), 1u);
  EXPECT_TRUE(r.process(std::vector<std::int16_t>{}).empty());
  // Inputs 1 and 2 complete no new output at 3:1; input 3 completes output 1.
  EXPECT_EQ(r.process(std::vector<std::int16_t>{1, 2}).size(), 0u);
  EXPECT_EQ(r.process(std::vector<std::int16_t>{3}).size(), 1u);
}

TEST(Resampler, FullScaleInputClipsInsteadOfWrapping) {
  PolyphaseResampler r(48000, 16000);
  // A full-scale square wave overshoots at its edges (Gibbs); outputs must clip, not wrap.
  std::vector<std::int16_t> x(48000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i / 240) % 2 ? -32768 : 32767;
  const auto y = r.process(x);
  EXPECT_EQ(*std::max_element(y.begin(), y.end()), 32767);
  EXPECT_EQ(*std::min_element(y.begin(), y.end()), -32768);
  // In each plateau's middle the sign is that of the input: no wrapped samples.
  for (std::size_t k = 100; k + 100 < y.size(); ++k) {
    const std::size_t i = k * 3;
    const std::size_t phase = i % 240;
    if (phase < 60 || phase > 180) continue;
    EXPECT_EQ(y[k] > 0, x[i] > 0) << k;
  }
}

TEST(Resampler, FortyEightKilohertzFilterTaps) {
  PolyphaseResampler r(48000, 16000);
  const auto& h = r.prototype();
  ASSERT_EQ(h.size(), 49u);
  for (std::size_t j = 0; j < h.size(); ++j) EXPECT_NEAR(h[j], h[h.size() - 1 - j], 1e-15);
  EXPECT_NEAR(h[24], 0.333336, 5e-7);
  EXPECT_NEAR(h[23], 0.273881, 5e-7);
  EXPECT_NEAR(h[25], 0.273881, 5e-7);
  EXPECT_LT(std::abs(h[0]), 1e-19);
  EXPECT_LT(std::abs(h[48]), 1e-19);
  EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), 1.0, 1e-12);
  // A constant input settles to the same constant after the filter's length.
  const auto y = r.process(std::vector<std::int16_t>(4800, 1234));
  for (std::size_t k = 20; k < y.size(); ++k) EXPECT_NEAR(y[k], 1234, 1) << k;
}

TEST(Resampler, FortyFourKilohertzPhases) {
  PolyphaseResampler r(44100, 16000);
  ASSERT_EQ(r.prototype().size(), 7681u);
  ASSERT_EQ(r.bank().size(), 160u);
  for (std::size_t p = 0; p < r.bank().size(); ++p) {
    const auto& phase = r.bank()[p];
    ASSERT_EQ(phase.size(), 49u);
    if (p == 0) {
      EXPECT_NE(phase[48], 0.0);
    } else {
      EXPECT_EQ(phase[48], 0.0) << p;
    }
    EXPECT_NEAR(std::accumulate(phase.begin(), phase.end(), 0.0), 1.0, 2e-5) << p;
  }
  // Each 1323-sample block yields 480 samples once the stream runs, and the history stays bounded.
  r.process(std::vector<std::int16_t>(1323, 0));
  for (int b = 0; b < 50; ++b) {
    EXPECT_EQ(r.process(std::vector<std::int16_t>(1323, 100)).size(), 480u);
    EXPECT_LE(r.history_size(), 48u + 1323u);
  }
}

TEST(Resampler, RefusesRatesThatAreNotPositive) {
  for (auto [in, out] : std::vector<std::pair<int, int>>{{0, 16000}, {16000, 0}, {-48000, 16000}, {48000, -1}}) {
    try {
      PolyphaseResampler r(in, out);
      ADD_FAILURE() << in << " -> " << out << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "sample rates must be positive");
    }
  }
}

}  // namespace
}  // namespace brelvo::audio
