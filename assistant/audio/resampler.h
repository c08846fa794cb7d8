// Streaming rational resampler for signed 16-bit mono audio: a polyphase FIR with a
// Kaiser-windowed sinc low-pass whose state carries across calls, so any split of the input gives
// bit-identical output. One instance serves one stream; not safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo::audio {

class PolyphaseResampler {
 public:
  // Throws std::invalid_argument("sample rates must be positive") when a rate is 0 or negative
  // (or half_len is below 1). An identity pair (equal rates) builds no filter.
  PolyphaseResampler(int in_rate, int out_rate, int half_len = 24);

  // Feeds a block (possibly empty) and returns every output sample that the input seen so far
  // fully determines and that was not returned before. Identity pairs return the input as is.
  std::vector<std::int16_t> process(std::span<const std::int16_t> samples);
  // The same on little-endian PCM bytes (an odd trailing byte is ignored).
  std::string process_pcm(std::string_view pcm);

  int in_rate() const { return in_rate_; }
  int out_rate() const { return out_rate_; }
  int up() const { return up_; }
  int down() const { return down_; }
  bool identity() const { return up_ == 1 && down_ == 1; }
  // The prototype filter (2 * half_len * up + 1 taps, summing to up) and its polyphase bank
  // (`up` phases of 2 * half_len + 1 taps); both empty for an identity pair.
  const std::vector<double>& prototype() const { return prototype_; }
  const std::vector<std::vector<double>>& bank() const { return bank_; }
  // Samples currently kept as history (bounded by taps - 1 plus one call's input).
  std::size_t history_size() const { return history_.size(); }

 private:
  int in_rate_;
  int out_rate_;
  int up_ = 1;
  int down_ = 1;
  int taps_ = 0;
  std::vector<double> prototype_;
  std::vector<std::vector<double>> bank_;
  std::vector<std::vector<double>> reversed_bank_;
  std::vector<double> history_;
  std::int64_t base_ = 0;
  std::int64_t next_output_ = 0;
};

// Zeroth-order modified Bessel function of the first kind, to double precision.
double bessel_i0(double x);

}  // namespace brelvo::audio
