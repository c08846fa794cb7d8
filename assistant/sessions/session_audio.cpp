/*
 * Reads and writes mono FLAC through one owning wrapper around a descriptor and a libsndfile
 * handle. Joining and cutting both check their input first, then open an output (which announces
 * it to the hook), pump samples through a shared buffer and call finish(). Only finish() reports a
 * failed close or sync; the destructor closes silently. No state outlives a call.
 */
#include "sessions/session_audio.h"

#include "common/posix_io.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace brelvo {
namespace {

// Buffers hold this many shorts, which is enough for this many frames only because a mono frame is
// a single short. Both copying functions therefore refuse other channel counts before they read.
constexpr sf_count_t kChunkFrames = 1 << 16;
// Owns the descriptor and the library handle together. The destructor body closes the handle
// before the members are destroyed, so the descriptor is still open while the library finishes
// with it.
class SoundFile {
 public:
  SoundFile(const fs::path& path, int mode, SF_INFO& info) : path_(path) {
    if (mode == SFM_WRITE) {
      // Owner-only like every meeting file, and never written through a link.
      fd_.reset(open_no_follow(path, O_RDWR | O_CREAT | O_TRUNC, 0600));
      if (!fd_.valid()) throw_file_error("create", path);
      // SF_FALSE tells the library not to close the descriptor, so finish() can still sync through
      // it after sf_close.
      file_ = sf_open_fd(fd_.get(), mode, &info, SF_FALSE);
    } else {
      // Read under its own name: a link swapped in since the listing is not followed.
      fd_.reset(open_no_follow(path, O_RDONLY));
      if (!fd_.valid()) throw_file_error("open", path);
      file_ = sf_open_fd(fd_.get(), mode, &info, SF_FALSE);
    }
    // There is no handle to ask after a failed open, so the null argument fetches the library's
    // last open error. The descriptor is released by its own member although this destructor will
    // not run.
    if (!file_) throw AudioCodecError("open " + path.filename().string() + ": " + sf_strerror(nullptr));
  }
  ~SoundFile() {
    if (file_) sf_close(file_);
  }
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;
  SoundFile(SoundFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), file_(std::exchange(other.file_, nullptr)) {}

  SNDFILE* get() const { return file_; }

  // Closes a written file and syncs it, so a plan never names a file that is not whole on disk.
  void finish() {
    // The handle is given up before closing, so the destructor does not close it a second time if
    // a step below throws. Syncing comes after sf_close because closing writes out the encoder's
    // last data.
    SNDFILE* f = std::exchange(file_, nullptr);
    if (sf_close(f) != 0) throw AudioCodecError("close " + path_.filename().string());
    if (fd_.valid()) {
      if (::fsync(fd_.get()) != 0 || fd_.close() != 0) throw AudioCodecError("sync " + path_.filename().string());
      return;
    }
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) throw AudioCodecError("sync " + path_.filename().string());
  }

 private:
  fs::path path_;
  UniqueFd fd_;  // held for a written file: the library does not own it
  SNDFILE* file_ = nullptr;
};

SF_INFO flac_format(int sample_rate) {
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  return info;
}

SoundFile open_output(const fs::path& path, int sample_rate, const FileStepHook& hook,
                      std::optional<double> first_sample_epoch = std::nullopt) {
  // Runs before the file is opened, because opening truncates whatever stands at the path.
  before_change(hook, "write", path);
  SF_INFO info = flac_format(sample_rate);
  SoundFile out(path, SFM_WRITE, info);
  // The note must be set before any samples are written, since FLAC keeps its comments ahead of
  // the audio. Three decimals keep it to the millisecond.
  if (first_sample_epoch) {
    char text[64];
    std::snprintf(text, sizeof text, "first_sample_epoch=%.3f", *first_sample_epoch);
    sf_set_string(out.get(), SF_STR_COMMENT, text);
  }
  return out;
}

SF_INFO read_info(const fs::path& path) {
  SF_INFO info{};
  SoundFile probe(path, SFM_READ, info);
  return info;
}

