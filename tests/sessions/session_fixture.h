// Session files for the tests of the rearranging operations: FLAC blocks of known samples,
// transcripts and manifests, and a snapshot of a whole folder to compare two outcomes.
#pragma once

#include "audio_test_util.h"
#include "common/json_text.h"
#include "sessions/manifest.h"
#include "support/test_support.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace brelvo::testing {

// `n` samples that differ from those of any other `seed`, so joined or cut audio shows its origin.
inline std::vector<std::int16_t> known_samples(std::size_t n, int seed) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] =
        static_cast<std::int16_t>(static_cast<int>((i * 31 + static_cast<std::size_t>(seed) * 7919) % 20011) - 10005);
  return out;
}

inline std::vector<std::int16_t> joined(std::initializer_list<std::vector<std::int16_t>> parts) {
  std::vector<std::int16_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::string block_file(const std::string& id, const std::string& track) {
  return "recording-" + id + (track.empty() ? "" : "-" + track) + ".flac";
}

// Writes the block and returns its samples.
inline std::vector<std::int16_t> put_block(const fs::path& dir, const std::string& id, const std::string& track,
                                           const std::vector<std::int16_t>& samples) {
  fs::create_directories(dir);
  write_flac_file(dir / block_file(id, track), samples);
  return samples;
}

// The bytes of standard base64 text (as the audio route answers them).
inline std::string decoded_base64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  std::size_t pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : (!text.empty() && text.back() == '=');
  out.resize(out.size() - pad);
  return out;
}

inline std::vector<std::int16_t> samples_of(const fs::path& path) {
  return read_audio_file(path);
}

// Every regular file directly in `dir`: FLAC files by their samples, others by their bytes.
inline std::map<std::string, std::string> folder_snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    if (name.ends_with(".flac")) {
      auto s = read_audio_file(e.path());
      out[name] = "samples:" + std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
    } else {
      out[name] = read_text(e.path());
    }
  }
  return out;
}

}  // namespace brelvo::testing
