#include "audio/echo_canceller.h"

#include <dlfcn.h>
#include <speex/speex_echo.h>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

namespace brelvo::audio {

namespace {

constexpr int BLOCK = 160;           // 10 ms at 16 kHz
constexpr int FILTER_LENGTH = 6400;  // 400 ms of echo tail
// More reference than MAX_LEAD waiting means the microphone fell behind: the oldest is dropped,
// keeping RESYNC_LEAD.
constexpr std::size_t MAX_LEAD = 4800;
constexpr std::size_t RESYNC_LEAD = 480;
constexpr double LOUD_POWER = 1e4;  // mean square of a block worth measuring (about -30 dBFS)
constexpr int ERLE_MIN_BLOCKS = 50;

// The few speexdsp entry points, resolved once per process.
struct SpeexApi {
  decltype(&speex_echo_state_init) init = nullptr;
  decltype(&speex_echo_state_destroy) destroy = nullptr;
  decltype(&speex_echo_cancellation) cancel = nullptr;
  decltype(&speex_echo_state_reset) reset = nullptr;
  decltype(&speex_echo_ctl) ctl = nullptr;
  std::string error;
};

const SpeexApi& speex_api() {
  static const SpeexApi api = [] {
    SpeexApi a;
    void* lib = dlopen("libspeexdsp.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      a.error = std::string("libspeexdsp is not available: ") + (why ? why : "not found");
      return a;
    }
    a.init = reinterpret_cast<decltype(a.init)>(dlsym(lib, "speex_echo_state_init"));
    a.destroy = reinterpret_cast<decltype(a.destroy)>(dlsym(lib, "speex_echo_state_destroy"));
    a.cancel = reinterpret_cast<decltype(a.cancel)>(dlsym(lib, "speex_echo_cancellation"));
    a.reset = reinterpret_cast<decltype(a.reset)>(dlsym(lib, "speex_echo_state_reset"));
    a.ctl = reinterpret_cast<decltype(a.ctl)>(dlsym(lib, "speex_echo_ctl"));
    if (!a.init || !a.destroy || !a.cancel || !a.reset || !a.ctl) a.error = "libspeexdsp lacks the echo canceller";
    return a;
  }();
  return api;
}

double mean_square(const std::int16_t* x, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum / n;
}

}  // namespace

struct EchoCanceller::Impl {
  const SpeexApi* api = nullptr;
  SpeexEchoState* state = nullptr;
  std::deque<std::int16_t> reference;
  std::vector<std::int16_t> mic_carry;
  bool primed = false;
  double lag_samples = 0;
  double mic_power = 0;
  double out_power = 0;
  int loud_blocks = 0;
  EchoStats counts;
};

EchoCanceller::EchoCanceller() : impl_(std::make_unique<Impl>()) {
  const SpeexApi& api = speex_api();
  if (!api.error.empty()) throw EchoCancellerUnavailable(api.error);
  impl_->api = &api;
  impl_->state = api.init(BLOCK, FILTER_LENGTH);
  if (!impl_->state) throw EchoCancellerUnavailable("could not create the echo canceller state");
  int rate = 16000;
  api.ctl(impl_->state, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
}

EchoCanceller::~EchoCanceller() {
  if (impl_->state) impl_->api->destroy(impl_->state);
}

void EchoCanceller::feed_reference(std::string_view pcm) {
  std::lock_guard lock(mutex_);
  const std::size_t n = pcm.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    std::int16_t s;
    std::memcpy(&s, pcm.data() + 2 * i, 2);
    impl_->reference.push_back(s);
  }
  if (impl_->reference.size() > MAX_LEAD) {
    impl_->reference.erase(impl_->reference.begin(), impl_->reference.end() - RESYNC_LEAD);
  }
}

std::string EchoCanceller::process(std::string_view pcm) {
  std::lock_guard lock(mutex_);
  Impl& s = *impl_;
  const std::size_t n = pcm.size() / 2;
  const std::size_t old = s.mic_carry.size();
  s.mic_carry.resize(old + n);
  if (n) std::memcpy(s.mic_carry.data() + old, pcm.data(), n * 2);

  const std::size_t blocks = s.mic_carry.size() / BLOCK;
  std::string out(blocks * BLOCK * 2, '\0');
  std::int16_t ref[BLOCK];
  std::int16_t cleaned[BLOCK];
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::int16_t* mic = s.mic_carry.data() + b * BLOCK;
    // Reference and microphone are paired in arrival order: the loudspeaker's sound reaches the
    // microphone after the system audio shows it, so the filter sees the echo's cause first.
    if (s.reference.size() >= static_cast<std::size_t>(BLOCK)) {
      std::copy(s.reference.begin(), s.reference.begin() + BLOCK, ref);
      s.reference.erase(s.reference.begin(), s.reference.begin() + BLOCK);
      s.primed = true;
    } else {
      // No reference in time: cancel against silence.
      std::memset(ref, 0, sizeof ref);
      s.primed = false;
      ++s.counts.zero_fills;
    }
    s.api->cancel(s.state, mic, ref, cleaned);

    const double p_mic = mean_square(mic, BLOCK);
    const double p_out = mean_square(cleaned, BLOCK);
    if (p_mic > LOUD_POWER && p_out > 4.0 * p_mic) {
      // The adaptive filter diverged (output louder than input): start it afresh, pass the input.
      s.api->reset(s.state);
      std::memcpy(cleaned, mic, sizeof cleaned);
      ++s.counts.divergence_guards;
    } else if (mean_square(ref, BLOCK) > LOUD_POWER && p_mic > LOUD_POWER) {
      s.mic_power = 0.98 * s.mic_power + 0.02 * p_mic;
      s.out_power = 0.98 * s.out_power + 0.02 * p_out;
      ++s.loud_blocks;
    }
    s.lag_samples = 0.95 * s.lag_samples + 0.05 * static_cast<double>(s.reference.size());
    std::memcpy(out.data() + b * BLOCK * 2, cleaned, sizeof cleaned);
    ++s.counts.processed;
  }
  s.mic_carry.erase(s.mic_carry.begin(), s.mic_carry.begin() + static_cast<std::ptrdiff_t>(blocks * BLOCK));
  return out;
}

EchoStats EchoCanceller::stats() const {
  std::lock_guard lock(mutex_);
  EchoStats st = impl_->counts;
  if (impl_->loud_blocks >= ERLE_MIN_BLOCKS && impl_->out_power > 0) {
    st.erle_db = std::round(100.0 * 10.0 * std::log10(impl_->mic_power / impl_->out_power)) / 100.0;
  }
  st.lag_ms = std::round(impl_->lag_samples / 16.0);
  st.aligned = impl_->primed;
  return st;
}

std::int64_t EchoCanceller::divergence_guards() const {
  std::lock_guard lock(mutex_);
  return impl_->counts.divergence_guards;
}

std::int64_t EchoCanceller::processed_blocks() const {
  std::lock_guard lock(mutex_);
  return impl_->counts.processed;
}

}  // namespace brelvo::audio
