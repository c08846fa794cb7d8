// Voice-activity segmentation: turns one source's continuous 16 kHz PCM into utterances, with a
// ring of recent units that opens an utterance on mostly speech and closes it on mostly silence
// (or after 15 s). Two back-ends share the contract: the WebRTC detector (30 ms frames) and the
// Silero model (32 ms windows). A segmenter belongs to one thread and has no lock.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brelvo::audio {

inline constexpr int VAD_AGGRESSIVENESS = 2;
inline constexpr int PADDING_MS = 600;
inline constexpr int MAX_SEGMENT_SECONDS = 15;
inline constexpr double VAD_TRIGGER_RATIO = 0.5;
inline constexpr double VAD_RELEASE_RATIO = 0.9;
// The end of speech is heard once this share of the ring's units in a row, the newest, are
// silent: about 0.24 s, well before the utterance closes.
inline constexpr double END_HEARD_RATIO = 0.4;
inline constexpr int SILERO_WINDOW_SAMPLES = 512;
inline constexpr std::size_t SILERO_WINDOW_BYTES = 1024;
inline constexpr int SILERO_CONTEXT_SAMPLES = 64;
inline constexpr double SILERO_SPEECH_THRESHOLD = 0.5;

// The voice-activity back-end cannot be constructed (model or detector missing or failing).
class VadUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Segmenter {
 public:
  virtual ~Segmenter();

  // Feeds a chunk of PCM of any length (a remainder shorter than one unit waits for the next
  // chunk). Returns the utterance completed during this call, else nullopt. A chunk long enough to
  // complete several utterances hands back the first; the others are returned, oldest first, by
  // the following calls (an empty chunk is enough to collect them).
  std::optional<std::string> add_frame(std::string_view pcm);
  // Returns the open utterance and resets to closed with an empty ring; nullopt (and nothing
  // changed) when none is open. Utterances completed but not yet handed over are returned first,
  // joined in front of the open one, so no audio is lost. The sub-unit remainder is not included.
  std::optional<std::string> flush();
  // The open utterance's audio so far (empty when closed); changes nothing.
  std::string peek() const;
  // True while an utterance is open.
  bool triggered() const { return triggered_; }
  // True while an utterance is open and its newest units are silence enough to have ended it:
  // it closes if the silence goes on, and it is open still (this turns false) if speech resumes.
  // Changes no boundary.
  bool end_heard() const { return triggered_ && trailing_silent_ >= end_heard_units_; }

  std::size_t unit_bytes() const { return unit_bytes_; }
  std::size_t ring_capacity() const { return ring_capacity_; }
  std::size_t force_cut_units() const { return force_cut_units_; }
  // The back-end's name: "silero" or "webrtcvad".
  virtual std::string backend_name() const = 0;

 protected:
  Segmenter(std::size_t unit_bytes, std::size_t ring_capacity, std::size_t force_cut_units);
  // The speech verdict for one unit of exactly unit_bytes().
  virtual bool unit_is_speech(std::string_view unit) = 0;

 private:
  void process_unit(std::string_view unit);
  void emit();
  void push_ring(std::string_view unit, bool speech);
  void clear_ring();

  std::size_t unit_bytes_;
  std::size_t ring_capacity_;
  std::size_t force_cut_units_;
  std::string remainder_;
  std::deque<std::pair<std::string, bool>> ring_;
  std::size_t ring_speech_ = 0;
  bool triggered_ = false;
  std::string voiced_;
  std::size_t voiced_units_ = 0;
  std::size_t trailing_silent_ = 0;
  std::size_t end_heard_units_;
  std::deque<std::string> completed_;
};

// WebRTC detector, mode VAD_AGGRESSIVENESS, on 30 ms frames: ring 20 frames, force cut at 500.
class VADSegmenter : public Segmenter {
 public:
  // Throws VadUnavailable when the detector cannot be created.
  VADSegmenter();
  ~VADSegmenter() override;
  std::string backend_name() const override { return "webrtcvad"; }

 protected:
  bool unit_is_speech(std::string_view unit) override;

 private:
  struct Detector;
  std::unique_ptr<Detector> detector_;
};

// A probability of speech in [0, 1] for one window of SILERO_WINDOW_BYTES of PCM.
using SpeechProbability = std::function<double(std::string_view window)>;

// One Silero stream: the shared model plus this stream's recurrent state, which runs on across
// calls for the stream's whole life. Not shared between threads.
class SileroStream {
 public:
  // Loads (once per process and path) the converted model; throws VadUnavailable on failure.
  explicit SileroStream(const std::filesystem::path& model_path);
  ~SileroStream();
  SileroStream(const SileroStream&) = delete;
  SileroStream& operator=(const SileroStream&) = delete;
  // Probability of speech of one window (SILERO_WINDOW_BYTES of PCM; shorter input is padded
  // with silence). Throws VadUnavailable when the model fails to run.
  double prob(std::string_view window);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where the converted Silero model is looked for: "models/ggml-silero-vad.bin" beside the running
// program, else in the nearest folder above it that holds one (a build folder's root).
std::filesystem::path default_silero_model_path();

// Silero windows of 512 samples: ring 18 windows, force cut at 468 (14.976 s).
class SileroVADSegmenter : public Segmenter {
 public:
  // Without `probability`, opens a SileroStream on `model_path` (default_silero_model_path()
  // when empty); throws VadUnavailable when that fails.
  explicit SileroVADSegmenter(SpeechProbability probability = {}, std::filesystem::path model_path = {});
  ~SileroVADSegmenter() override;
  std::string backend_name() const override { return "silero"; }

 protected:
  bool unit_is_speech(std::string_view unit) override;

 private:
  std::unique_ptr<SileroStream> stream_;
  SpeechProbability probability_;
};

struct SegmenterOptions {
  std::filesystem::path silero_model_path;  // empty: default_silero_model_path()
};

// A new segmenter: Silero when it can be constructed, else the WebRTC one. The first call of the
// process logs the choice on standard error ("[recorder] VAD backend: silero", or
// "[recorder] VAD backend: webrtcvad (silero unavailable: {e})"). Throws VadUnavailable when
// neither back-end can be built.
std::unique_ptr<Segmenter> build_segmenter(const SegmenterOptions& options = {});

// What the recording service is given to make one segmenter per capture thread.
using SegmenterFactory = std::function<std::unique_ptr<Segmenter>()>;

}  // namespace brelvo::audio
