#include "audio/resampler.h"

#include "audio/audio_frame.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace brelvo::audio {

double bessel_i0(double x) {
  // Power series sum (x/2)^(2k) / (k!)^2; converges quickly for the window's arguments (<= beta).
  const double q = x * x / 4.0;
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k < 500; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

namespace {

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

}  // namespace

PolyphaseResampler::PolyphaseResampler(int in_rate, int out_rate, int half_len)
    : in_rate_(in_rate), out_rate_(out_rate) {
  if (in_rate <= 0 || out_rate <= 0) throw std::invalid_argument("sample rates must be positive");
  if (half_len < 1) throw std::invalid_argument("half_len must be at least 1");
  const int g = std::gcd(in_rate, out_rate);
  up_ = out_rate / g;
  down_ = in_rate / g;
  if (identity()) return;

  const int n = 2 * half_len * up_ + 1;
  const double cutoff = 1.0 / std::max(up_, down_);
  constexpr double beta = 8.0;
  const double i0_beta = bessel_i0(beta);
  prototype_.resize(n);
  double total = 0.0;
  for (int j = 0; j < n; ++j) {
    const double m = j - (n - 1) / 2.0;
    const double r = 2.0 * j / (n - 1) - 1.0;
    const double w = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
    prototype_[j] = cutoff * sinc(cutoff * m) * w;
    total += prototype_[j];
  }
  for (double& tap : prototype_) tap *= up_ / total;

  taps_ = (n + up_ - 1) / up_;
  bank_.assign(up_, std::vector<double>(taps_, 0.0));
  reversed_bank_.assign(up_, std::vector<double>(taps_, 0.0));
  for (int p = 0; p < up_; ++p) {
    for (int t = 0; t < taps_; ++t) {
      const long idx = p + static_cast<long>(t) * up_;
      bank_[p][t] = idx < n ? prototype_[idx] : 0.0;
      reversed_bank_[p][taps_ - 1 - t] = bank_[p][t];
    }
  }
  history_.assign(taps_ - 1, 0.0);
  base_ = -(taps_ - 1);
}

std::vector<std::int16_t> PolyphaseResampler::process(std::span<const std::int16_t> samples) {
  if (identity()) return {samples.begin(), samples.end()};

  history_.reserve(history_.size() + samples.size());
  for (std::int16_t s : samples) history_.push_back(s);

  const std::int64_t last = base_ + static_cast<std::int64_t>(history_.size()) - 1;
  if (last < 0) return {};
  const std::int64_t k_max = last * up_ / down_;
  if (k_max < next_output_) return {};

  std::vector<std::int16_t> out;
  out.reserve(static_cast<std::size_t>(k_max - next_output_ + 1));
  for (std::int64_t k = next_output_; k <= k_max; ++k) {
    const std::int64_t i = k * down_ / up_;
    const int p = static_cast<int>((k * down_) % up_);
    // y_k = sum_t x[i - t] * bank[p][t], evaluated over the window x[i - taps + 1 .. i].
    const double* x = history_.data() + (i - (taps_ - 1) - base_);
    const double* h = reversed_bank_[p].data();
    // Four partial sums let the compiler vectorise; the order is fixed, so any split of the
    // input still gives the same bits.
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    int t = 0;
    for (; t + 4 <= taps_; t += 4) {
      acc[0] += x[t] * h[t];
      acc[1] += x[t + 1] * h[t + 1];
      acc[2] += x[t + 2] * h[t + 2];
      acc[3] += x[t + 3] * h[t + 3];
    }
    for (; t < taps_; ++t) acc[0] += x[t] * h[t];
    const double y = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    const double rounded = std::nearbyint(y);  // default rounding mode: halves to even
    out.push_back(static_cast<std::int16_t>(std::clamp(rounded, -32768.0, 32767.0)));
  }
  next_output_ = k_max + 1;

  const std::int64_t keep_from = next_output_ * down_ / up_ - (taps_ - 1);
  const std::int64_t drop = std::min<std::int64_t>(keep_from - base_, static_cast<std::int64_t>(history_.size()));
  if (drop > 0) {
    history_.erase(history_.begin(), history_.begin() + drop);
    base_ += drop;
  }
  return out;
}

std::string PolyphaseResampler::process_pcm(std::string_view pcm) {
  if (identity()) return std::string(pcm.substr(0, pcm.size() & ~std::size_t{1}));
  const std::vector<std::int16_t> in = pcm_to_samples(pcm);
  return samples_to_pcm(process(in));
}

}  // namespace brelvo::audio
