#include "audio/block_recorder.h"

#include "audio/audio_frame.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/posix_io.h"

#include <fcntl.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace brelvo::audio {

namespace {

class FlacWriter : public BlockWriter {
 public:
  FlacWriter(const std::filesystem::path& path, int sample_rate) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    if (!sf_format_check(&info)) {
      throw AudioFileLibraryMissing("recordings are enabled but audio is not saved: this libsndfile cannot write FLAC");
    }
    // Opened here rather than by the library: owner-only, and never through a link in the folder.
    fd_.reset(open_no_follow(path, O_RDWR | O_CREAT | O_TRUNC, 0600));
    if (!fd_.valid()) throw_file_error("create", path);
    file_ = sf_open_fd(fd_.get(), SFM_WRITE, &info, SF_FALSE);
    if (!file_) throw std::runtime_error(sf_strerror(nullptr));
  }
  ~FlacWriter() override {
    try {
      close();
    } catch (...) {
      // The owner closes explicitly when it cares; a destructor must not throw.
    }
  }

  void set_first_sample_time(double epoch_seconds) override {
    if (!file_) return;
    char text[64];
    std::snprintf(text, sizeof text, "first_sample_epoch=%.3f", epoch_seconds);
    sf_set_string(file_, SF_STR_COMMENT, text);
  }

  void write(const std::int16_t* samples, std::size_t count) override {
    if (!file_) throw std::runtime_error("the block file is closed");
    const sf_count_t written = sf_write_short(file_, samples, static_cast<sf_count_t>(count));
    if (written != static_cast<sf_count_t>(count) || sf_error(file_) != SF_ERR_NO_ERROR)
      throw std::runtime_error(sf_strerror(file_));
  }

  void close() override {
    if (!file_) return;
    SNDFILE* file = file_;
    file_ = nullptr;
    const bool closed = sf_close(file) == 0;
    if (fd_.close() != 0 || !closed) throw std::runtime_error("could not close the block file");
  }

 private:
  UniqueFd fd_;
  SNDFILE* file_ = nullptr;
};

void write_pcm(BlockWriter& writer, std::string_view pcm) {
  const std::vector<std::int16_t> samples = pcm_to_samples(pcm);
  writer.write(samples.data(), samples.size());
}

}  // namespace

std::unique_ptr<BlockWriter> open_flac_writer(const std::filesystem::path& path, int sample_rate) {
  return std::make_unique<FlacWriter>(path, sample_rate);
}

std::string block_stamp(double epoch_seconds) {
  const auto t = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(epoch_seconds)));
  return local_format(t, "%Y%m%d-%H%M%S");
}

std::string block_file_name(const std::string& session_id, const std::string& track, int block_number) {
  const std::string suffix = block_number <= 1 ? track : track + "-" + std::to_string(block_number);
  return "recording-" + session_id + "-" + suffix + ".flac";
}

BlockRecorder::BlockRecorder(std::filesystem::path output_dir, std::string session_id, int sample_rate,
                             double silence_gap_s, double block_cap_s, BlockWriterFactory writer_factory)
    : output_dir_(std::move(output_dir)),
      session_id_(std::move(session_id)),
      sample_rate_(sample_rate),
      silence_gap_s_(std::max(1.0, silence_gap_s)),
      block_cap_s_(std::max(1.0, block_cap_s)),
      writer_factory_(std::move(writer_factory)),
      preroll_cap_bytes_(static_cast<std::size_t>(std::floor(PREROLL_SECONDS * sample_rate)) * 2) {
  if (!writer_factory_) {
    writer_factory_ = [rate = sample_rate_](const std::filesystem::path& path) { return open_flac_writer(path, rate); };
  }
}

BlockRecorder::~BlockRecorder() {
  try {
    close();
  } catch (...) {
    // A destructor must not throw, and finalise already drops writer failures.
  }
}

