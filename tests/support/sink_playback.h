// Plays samples into a sink of the private test sound server, for tests that link libpulse-simple.
#pragma once

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brelvo::testing {

// Plays 48 kHz mono samples into `sink` and waits until they have been played; an error text,
// or empty.
inline std::string play_into_sink(const std::string& sink, const std::vector<std::int16_t>& pcm) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
  int err = 0;
  pa_simple* s =
      pa_simple_new(nullptr, "brelvo-test", PA_STREAM_PLAYBACK, sink.c_str(), "speech", &spec, nullptr, nullptr, &err);
  if (!s) return pa_strerror(err);
  std::string result;
  if (pa_simple_write(s, pcm.data(), pcm.size() * 2, &err) < 0 || pa_simple_drain(s, &err) < 0) {
    result = pa_strerror(err);
  }
  pa_simple_free(s);
  return result;
}

}  // namespace brelvo::testing
