// Activity-gated recording: one FLAC file per track per block. A block opens on speech (with up
// to 3 s of pre-roll per track), takes every frame while open, and closes after a silence gap or
// at the block cap; those two closes are session boundaries that wait for the owner to `rebind`
// to a new session identifier. All state is under one reentrant lock: capture threads call
// add_audio concurrently while a supervisor calls tick/take_boundary/rebind/close. The recorder
// never calls out to its owner.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo::audio {

inline constexpr double PREROLL_SECONDS = 3.0;
inline constexpr double MAX_AWAIT_SECONDS = PREROLL_SECONDS;
// After a failed write the block closes; the next one opens no sooner than this.
inline constexpr double REOPEN_AFTER_FAILURE_SECONDS = 1.0;

// Writes one block file of one track. write/close may throw: a failed write ends the block (the
// next opens for every track a second later, numbered on); a failed close is ignored.
class BlockWriter {
 public:
  virtual ~BlockWriter() = default;
  virtual void write(const std::int16_t* samples, std::size_t count) = 0;
  virtual void close() = 0;
  // Notes the wall-clock time (epoch seconds) of the block's first sample, before the first
  // write: speaker separation lines the transcript up with the audio by it.
  virtual void set_first_sample_time(double epoch_seconds) { (void)epoch_seconds; }
};

// Opens a writer for a block file (replacing an existing file).
using BlockWriterFactory = std::function<std::unique_ptr<BlockWriter>(const std::filesystem::path& path)>;

// The audio-file library cannot write FLAC on this system.
class AudioFileLibraryMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A 16-bit mono FLAC file at `sample_rate` through libsndfile; closed by close() or destruction.
// Throws AudioFileLibraryMissing when libsndfile lacks FLAC, std::runtime_error when the file
// cannot be created.
std::unique_ptr<BlockWriter> open_flac_writer(const std::filesystem::path& path, int sample_rate);

struct BlockBoundary {
  std::string reason;  // "gap" or "cap"
  double at = 0;       // epoch seconds
};

struct RebindResult {
  std::int64_t dropped_awaiting_samples = 0;
};

// Local "%Y%m%d-%H%M%S" of epoch seconds.
std::string block_stamp(double epoch_seconds);

// "recording-{session}-{track}.flac" for block 1 (or 0), "recording-{session}-{track}-{n}.flac" after.
std::string block_file_name(const std::string& session_id, const std::string& track, int block_number);

class BlockRecorder {
 public:
  using StampFunction = std::function<std::string()>;

  // Silence gap and block cap below 1 s are raised to 1 s. Without a writer factory, blocks are
  // FLAC files at `sample_rate`.
  BlockRecorder(std::filesystem::path output_dir, std::string session_id, int sample_rate = 16000,
                double silence_gap_s = 300.0, double block_cap_s = 3600.0, BlockWriterFactory writer_factory = {});
  // Closes the open block, so no file is left unfinished on any path out.
  ~BlockRecorder();
  BlockRecorder(const BlockRecorder&) = delete;
  BlockRecorder& operator=(const BlockRecorder&) = delete;

  // Feeds one chunk of one track at `now` (epoch seconds) with the segmenter's activity verdict.
  void add_audio(const std::string& track, std::string_view pcm, double now, bool is_speech,
                 const StampFunction& stamp = {});
  // add_audio with is_speech true.
  void add_segment(const std::string& track, std::string_view pcm, double now, const StampFunction& stamp = {});
  // The track's source was lost and is back: what it missed up to `until` (epoch seconds, the
  // start of its next chunk) becomes silence, in its open block or its pre-roll, so the track
  // stays on the wall clock. Nothing happens for a track that has no audio before the outage.
  void fill_outage(const std::string& track, double until);
  // Closes the open block ("gap" boundary) once the silence gap has passed without speech.
  void tick(double now);
  // The pending boundary, cleared by taking it; nullopt when none.
  std::optional<BlockBoundary> take_boundary();
  // Continues under a new session identifier (block numbers start again at 1).
  RebindResult rebind(const std::string& session_id);
  // Closes the open block without a boundary.
  void close();

  bool awaiting_rebind() const;
  // Every file opened over the recorder's life, in opening order (rebind does not reset it).
  std::vector<std::filesystem::path> paths() const;
  // The start stamp of every block opened.
  std::vector<std::string> blocks() const;
  // The last file-opening problem, if any.
  std::optional<std::string> warning() const;
  std::string session_id() const;
  double silence_gap() const { return silence_gap_s_; }
  double block_cap() const { return block_cap_s_; }

 private:
  struct Preroll {
    std::deque<std::string> chunks;
    std::size_t bytes = 0;
    std::optional<double> end;  // when the newest chunk arrived
  };
  // A track's file in the open block: where its first sample sits on the wall clock, and how
  // many samples it holds.
  struct Written {
    double first = 0;
    std::int64_t samples = 0;
  };

  void close_if_due(double now);
  void roll(double now, const StampFunction& stamp);
  void finalise(const std::string& reason, double now);
  void write(const std::string& track, std::string_view pcm, double now);
  BlockWriter* open_writer(const std::string& track);
  void add_preroll(const std::string& track, std::string_view pcm);
  void fail_block(const std::string& track, std::string_view pcm, double now);

  mutable std::recursive_mutex mutex_;
  std::filesystem::path output_dir_;
  std::string session_id_;
  int sample_rate_;
  double silence_gap_s_;
  double block_cap_s_;
  BlockWriterFactory writer_factory_;
  std::map<std::string, std::unique_ptr<BlockWriter>> writers_;
  std::map<std::string, Written> written_;  // beside writers_
  int block_number_ = 0;
  bool block_open_ = false;
  std::optional<double> block_start_;
  std::optional<double> last_speech_;
  std::vector<std::string> blocks_;
  std::vector<std::filesystem::path> paths_;
  std::optional<std::string> warning_;
  std::map<std::string, Preroll> preroll_;
  std::size_t preroll_cap_bytes_;
  bool awaiting_rebind_ = false;
  double await_start_ = 0;
  std::optional<BlockBoundary> pending_boundary_;
  std::int64_t dropped_awaiting_samples_ = 0;
  std::optional<double> reopen_at_;  // set by a failed write
};

}  // namespace brelvo::audio