void BlockRecorder::add_audio(const std::string& track, std::string_view pcm, double now, bool is_speech,
                              const StampFunction& stamp) {
  std::lock_guard lock(mutex_);
  close_if_due(now);
  if (awaiting_rebind_ && now - await_start_ > MAX_AWAIT_SECONDS) awaiting_rebind_ = false;
  // After a failed write, the next block opens a second later for every track, whatever the
  // activity, so a full disk costs at most one file per second.
  const bool held_back = reopen_at_ && now < *reopen_at_;
  if (is_speech) last_speech_ = now;
  if (!block_open_ && !awaiting_rebind_ && !held_back && (is_speech || reopen_at_)) {
    reopen_at_.reset();
    roll(now, stamp);
  }
  if (!block_open_) {
    add_preroll(track, pcm);
    preroll_[track].end = now;
    return;
  }
  write(track, pcm, now);
}

void BlockRecorder::fill_outage(const std::string& track, double until) {
  std::lock_guard lock(mutex_);
  close_if_due(until);
  if (auto it = written_.find(track); it != written_.end()) {
    BlockWriter& writer = *writers_.at(track);
    Written& w = it->second;
    std::int64_t missing = std::llround((until - w.first) * sample_rate_) - w.samples;
    // A second at a time, so that a long outage costs no memory.
    static const std::vector<std::int16_t> silence(16000, 0);
    while (missing > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(missing, silence.size()));
      try {
        writer.write(silence.data(), n);
      } catch (...) {
        // As a failed chunk: the block ends, and the next opens with its own first sample.
        finalise("failed", until);
        reopen_at_ = until + REOPEN_AFTER_FAILURE_SECONDS;
        return;
      }
      w.samples += static_cast<std::int64_t>(n);
      missing -= static_cast<std::int64_t>(n);
    }
    return;
  }
  Preroll& pre = preroll_[track];
  if (!pre.end || pre.chunks.empty() || until <= *pre.end) return;
  // The pre-roll keeps only its last 3 s: more silence would just push it out again.
  const auto bytes =
      std::min(static_cast<std::size_t>(std::llround((until - *pre.end) * sample_rate_)) * 2, preroll_cap_bytes_);
  if (bytes == 0) return;
  add_preroll(track, std::string(bytes, '\0'));
  pre.end = until;
}

void BlockRecorder::add_segment(const std::string& track, std::string_view pcm, double now,
                                const StampFunction& stamp) {
  add_audio(track, pcm, now, true, stamp);
}

void BlockRecorder::tick(double now) {
  std::lock_guard lock(mutex_);
  if (block_open_ && last_speech_ && now - *last_speech_ >= silence_gap_s_) finalise("gap", now);
}

std::optional<BlockBoundary> BlockRecorder::take_boundary() {
  std::lock_guard lock(mutex_);
  std::optional<BlockBoundary> out = std::move(pending_boundary_);
  pending_boundary_.reset();
  return out;
}

RebindResult BlockRecorder::rebind(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  RebindResult result{dropped_awaiting_samples_};
  session_id_ = session_id;
  block_number_ = 0;
  awaiting_rebind_ = false;
  dropped_awaiting_samples_ = 0;
  return result;
}

void BlockRecorder::close() {
  std::lock_guard lock(mutex_);
  finalise("close", 0);
}

bool BlockRecorder::awaiting_rebind() const {
  std::lock_guard lock(mutex_);
  return awaiting_rebind_;
}

std::vector<std::filesystem::path> BlockRecorder::paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

std::vector<std::string> BlockRecorder::blocks() const {
  std::lock_guard lock(mutex_);
  return blocks_;
}

std::optional<std::string> BlockRecorder::warning() const {
  std::lock_guard lock(mutex_);
  return warning_;
}

std::string BlockRecorder::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

void BlockRecorder::close_if_due(double now) {
  const bool gap = last_speech_ && now - *last_speech_ >= silence_gap_s_;
  const bool capped = block_start_ && now - *block_start_ >= block_cap_s_;
  if (block_open_ && (gap || capped)) finalise(gap ? "gap" : "cap", now);
}

