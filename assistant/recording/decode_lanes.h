// The decoding lanes of one recording: final decodes from the decode queue and provisional ones
// from the partial slots, one decode at a time through the gate, and the speculative finals begun
// when the end of speech is heard. Provisional decodes wait for a free core and come no more often
// than their own cost allows. The capture lanes hand their utterances over; decoded finals go to
// the host, provisional lines to the live transcript. Thread-safe: the lanes' bookkeeping is under
// a lock of their own, a leaf that is never held while calling out.
#pragma once

#include "audio/capture.h"
#include "recording/live_transcript.h"
#include "recording/recording_service.h"
#include "transcription/transcriber.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brelvo::recording {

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

struct Speculation;

struct DecodeItem {
  std::optional<std::string> label;
  std::string audio;
  std::int64_t segment = 0;
  double enqueued = 0;
  std::shared_ptr<Speculation> speculation;  // set for a speculative final
  std::shared_ptr<const void> hold;          // let go once the utterance is published or dropped
};

// A final decode begun when the end of speech was heard, during the hangover before the utterance
// closes. It answers the closed utterance when that is its audio plus the units the detector
// heard as silence; speech that resumes drops it. Its members but `cancel` are under the lanes'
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

// Where decoded finals go; called on a final lane's thread, or on a capture lane's thread when a
// speculative final was decoded before its utterance closed.
class DecodeHost {
 public:
  virtual ~DecodeHost() = default;
  virtual double now() const = 0;
  // The final line of utterance `segment` of the source `key` (the label or ""), decoded by
  // `t_done`: for the live transcript, the session ledger and the triggers.
  virtual void final_line(const std::string& key, std::int64_t segment, LiveLine line, double t_done) = 0;
  // A final decode failed; its line is still handed over, without text.
  virtual void decode_failed(const std::string& message) = 0;
};

class DecodeLanes {
 public:
  // `recording_stop`: set when the recording ends; the partial lane and speculation end with it.
  DecodeLanes(LiveTranscript& transcript, audio::StopPtr recording_stop, DecodeHost& host);
  DecodeLanes(const DecodeLanes&) = delete;
  DecodeLanes& operator=(const DecodeLanes&) = delete;

  // What the capture lanes hand over (see LaneHost). `hold` is kept until the utterance's final
  // is published or the utterance is dropped.
  void utterance_closed(const std::optional<std::string>& label, std::string audio, double at,
                        std::shared_ptr<const void> hold = nullptr);
  void utterance_open(const std::optional<std::string>& label, const std::string& audio, double at);
  void end_of_speech(const std::optional<std::string>& label, const std::string& audio, double at);
  void speech_resumed(const std::optional<std::string>& label);

  // The bodies of the lanes' threads: a final lane ends at the end marker, the partial lane when
  // the recording stops or the partials are closed.
  void final_loop(std::shared_ptr<transcription::Transcriber> decoder);
  void partial_loop(std::shared_ptr<transcription::Transcriber> decoder);

  // No utterance comes after this: queues the end marker.
  void end_of_input();
  // Partials no longer start and the running one stops; finals still pass.
  void close_partials();
  // Wakes the partial lane to look at the recording's end.
  void wake_partials();
  // Utterances not yet decoded are skipped, and no speculative final starts (process exit, a
  // stop that timed out).
  void abandon();
  // Stops the final decodes in flight, speculative ones too.
  void cancel_finals();

  // The pause between two hand-offs of an open utterance, from the last partial decode's time.
  double partial_interval() const { return partial_pause_.load(); }
  // Items in the decode queue, end markers included.
  std::size_t queued() const { return decode_queue_.size(); }
  // Utterances waiting in the decode queue.
  std::size_t pending() const;
  // Utterances left undecoded (skipped, cancelled or dropped from a full backlog), and those
  // decoding now: what a stop that timed out leaves out, with `pending`.
  int skipped() const { return skipped_.load(); }
  int in_flight() const { return finals_decoding_.load(); }

 private:
  // The final line of `item`, decoded from `t_dequeue` to `t_done`: latency, then the host.
  void publish_final(const DecodeItem& item, const std::string& text, double t_dequeue, double t_done);
  void cancel_speculations();
  bool partial_is_stale(const std::string& key, std::int64_t seg_id);
  // On the partial lane: whether a partial may decode now, a core being free or the wait for one
  // over.
  bool core_is_free_or_waited(transcription::Transcriber& decoder);

  // Constant.
  LiveTranscript& transcript_;
  const audio::StopPtr recording_stop_;
  DecodeHost& host_;

  // Under the lanes' lock, with the members of each Speculation but `cancel`.
  std::mutex mutex_;
  std::map<std::string, std::int64_t> segment_counters_;
  std::map<std::string, std::int64_t> ending_segments_;  // per source: the open segment whose speech has ended
  std::map<std::string, std::shared_ptr<Speculation>> speculations_;  // per source: the one not yet closed
  // Every speculation still queued or decoding, closed ones too: a stop must reach them all.
  std::vector<std::weak_ptr<Speculation>> live_speculations_;

  // Their own locks.
  BlockingQueue<std::optional<DecodeItem>> decode_queue_;  // none is the end marker
  PartialSlots partial_slots_;
  DecodeGate gate_;
  Event partial_wake_;

  // Atomics, read and written without a lock.
  std::atomic<bool> abandon_{false};
  std::atomic<bool> cancel_finals_{false};
  std::atomic<int> skipped_{0};
  std::atomic<int> finals_decoding_{0};       // final decodes under way (one stuck past a stop is left out)
  std::atomic<int> speculations_dropped_{0};  // decodes wasted on resumed speech
  std::atomic<double> partial_pause_{PARTIAL_INTERVAL_SECONDS};

  // The partial lane's own.
  std::optional<double> core_wait_since_;  // when partials began to wait for a free core
};

// The pause between hand-offs of an open utterance is this many times the last partial
// decode's cost (its CPU time, or its time when longer), so that the partial lane takes at most a
// third of one core, however slow its decodes get and however many threads they run on.
inline constexpr double PARTIAL_PACE = 3.0;
// A partial waits for a free core (Transcriber::room_for_provisional) at most this long, then
// decodes all the same, so that the provisional line still moves on a busy machine.
inline constexpr double PARTIAL_CORE_WAIT_SECONDS = 1.5;

// The pause between partial hand-offs of a source after a partial decode that cost `cost_s`:
// PARTIAL_PACE times it, at least PARTIAL_MIN_INTERVAL_SECONDS.
double next_partial_interval(double cost_s);
// Samples as floats (sample / 32768) with the gain normalisation of quiet speech.
std::vector<float> normalised_audio(std::string_view pcm);

}  // namespace brelvo::recording
