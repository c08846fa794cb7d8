#include "transcription/quantized_weights.h"

#include "common/ids.h"
#include "common/program_files.h"
#include "transcription/hub_cache.h"
#include "transcription/transcriber.h"
#include "transcription/whisper_transcriber.h"

#include "common-ggml.h"
#include "ggml.h"
#include "whisper.h"

#include <chrono>
#include <cstdio>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

namespace brelvo::transcription {

namespace {

constexpr int32_t kHparamCount = 11;  // n_vocab .. n_mels, then ftype
constexpr int32_t kFtypeF16 = 1;

template <typename T>
bool read_value(std::ifstream& in, T& value) {
  return static_cast<bool>(in.read(reinterpret_cast<char*>(&value), sizeof(value)));
}

template <typename T>
void write_value(std::ofstream& out, const T& value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Copies `n` bytes from `in` to `out`.
bool copy_bytes(std::ifstream& in, std::ofstream& out, std::uint64_t n) {
  std::vector<char> buffer(1 << 16);
  while (n > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer.size()));
    if (!in.read(buffer.data(), static_cast<std::streamsize>(chunk))) return false;
    out.write(buffer.data(), static_cast<std::streamsize>(chunk));
    n -= chunk;
  }
  return true;
}

void fsync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw FileError("open " + path.string());
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) throw FileError("fsync " + path.string());
}

// The header, mel filters and vocabulary, with the file type rewritten as the quantizer's.
void copy_header(std::ifstream& in, std::ofstream& out, const fs::path& f16) {
  const std::string where = f16.string();
  uint32_t magic = 0;
  if (!read_value(in, magic) || magic != GGML_FILE_MAGIC) throw QuantizeError("not a ggml model file: " + where);
  write_value(out, magic);
  int32_t hparams[kHparamCount] = {};
  for (int32_t& value : hparams) {
    if (!read_value(in, value)) throw QuantizeError("truncated model header: " + where);
  }
  if (hparams[kHparamCount - 1] != kFtypeF16) {
    throw QuantizeError("not an F16 model (file type " + std::to_string(hparams[kHparamCount - 1]) + "): " + where);
  }
  hparams[kHparamCount - 1] = GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR + GGML_FTYPE_MOSTLY_Q8_0;
  for (const int32_t value : hparams) write_value(out, value);

  int32_t n_mel = 0;
  int32_t n_fft = 0;
  if (!read_value(in, n_mel) || !read_value(in, n_fft) || n_mel < 0 || n_fft < 0) {
    throw QuantizeError("bad mel filters: " + where);
  }
  write_value(out, n_mel);
  write_value(out, n_fft);
  if (!copy_bytes(in, out, static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * sizeof(float))) {
    throw QuantizeError("truncated mel filters: " + where);
  }

  int32_t n_vocab = 0;
  if (!read_value(in, n_vocab) || n_vocab < 0) throw QuantizeError("bad vocabulary: " + where);
  write_value(out, n_vocab);
  for (int32_t i = 0; i < n_vocab; ++i) {
    uint32_t len = 0;
    if (!read_value(in, len) || len > 4096) throw QuantizeError("bad vocabulary entry: " + where);
    write_value(out, len);
    if (!copy_bytes(in, out, len)) throw QuantizeError("truncated vocabulary: " + where);
  }
}

// "{dir}/.{name}.tmp-{pid}-{hex}": the shape that sweep_orphaned_temp_files removes.
fs::path temp_beside(const fs::path& path) {
  return path.parent_path() /
         ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + random_hex(8));
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

fs::path quantized_weights_dir() {
  return hf_home() / "brelvo-q8_0";
}

std::optional<std::string> source_etag(const fs::path& snapshot_file) {
  std::error_code ec;
  if (!fs::is_symlink(snapshot_file, ec)) return std::nullopt;
  const fs::path target = fs::canonical(snapshot_file, ec);
  if (ec || target.parent_path().filename() != "blobs") return std::nullopt;
  std::string name = target.filename().string();
  if (!is_valid_blob_name(name)) return std::nullopt;
  return name;
}

std::optional<fs::path> quantized_path_for(const fs::path& snapshot_file, const fs::path& dir) {
  const auto etag = source_etag(snapshot_file);
  if (!etag) return std::nullopt;
  return dir / (*etag + ".q8_0.bin");
}

std::optional<fs::path> rejected_marker_for(const fs::path& snapshot_file, const fs::path& dir) {
  const auto etag = source_etag(snapshot_file);
  if (!etag) return std::nullopt;
  return dir / (*etag + ".q8_0.rejected");
}

fs::path weights_to_load(const fs::path& snapshot_file) {
  try {
    const auto q8 = quantized_path_for(snapshot_file);
    std::error_code ec;
    if (q8 && fs::is_regular_file(*q8, ec)) return *q8;
  } catch (...) {
    // an unreadable copy leaves the download as it is
  }
  return snapshot_file;
}

