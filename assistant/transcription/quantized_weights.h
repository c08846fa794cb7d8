// 8-bit (q8_0) copies of downloaded F16 Whisper files, made once on this machine with whisper.cpp's
// own quantizer. The downloaded file stays exactly as the model-hub cache holds it; the copy lives
// outside "hub", named by the ETag of the blob it was made from, and is used only after a shipped
// speech clip decodes to the same tokens with both files. Safe from any thread; concurrent makers
// of one copy only repeat work (every file lands through temp file + rename).
#pragma once

#include "common/files.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo::transcription {

// A file that cannot be read as, or written from, a ggml Whisper model.
struct QuantizeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// hf_home() / "brelvo-q8_0": beside the hub cache, never inside it.
fs::path quantized_weights_dir();

// The blob name (ETag) a snapshot file of the hub cache links to; nullopt when it is not a link
// into a "blobs" folder or the name is not a valid blob name. Never throws.
std::optional<std::string> source_etag(const fs::path& snapshot_file);

// `dir` / "{etag}.q8_0.bin" for a snapshot file, and the marker "{etag}.q8_0.rejected" left when
// the check kept F16; nullopt without an ETag.
std::optional<fs::path> quantized_path_for(const fs::path& snapshot_file,
                                           const fs::path& dir = quantized_weights_dir());
std::optional<fs::path> rejected_marker_for(const fs::path& snapshot_file,
                                            const fs::path& dir = quantized_weights_dir());

// The file to load for a snapshot file: its checked 8-bit copy when present, else the file itself.
// A stat or two; never throws.
fs::path weights_to_load(const fs::path& snapshot_file);

// Writes the q8_0 form of the F16 ggml Whisper file `f16` to `out` (through a temp file, renamed in
// when complete): the header, mel filters and vocabulary as they are, every 2-D tensor but the
// convolution biases and positional embeddings quantized by ggml_common_quantize_0. Throws
// QuantizeError for a file that is not an F16 Whisper model, FileError for disk failures.
void quantize_whisper_q8_0(const fs::path& f16, const fs::path& out);

// Decodes `clip` (16 kHz mono) greedily, without temperature fallback, and answers the token ids of
// every segment. Throws QuantizeError when the file does not load or the decode fails.
using TokenDecoder = std::function<std::vector<int>(const fs::path& model, std::span<const float> clip)>;
std::vector<int> decode_tokens(const fs::path& model, std::span<const float> clip);

// The speech clip shipped with the program (models/check-speech.raw beside the executable, else in
// the nearest folder above it that holds one: a build folder's root), 16 kHz mono; empty when it
// cannot be read.
std::vector<float> load_check_clip();

struct QuantizeOutcome {
  enum class Result { kUsed, kKeptF16, kFailed, kSkipped };
  Result result = Result::kSkipped;
  std::string detail;       // why, for the log
  double seconds = 0;       // quantization alone
  std::uint64_t bytes = 0;  // of the 8-bit file
};

// Makes the checked 8-bit copy of a snapshot file in `dir` unless it (or the marker of a failed
// check) exists: quantizes, decodes `clip` with both files and keeps the copy only when their
// tokens are equal (else leaves the marker). Writes one log line to standard error. Never throws.
QuantizeOutcome make_quantized_weights(const fs::path& snapshot_file, std::span<const float> clip, const fs::path& dir,
                                       const TokenDecoder& decoder = decode_tokens);

}  // namespace brelvo::transcription
