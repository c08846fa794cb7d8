// A model-hub cache with this build's speech-model folders and others beside them, for the
// metrics tests.
#pragma once

#include "support/test_support.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace brelvo::testing {

// Fills `hub` and returns the bytes that count as speech models: the Whisper repositories of the
// model table (a blob and a snapshot link to it) and a Parakeet repository, while a
// faster-whisper folder and another model are not counted.
inline std::uint64_t make_fake_hub(const fs::path& hub) {
  const fs::path whisper = hub / "models--ggerganov--whisper.cpp";
  write_text(whisper / "blobs" / "e1", std::string(100, 'x'));
  fs::create_directories(whisper / "snapshots" / "c1");
  fs::create_symlink("../../blobs/e1", whisper / "snapshots" / "c1" / "ggml-small.en.bin");
  write_text(hub / "models--distil-whisper--distil-small.en" / "blobs" / "e2", std::string(30, 'x'));
  write_text(hub / "models--mlx-community--parakeet-tdt-0.6b-v3" / "blobs" / "e3", std::string(50, 'x'));
  write_text(hub / "models--Systran--faster-whisper-small" / "blobs" / "e4", std::string(1000, 'x'));
  write_text(hub / "models--someone--llm" / "blobs" / "e5", std::string(1000, 'x'));
  struct stat link {};
  ::lstat((whisper / "snapshots" / "c1" / "ggml-small.en.bin").c_str(), &link);
  return 180 + static_cast<std::uint64_t>(link.st_size);
}

}  // namespace brelvo::testing