void quantize_whisper_q8_0(const fs::path& f16, const fs::path& out) {
  // the example does this once to set up ggml's half-precision tables
  {
    ggml_init_params params = {0, nullptr, false};
    ggml_free(ggml_init(params));
  }
  std::ifstream in(f16, std::ios::binary);
  if (!in) throw QuantizeError("cannot read " + f16.string());
  // Refuse what is not an F16 model before anything is created.
  {
    std::ofstream discard;
    copy_header(in, discard, f16);
    in.seekg(0);
  }
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);
  if (ec) throw FileError("create " + out.parent_path().string() + ": " + ec.message());
  const fs::path tmp = temp_beside(out);
  try {
    std::ofstream fout(tmp, std::ios::binary | std::ios::trunc);
    if (!fout) throw FileError("create " + tmp.string());
    copy_header(in, fout, f16);
    const std::vector<std::string> to_skip = {
        "encoder.conv1.bias",
        "encoder.conv2.bias",
        "encoder.positional_embedding",
        "decoder.positional_embedding",
    };
    if (!ggml_common_quantize_0(in, fout, GGML_FTYPE_MOSTLY_Q8_0, {".*"}, to_skip)) {
      throw QuantizeError("whisper.cpp's quantizer refused " + f16.string());
    }
    if (in.bad()) throw QuantizeError("cannot read " + f16.string());
    fout.close();
    if (!fout) throw FileError("write " + tmp.string());
    fsync_path(tmp, O_RDONLY);
    fs::rename(tmp, out, ec);
    if (ec) throw FileError("rename onto " + out.string() + ": " + ec.message());
    fsync_path(out.parent_path(), O_RDONLY | O_DIRECTORY);
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
}

std::vector<int> decode_tokens(const fs::path& model, std::span<const float> clip) {
  ensure_whisper_library();
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), cparams);
  if (!ctx) throw QuantizeError("cannot load " + model.string());
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = 2;
  params.no_context = true;
  params.temperature_inc = 0.0f;
  params.language = "en";
  params.initial_prompt = INITIAL_PROMPT;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  const int rc = whisper_full(ctx, params, clip.data(), static_cast<int>(clip.size()));
  std::vector<int> tokens;
  if (rc == 0) {
    for (int s = 0; s < whisper_full_n_segments(ctx); ++s) {
      for (int t = 0; t < whisper_full_n_tokens(ctx, s); ++t) tokens.push_back(whisper_full_get_token_id(ctx, s, t));
    }
  }
  whisper_free(ctx);
  if (rc != 0) throw QuantizeError("decode failed with " + model.string());
  return tokens;
}

std::vector<float> load_check_clip() {
  const auto found = find_program_file(fs::path("models") / "check-speech.raw");
  std::vector<float> clip;
  if (!found) return clip;
  const fs::path& path = *found;
  try {
    const auto bytes = read_file_following_links(path);  // shipped beside the program, maybe as a link
    if (!bytes) return clip;
    clip.reserve(bytes->size() / 2);
    for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
      const auto lo = static_cast<uint8_t>((*bytes)[i]);
      const auto hi = static_cast<uint8_t>((*bytes)[i + 1]);
      clip.push_back(static_cast<float>(static_cast<int16_t>(lo | (hi << 8))) / 32768.0f);
    }
  } catch (const std::exception&) {
    clip.clear();
  }
  return clip;
}

QuantizeOutcome make_quantized_weights(const fs::path& snapshot_file, std::span<const float> clip, const fs::path& dir,
                                       const TokenDecoder& decoder) {
  QuantizeOutcome outcome;
  const std::string name = snapshot_file.filename().string();
  const auto finish = [&](QuantizeOutcome::Result result, std::string detail) {
    outcome.result = result;
    outcome.detail = std::move(detail);
    std::fprintf(stderr, "[backend] 8-bit weights for %s: %s\n", name.c_str(), outcome.detail.c_str());
    return outcome;
  };
  try {
    const auto q8 = quantized_path_for(snapshot_file, dir);
    const auto marker = rejected_marker_for(snapshot_file, dir);
    if (!q8 || !marker) return finish(QuantizeOutcome::Result::kSkipped, "no ETag for the downloaded file; using F16");
    std::error_code ec;
    if (fs::exists(*q8, ec) || fs::exists(*marker, ec)) {
      outcome.result = QuantizeOutcome::Result::kSkipped;
      outcome.detail = "already made";
      return outcome;
    }
    if (clip.empty()) return finish(QuantizeOutcome::Result::kFailed, "no check clip shipped; using F16");

    // A copy half-made when its process died is hundreds of megabytes: clear those first.
    sweep_orphaned_temp_files(dir);
    // Quantize beside the final name; only a checked file takes that name.
    const fs::path candidate = temp_beside(*q8);
    const auto started = std::chrono::steady_clock::now();
    quantize_whisper_q8_0(snapshot_file, candidate);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    outcome.bytes = size_or_zero(candidate);

    std::vector<int> f16_tokens;
    std::vector<int> q8_tokens;
    try {
      f16_tokens = decoder(snapshot_file, clip);
      q8_tokens = decoder(candidate, clip);
    } catch (...) {
      fs::remove(candidate, ec);
      throw;
    }
    char figures[96];
    std::snprintf(figures, sizeof figures, " (quantized in %.2f s, %.1f MB)", outcome.seconds,
                  static_cast<double>(outcome.bytes) / 1e6);
    if (f16_tokens != q8_tokens || f16_tokens.empty()) {
      fs::remove(candidate, ec);
      write_file_atomic(*marker, f16_tokens.empty() ? "no tokens from the F16 file\n" : "tokens differ\n",
                        {.owner_only = false});  // in the shared model cache
      return finish(
          QuantizeOutcome::Result::kKeptF16,
          std::string(f16_tokens.empty() ? "the check clip gave no tokens" : "the check clip decoded differently") +
              "; staying on F16" + figures);
    }
    fs::rename(candidate, *q8, ec);
    if (ec) {
      fs::remove(candidate, ec);
      return finish(QuantizeOutcome::Result::kFailed, "cannot keep the 8-bit file; using F16");
    }
    return finish(QuantizeOutcome::Result::kUsed, "checked, in use from the next model load" + std::string(figures));
  } catch (const std::exception& e) {
    return finish(QuantizeOutcome::Result::kFailed, std::string(e.what()) + "; using F16");
  } catch (...) {
    return finish(QuantizeOutcome::Result::kFailed, "unknown failure; using F16");
  }
}

}  // namespace brelvo::transcription
