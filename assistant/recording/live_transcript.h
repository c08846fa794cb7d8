// The live transcript of one recording: final and partial lines, the numbered event log and
// `seq` numbers, the reservations that let a partial and its final share a `seq`, echo
// suppression and the latency records. Thread-safe under its own lock, which it never holds
// while calling out; readers get copies, and the line list a poll reads is rebuilt only when a
// line changes, so a poll costs the same however long the session is.
#pragma once

#include "recording/recording_service.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brelvo::recording {

struct FinalLatency {
  double audio_s = 0, queue_s = 0, decode_s = 0, e2e_s = 0;
};
struct PartialLatency {
  double decode_s = 0, age_s = 0;
};

// "[at] label text" lines in speech order, each ended by "\n": a transcript file's text.
std::string transcript_text(const std::vector<LiveLine>& sorted_lines);

class LiveTranscript {
 public:
  // The final decode of utterance `segment` of the source `key` (the label or ""): takes its
  // reservation and marks the utterance final. A line with empty text, or one judged an echo
  // (only when `two_sources`; `now` is its decode completion), retracts a published partial of
  // the utterance; otherwise the line is published with the reserved `seq` (or a new one),
  // replacing that partial. Returns the published line.
  std::optional<LiveLine> add_final(const std::string& key, std::int64_t segment, LiveLine line, bool two_sources,
                                    double now);

  // Publishes a partial line of utterance `segment` unless the utterance is already final;
  // reserves the `seq` its final will carry. Returns whether it was published.
  bool add_partial(const std::string& key, std::int64_t segment, LiveLine line);
  // Whether the utterance `segment` of `key` has had its final decode.
  bool is_final(const std::string& key, std::int64_t segment) const;

  void record_final_latency(const FinalLatency& latency);
  void record_partial_latency(const PartialLatency& latency);
  // {final, partial, queue_depth} with averages and maxima.
  json latency_summary(std::size_t queue_depth) const;

  // Final and partial lines in speech order: the list status and a reset answer carry.
  std::shared_ptr<const std::vector<LiveLine>> lines() const;
  // Final lines in speech order.
  std::vector<LiveLine> finals() const;
  // Final lines whose `ts` is at least `since`, in speech order.
  std::vector<LiveLine> finals_since(double since) const;
  // Label texts of the final lines with center - back <= ts <= center + forward, joined by "\n".
  std::string context_window(double center, double back, double forward) const;
  // Whether any final line has a speaker other than "Others" (or none).
  bool has_line_not_from_others() const;
  std::int64_t suppressed() const;
  std::int64_t event_count() const;

  // {ev, events} of the kept events numbered above `cursor`, or {ev, reset: true, lines}.
  json events_since(std::int64_t cursor) const;

  struct Split {
    std::vector<LiveLine> closed;   // final lines spoken before the boundary, in speech order
    std::vector<LiveLine> carried;  // the others, which stay
    std::int64_t suppressed = 0;    // the closed session's suppressed count
  };
  // A session boundary at `at`: moves the earlier final lines out, clears the partial lines and
  // the suppressed count; numbering, reservations, marks and latency records stay.
  Split split_at(double at);

 private:
  void emit_locked(json body);
  bool echo_suppressed_locked(const LiveLine& line, double now);
  void changed_locked() { lines_cache_.reset(); }
  std::shared_ptr<const std::vector<LiveLine>> lines_locked() const;

  mutable std::mutex mutex_;
  std::vector<LiveLine> finals_;  // speech order
  std::map<std::string, LiveLine> partials_;
  std::int64_t seq_counter_ = 0;
  std::map<std::pair<std::string, std::int64_t>, std::int64_t> reservations_;
  std::map<std::string, std::int64_t> marks_;
  std::int64_t ev_counter_ = 0;
  std::deque<json> events_;
  std::int64_t suppressed_ = 0;
  std::deque<FinalLatency> final_latency_;
  std::deque<PartialLatency> partial_latency_;
  mutable std::shared_ptr<const std::vector<LiveLine>> lines_cache_;
};

}  // namespace brelvo::recording