void BlockRecorder::roll(double now, const StampFunction& stamp) {
  finalise("roll", now);
  blocks_.push_back(stamp ? stamp() : block_stamp(now));
  ++block_number_;
  block_open_ = true;
  block_start_ = now;
}

void BlockRecorder::finalise(const std::string& reason, double now) {
  for (auto& [track, writer] : writers_) {
    try {
      writer->close();
    } catch (...) {
      // A failed close is ignored: the recording's reporting writer already made it the warning.
    }
  }
  writers_.clear();
  written_.clear();
  block_open_ = false;
  block_start_.reset();
  if (reason == "gap" || reason == "cap") {
    pending_boundary_ = BlockBoundary{reason, now};
    awaiting_rebind_ = true;
    await_start_ = now;
  }
}

BlockWriter* BlockRecorder::open_writer(const std::string& track) {
  if (!block_open_) return nullptr;
  const std::filesystem::path path = output_dir_ / block_file_name(session_id_, track, block_number_);
  try {
    std::error_code ec;
    create_private_directories(output_dir_, ec);
    if (ec) throw std::system_error(ec, "create folder " + output_dir_.string());
    std::unique_ptr<BlockWriter> writer = writer_factory_(path);
    if (!writer) throw std::runtime_error("no writer");
    BlockWriter* raw = writer.get();
    writers_[track] = std::move(writer);
    paths_.push_back(path);
    return raw;
  } catch (const AudioFileLibraryMissing& e) {
    warning_ = e.what();
  } catch (const std::exception& e) {
    warning_ = std::string("could not open recording file: ") + e.what();
  }
  return nullptr;
}

void BlockRecorder::write(const std::string& track, std::string_view pcm, double now) {
  BlockWriter* writer = nullptr;
  if (auto it = writers_.find(track); it != writers_.end()) {
    writer = it->second.get();
  } else {
    writer = open_writer(track);
    if (!writer) return;
    Preroll& pre = preroll_[track];
    // `now` is when this chunk arrived: the block starts the pre-roll and the chunk before it.
    const double buffered = static_cast<double>(pre.bytes + pcm.size()) / 2.0 / sample_rate_;
    try {
      writer->set_first_sample_time(now - buffered);
    } catch (...) {
      // The audio is whole without it; only the block's start-time tag is missing.
    }
    written_[track] = Written{now - buffered, 0};
    std::deque<std::string> chunks = std::move(pre.chunks);
    pre.chunks.clear();
    pre.bytes = 0;
    pre.end.reset();
    for (auto it = chunks.begin(); it != chunks.end(); ++it) {
      try {
        write_pcm(*writer, *it);
        written_[track].samples += static_cast<std::int64_t>(it->size() / 2);
      } catch (...) {
        finalise("failed", now);
        for (; it != chunks.end(); ++it) add_preroll(track, *it);
        fail_block(track, pcm, now);
        return;
      }
    }
  }
  try {
    write_pcm(*writer, pcm);
    written_[track].samples += static_cast<std::int64_t>(pcm.size() / 2);
  } catch (...) {
    fail_block(track, pcm, now);
  }
}

void BlockRecorder::fail_block(const std::string& track, std::string_view pcm, double now) {
  // An encoder that failed once goes on writing frames nothing can decode: the block ends here
  // and the chunk waits in the pre-roll for the next one.
  finalise("failed", now);
  add_preroll(track, pcm);
  preroll_[track].end = now;
  reopen_at_ = now + REOPEN_AFTER_FAILURE_SECONDS;
}

void BlockRecorder::add_preroll(const std::string& track, std::string_view pcm) {
  Preroll& pre = preroll_[track];
  pre.chunks.emplace_back(pcm);
  pre.bytes += pcm.size();
  while (pre.bytes > preroll_cap_bytes_ && pre.chunks.size() > 1) {
    const std::size_t size = pre.chunks.front().size();
    pre.bytes -= size;
    if (awaiting_rebind_) dropped_awaiting_samples_ += static_cast<std::int64_t>(size / 2);
    pre.chunks.pop_front();
  }
}

}  // namespace brelvo::audio
