#include "transcription/parakeet_transcriber.h"

namespace brelvo::transcription {

std::pair<bool, std::optional<std::string>> parakeet_supported() {
#if defined(__APPLE__) && defined(__aarch64__)
  return {false, std::string("the Parakeet engine library (MLX) is not installed: use a build that includes the MLX "
                             "runtime to add it")};
#else
  return {false, std::string("requires macOS on Apple Silicon (MLX)")};
#endif
}

ParakeetMLXTranscriber::ParakeetMLXTranscriber(const std::string& model) {
  const auto [ok, reason] = parakeet_supported();
  if (!ok) throw std::runtime_error("Parakeet (MLX) unavailable: " + reason.value_or("unknown reason"));
  throw std::runtime_error("Parakeet (MLX) unavailable: no decoder for " + model + " in this build");
}

std::string ParakeetMLXTranscriber::transcribe(std::span<const float>) {
  throw TranscriptionError("Parakeet (MLX) unavailable");
}

}  // namespace brelvo::transcription
