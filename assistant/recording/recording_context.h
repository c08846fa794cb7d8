// Internal to the recorder: the shared context of one recording (its signals, queues, decoder,
// threads and state) and the small thread tools it is built from. Every thread of a recording
// holds the context it was started with, so a later recording never reaches an earlier one's
// threads, and a context outlives any thread that still runs. Fields are guarded by the service
// lock (Core::mutex) unless their comment says otherwise.
#pragma once

#include "recording/capture_lane.h"
#include "recording/live_transcript.h"
#include "recording/recording_service.h"
#include "recording/session_ledger.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace brelvo::recording {

// The recorder's state; its texts ("idle", "recording", ...) appear only in the status.
enum class RecorderState { idle, starting, recording, stopping, error };
const char* state_text(RecorderState state);

// A signal that can be set, cleared and waited on with a time-out.
using Event = audio::StopSignal;

// An unbounded FIFO shared by producer and consumer threads.
template <class T>
class BlockingQueue {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }
  // Pushes `item`; when more than `max` items would be queued, first takes out the oldest one
  // that `droppable` accepts and returns it.
  template <class Pred>
  std::optional<T> push_bounded(T item, std::size_t max, Pred droppable) {
    std::optional<T> dropped;
    {
      std::lock_guard lock(mutex_);
      if (items_.size() >= max) {
        for (auto it = items_.begin(); it != items_.end(); ++it) {
          if (droppable(*it)) {
            dropped = std::move(*it);
            items_.erase(it);
            break;
          }
        }
      }
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return dropped;
  }
  T pop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !items_.empty(); });
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  template <class Pred>
  std::size_t count_if(Pred pred) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(), pred));
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// One decode at a time, finals first. A final waits only for the decode that runs; a partial
// starts only while no final is pending (queued, waiting or decoding), and the running partial is
// asked to stop (its cancel flag) as soon as a final is queued. Partial lines are provisional and
// latest-only, so one that gives way loses nothing. Thread-safe.
class DecodeGate {
 public:
  // A final is queued; `final_done` ends it (decoded, skipped or dropped).
  void final_queued();
  void final_done();
  // Blocks until the final may decode; `leave` ends its turn.
  void enter_final();
  // Blocks while a final is pending or a decode runs; false once the gate is closed (then not
  // entered).
  bool enter_partial();
  void leave();
  // Partials no longer enter and the running one is asked to stop; finals still pass.
  void close();
  // Set while a final is pending (or the gate is closed): the running partial should stop.
  const std::atomic<bool>& partial_cancel() const { return partial_cancel_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int finals_pending_ = 0;
  bool busy_ = false;
  bool closed_ = false;
  std::atomic<bool> partial_cancel_{false};
};

// A thread that reports its end, so it can be joined with a time-out. A handle is started once
// and never re-assigned. Its destructor joins (or, run on the thread itself as the last owner of
// its context lets go, detaches a thread that is returning and touches nothing more).
class Worker {
 public:
  Worker() = default;
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start(std::function<void()> body);
  bool started() const { return done_ != nullptr; }
  // Whether the body has not yet returned.
  bool running() const { return done_ && !done_->is_set(); }
  // Waits up to `seconds` for the body to return.
  bool wait(double seconds) const { return !done_ || done_->wait(seconds); }
  // Waits for the end and joins.
  void join();
  // Joins when the body has returned within `seconds`; else leaves the thread running.
  bool join_for(double seconds);

