// The Parakeet engine's place in this build. Its inference runs on MLX, Apple's GPU array
// library, which exists only on macOS on Apple Silicon and is not part of this build, so the
// engine reports itself unavailable and cannot be built. Safe from any thread.
#pragma once

#include "transcription/model_catalogue.h"
#include "transcription/transcriber.h"

#include <optional>
#include <string>
#include <utility>

namespace brelvo::transcription {

// (true, nullopt) when the Parakeet engine can run here, else (false, why not).
std::pair<bool, std::optional<std::string>> parakeet_supported();

class ParakeetMLXTranscriber : public Transcriber {
 public:
  // Throws std::runtime_error "Parakeet (MLX) unavailable: {reason}" when parakeet_supported()
  // says no, which in this build it always does.
  explicit ParakeetMLXTranscriber(const std::string& model = DEFAULT_PARAKEET_MODEL);

  std::string transcribe(std::span<const float> audio) override;
};

}  // namespace brelvo::transcription