// Copies up to `frames` frames (all when negative) from `in` to `out`; returns how many.
std::int64_t copy_frames(const SoundFile& in, const SoundFile& out, std::int64_t frames, const fs::path& name,
                         std::vector<short>& buffer) {
  std::int64_t copied = 0;
  while (frames < 0 || copied < frames) {
    // For 100000 frames this asks for 65536 and then 34464. The loop also ends when the input runs
    // out, so the result can be smaller than `frames`.
    sf_count_t want = frames < 0 ? kChunkFrames : std::min<sf_count_t>(kChunkFrames, frames - copied);
    sf_count_t got = sf_readf_short(in.get(), buffer.data(), want);
    if (got <= 0) break;
    if (sf_writef_short(out.get(), buffer.data(), got) != got)
      throw AudioCodecError("write " + name.filename().string() + ": " + sf_strerror(out.get()));
    copied += got;
  }
  return copied;
}

SF_INFO open_mono(const fs::path& path) {
  SF_INFO info = read_info(path);
  if (info.channels != 1) throw AudioCodecError(path.filename().string() + " is not a mono block");
  return info;
}

}  // namespace

std::optional<double> first_sample_note(const char* comment) {
  if (!comment) return std::nullopt;
  constexpr std::string_view key = "first_sample_epoch=";
  const std::string_view text(comment);
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string value(text.substr(at + key.size()));
  char* end = nullptr;
  const double epoch = std::strtod(value.c_str(), &end);
  // Rejects text with no number at its start as well as "nan" and "inf", which strtod accepts.
  // Text after the number is ignored.
  if (end == value.c_str() || !std::isfinite(epoch)) return std::nullopt;
  return epoch;
}

void require_flac(const std::string& what_needs_it) {
  SF_INFO info = flac_format(16000);
  if (!sf_format_check(&info))
    throw audio::AudioFileLibraryMissing(what_needs_it +
                                         " needs the audio-file library (libsndfile with FLAC), "
                                         "which is not installed");
}

FlacInfo flac_info(const fs::path& path) {
  SF_INFO info{};
  SoundFile probe(path, SFM_READ, info);
  if (info.channels != 1) throw AudioCodecError(path.filename().string() + " is not a mono block");
  return FlacInfo{static_cast<std::int64_t>(info.frames), info.samplerate,
                  first_sample_note(sf_get_string(probe.get(), SF_STR_COMMENT))};
}

void flac_join(const std::vector<fs::path>& inputs, const fs::path& output, int sample_rate, const FileStepHook& hook) {
  // Every input is checked before the output is created, so a missing or non-mono block leaves an
  // existing output untouched. Samples are copied without resampling, so the inputs must already
  // be at `sample_rate`.
  for (const auto& in : inputs) open_mono(in);
  SoundFile out = open_output(output, sample_rate, hook);
  std::vector<short> buffer(kChunkFrames);
  for (const auto& path : inputs) {
    SF_INFO info{};
    SoundFile in(path, SFM_READ, info);
    copy_frames(in, out, -1, output, buffer);
  }
  out.finish();
}

void flac_cut(const fs::path& input, std::int64_t cut_frame, const fs::path& head, const fs::path& tail,
              const FileStepHook& hook) {
  const FlacInfo info = flac_info(input);
  std::optional<double> tail_epoch;
  // With a first sample at 1000.0, a rate of 16000 and a cut at frame 40000, the tail starts at
  // 1002.5.
  if (info.first_sample_epoch && info.sample_rate > 0)
    tail_epoch = *info.first_sample_epoch + static_cast<double>(cut_frame) / info.sample_rate;
  std::vector<short> buffer(kChunkFrames);
  {
    SF_INFO read{};
    SoundFile in(input, SFM_READ, read);
    // A negative cut fails here, before either output exists. It must not reach the head's copy
    // below, where copy_frames would take it as "all frames".
    if (sf_seek(in.get(), cut_frame, SEEK_SET) < 0) throw AudioCodecError("seek in " + input.filename().string());
    SoundFile out = open_output(tail, info.sample_rate, hook, tail_epoch);
    copy_frames(in, out, -1, tail, buffer);
    out.finish();
  }
  SF_INFO read{};
  // Opened afresh because the first handle has read to the end; this one starts at frame 0.
  SoundFile in(input, SFM_READ, read);
  SoundFile out = open_output(head, info.sample_rate, hook, info.first_sample_epoch);
  copy_frames(in, out, cut_frame, head, buffer);
  out.finish();
}

}  // namespace brelvo