 private:
  std::thread thread_;
  std::shared_ptr<Event> done_;
};

struct SourcePair {
  std::optional<std::string> label;
  audio::DeviceId device;
};

struct Speculation;

struct DecodeItem {
  std::optional<std::string> label;
  std::string audio;
  std::int64_t segment = 0;
  double enqueued = 0;
  std::shared_ptr<Speculation> speculation;  // set for a speculative final
};

// A final decode begun when the end of speech was heard, during the hangover before the utterance
// closes. It answers the closed utterance when that is its audio plus the units the detector
// heard as silence; speech that resumes drops it. Its members but `cancel` are under the service
// lock.
struct Speculation {
  std::string audio;                 // the open utterance when its speech ended
  std::atomic<bool> cancel{false};   // stops its decode
  bool dropped = false;              // never to be published
  bool decoded = false;              // the decode has ended (`text` is its result when it did not fail)
  std::optional<std::string> text;   // the decode's text
  double t_dequeue = 0, t_done = 0;  // when its decode began and ended
  std::optional<DecodeItem> closed;  // the utterance it answers, once closed
};

struct PartialSlot {
  std::optional<std::string> label;
  std::int64_t seg_id = 0;
  std::string audio;
  double t_set = 0;
  double t_start = 0;
};

// The newest open utterance of each source for the provisional decodes: a newer one replaces
// the one not yet taken, and sources are served in the order they first handed one over.
// Thread-safe.
class PartialSlots {
 public:
  void put(const std::string& key, PartialSlot slot) {
    std::lock_guard lock(mutex_);
    if (std::find(order_.begin(), order_.end(), key) == order_.end()) order_.push_back(key);
    slots_[key] = std::move(slot);
  }
  void drop(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto it = slots_.find(key); it != slots_.end()) it->second.reset();
  }
  std::optional<PartialSlot> take() {
    std::lock_guard lock(mutex_);
    for (const std::string& key : order_) {
      auto it = slots_.find(key);
      if (it != slots_.end() && it->second) {
        std::optional<PartialSlot> slot = std::move(it->second);
        it->second.reset();
        return slot;
      }
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, std::optional<PartialSlot>> slots_;
};

// What every recording of one service shares: the service lock, the setup and the identifiers
// minted so far.
struct RecordingService::Core {
  explicit Core(RecorderSetup setup);
  double now() const { return setup.clock(); }

  mutable std::mutex mutex;  // the service lock: held for bookkeeping only
  RecorderSetup setup;
  SessionIdMint ids;
};

// What the status warning is chosen from, first match winning: the microphone's outage, the
// system audio's reconnection, the recorder's own warning (a handler or block write failure,
// a stop that timed out, the block recorder's), a decode queue falling behind, a microphone
// that has stayed near silence.
struct WarningFacts {
  RecorderState state = RecorderState::idle;
  std::optional<std::string> mic_error;  // its message
  std::optional<std::string> reconnecting;
  std::optional<std::string> warning;
  std::size_t queued = 0;
  bool mic_muted = false;
  std::optional<double> recording_for;  // seconds since the session started
  double mic_peak = 0;
  // Whether a final line came from another source than "Others"; asked only when it matters.
  std::function<bool()> heard_not_only_others;
};
std::optional<std::string> status_warning(const WarningFacts& facts);

// The lifecycle core of one recording: its state and sources under the service lock, joined to
// its capture lanes, its live transcript and its session ledger, each with a lock of its own,
// and to its decoding lanes by the blocking queues.
struct RecordingService::Recording : LaneHost, std::enable_shared_from_this<Recording> {
  explicit Recording(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core;
  fs::path output_dir;

  // Lifecycle.
  RecorderState state = RecorderState::starting;
  std::optional<std::string> error;
  audio::DeviceId device;
  audio::DeviceId system_device;
  std::vector<SourcePair> sources;
  bool two_sources = false;
  std::string engine;
  std::string model;
  double loading_since = 0;
  bool save_transcripts = true;
  bool save_recordings = false;
  double gap_s = 300.0;
  double cap_s = 3600.0;
  std::optional<std::string> warning;
  std::optional<json> mic_error;
  std::optional<json> system_audio_error;
  std::optional<std::string> reconnecting;
  std::vector<std::shared_ptr<CaptureLane>> lanes;  // the current generation's
  double earlier_mic_peak = 0;                      // the microphone peak of earlier generations
  std::atomic<bool> muted{false};                   // read by capture threads without the lock
  std::map<std::string, std::int64_t> segment_counters;
  std::map<std::string, std::int64_t> ending_segments;  // per source: the open segment whose speech has ended
  std::map<std::string, std::shared_ptr<Speculation>> speculations;  // per source: the one not yet closed
  // Every speculation still queued or decoding, closed ones too: a stop must reach them all.
  std::vector<std::weak_ptr<Speculation>> live_speculations;
  std::atomic<int> speculations_dropped{0};  // decodes wasted on resumed speech

  // Session identity, rollover and manifest values (its own locks); set by `start`.
  std::unique_ptr<SessionLedger> ledger;
  // Capture lanes feed the block recorder under this lock until it is closed; shutdown closes
  // it while a lane may still run.
  std::mutex blocks_mutex;
  std::shared_ptr<audio::BlockRecorder> blocks;  // under blocks_mutex
  bool blocks_closed = false;                    // under blocks_mutex
  mutable std::mutex write_failure_mutex;        // a leaf lock
  std::optional<std::string> write_failure;      // the first failed block write, under its lock
  std::optional<std::string> manifest_failure;   // the last failed manifest write, under the same lock
  std::vector<std::string> unfinished_sessions;  // sessions whose manifest failed, under the same lock

  // Triggers and questions.
  bool triggers_enabled = false;
  json trigger_rules = json::array();
  double context_seconds = 45.0;
  double forward_seconds = 15.0;
  bool question_watch = false;
  std::vector<std::string> user_names;
  BlockingQueue<std::optional<json>> trigger_queue;  // its own lock; none is the end marker

  // Signals (their own locks; the pointers are replaced under the service lock).
  audio::StopPtr recording_stop = std::make_shared<audio::StopSignal>();
  audio::StopPtr generation_stop = std::make_shared<audio::StopSignal>();
  std::optional<audio::DeviceId> change_request;
  Event change_done;
  Event partial_wake;
  Event capture_done;                      // the capture loop is left and the block recorder closed
  Event finished;                          // every thread but the supervisor has ended and the decoder is released
  Event stopped;                           // `stop` or `shutdown` has written the files
  std::atomic<bool> abandon{false};        // skip utterances not yet decoded (process exit, a stop that timed out)
  std::atomic<bool> cancel_finals{false};  // stops the final decodes in flight
  std::atomic<int> skipped{0};             // utterances left undecoded by the two above or a full backlog
  std::atomic<int> finals_decoding{0};     // final decodes under way (one stuck past a stop is left out)
  std::atomic<bool> decoder_ready{false};  // the decoder is built (lines can still come)
  DecodeGate gate;

  std::shared_ptr<audio::EchoCanceller> aec;  // the current generation's, or none

  // Live transcript (its own lock).
  LiveTranscript transcript;
  std::atomic<double> partial_pause{PARTIAL_INTERVAL_SECONDS};  // read without the lock
  BlockingQueue<std::optional<DecodeItem>> decode_queue;        // its own lock; none is the end marker

  PartialSlots partial_slots;  // its own lock

  // Threads.
  Worker supervisor;

  double now() const override { return core->now(); }
  bool has_two_sources_locked() const { return sources.size() == 2; }

  // What the capture lanes hand over.
  bool mic_muted() const override { return muted.load(); }
  double partial_interval() const override { return partial_pause.load(); }
  void utterance_closed(const std::optional<std::string>& label, std::string audio, double at) override;
  void utterance_open(const std::optional<std::string>& label, const std::string& audio, double at) override;
  void end_of_speech(const std::optional<std::string>& label, const std::string& audio, double at) override;
  void speech_resumed(const std::optional<std::string>& label, double at) override;
  void block_audio(const std::string& track, std::string_view audio, double at, bool speech) override;

  // recording_service.cpp: lifecycle and capture.
  void run();
  void capture_generations(const std::shared_ptr<audio::BlockRecorder>& recorder);
  void capture(std::optional<std::string> label, audio::DeviceId device, audio::StopPtr generation);
  void fail(const std::string& message);
  void rebuild_sources_locked();
  void level_report();
  StopSummary summary_locked() const;
  // Writes the files and ends the stop; `stop_warning` becomes the recorder's warning.
  StopSummary finish_stop(const std::optional<std::string>& stop_warning = std::nullopt);
  // Hands the sessions a failed write or manifest left unfinished to the repair handler.
  void request_repair(const StopSummary& summary);
  std::size_t pending_decodes() const;
  audio::BlockWriterFactory reporting_writers(audio::BlockWriterFactory inner);
  std::int64_t next_segment_locked(const std::optional<std::string>& label);
  void close_blocks();
  void report_block_write_failure(const std::string& detail);

  // live_transcript.cpp: decoding lanes, events, status.
  void transcribe_loop(std::shared_ptr<transcription::Transcriber> decoder);
  // The final line of `item`, decoded from `t_dequeue` to `t_done`: latency, transcript, ledger,
  // triggers.
  void publish_final(const DecodeItem& item, const std::string& text, double t_dequeue, double t_done);
  // Stops every speculative decode (a stop or shutdown that cancels the finals).
  void cancel_speculations();
  void partial_loop(std::shared_ptr<transcription::Transcriber> decoder);
  void trigger_loop();
  bool partial_is_stale(const std::string& key, std::int64_t seg_id);
  void enqueue_triggers(const LiveLine& line, const std::string& session);
  void enqueue_question(const LiveLine& line, const std::string& session);
  WarningFacts warning_facts_locked() const;
  // The recorder's own warning, else the first failed block write, else the block recorder's.
  std::optional<std::string> own_warning_locked() const;
  double mic_peak_locked() const;
  // The status record; its line list is converted outside the service lock by `status`.
  json status_locked(bool with_lines = true) const;

  // source_recovery.cpp: resilient sources, drop and source change.
  std::unique_ptr<audio::FrameStream> resilient_mic_frames(const audio::DeviceId& device, audio::StopPtr generation);
  std::unique_ptr<audio::FrameStream> resilient_system_frames(const audio::DeviceId& device, audio::StopPtr generation);
  void drop_others_capture(const std::string& message, const std::string& kind);
  void set_mic_unavailable(const std::string& detail);
  void clear_mic_unavailable();
  void set_system_reconnecting();
  void clear_system_reconnecting();
  bool records_allowed_locked() const { return state == RecorderState::recording && !recording_stop->is_set(); }

  // session_identity.cpp: rollover and manifests through the ledger.
  void rollover_session(const audio::BlockBoundary& boundary);
  // Writes the manifest of `closed`, or of the current session, with the latency and echo
  // canceller figures. A failure is kept for the stop's warning and its repair.
  void write_manifest(std::optional<ManifestInput> closed = std::nullopt);
  // The stop's warning: `warning` joined with the block write and manifest failures it does not
  // already name.
  std::optional<std::string> stop_warning_with_failures(std::optional<std::string> warning) const;
};

// Helpers shared by the recorder's files.
std::string device_label(const audio::DeviceId& device);
json device_to_json(const audio::DeviceId& device);
bool device_is_none(const audio::DeviceId& device);
std::string label_key(const std::optional<std::string>& label);
// strftime of the local time of `epoch` seconds.
std::string local_time_text(double epoch, const char* format);
double round_to(double value, int decimals);
// Writes "[recorder] " + text as one line on standard error.
void recorder_log(const std::string& text);
// The pause between partial decodes of a source after one took `decode_s`: 1.5 times it,
// between PARTIAL_MIN_INTERVAL_SECONDS and PARTIAL_INTERVAL_SECONDS.
double next_partial_interval(double decode_s);
// Samples as floats (sample / 32768) with the gain normalisation of quiet speech.
std::vector<float> normalised_audio(std::string_view pcm);
// "[at] label text" lines in speech order joined by "\n".
std::string transcript_text(const std::vector<LiveLine>& sorted_lines);
// The answer of a stop whose decoding did not end in time.
std::string stop_timeout_warning(double timeout_s, int undecoded);
// The status with `download_mb` added while it is "starting" (looks at the model cache on disk;
// call it outside the service lock).
json with_download_figure(json status, const std::string& model);

}  // namespace brelvo::recording
