/*
 * Keeps the lines of a running transcript and a numbered log of their changes, so that a polling
 * client can either replay the events it lacks or start over from a full list. A partial reserves
 * a sequence number for its utterance and the final takes it over, so both are one line to the
 * client. Finals from two sources first pass an echo test, which can refuse the new line or
 * withdraw older ones. Methods ending in _locked expect the mutex to be held by their caller.
 */
#include "recording/live_transcript.h"

#include "audio/echo_test.h"
#include "recording/recorder_util.h"

#include <algorithm>

namespace brelvo::recording {

namespace {

// Ties in `ts` are settled by `seq`, so a line's `seq` has to be set before its place is searched
// for. The insertions in add_final and lines_locked both depend on this order.
bool speech_before(const LiveLine& a, const LiveLine& b) {
  if (a.ts != b.ts) return a.ts < b.ts;
  return a.seq < b.seq;
}

json round3(double v) {
  return round_to(v, 3);
}

}  // namespace

std::string line_text(const LiveLine& line) {
  if (line.speaker) return *line.speaker + ": " + line.text;
  return line.text;
}

json to_json(const LiveLine& line) {
  json j = json::object();
  j["at"] = line.at;
  j["ts"] = line.ts;
  j["speaker"] = line.speaker ? json(*line.speaker) : json(nullptr);
  j["text"] = line.text;
  j["final"] = line.final;
  j["seq"] = line.seq;
  return j;
}

json to_json(const std::vector<LiveLine>& lines) {
  json out = json::array();
  for (const LiveLine& l : lines) out.push_back(to_json(l));
  return out;
}

void sort_speech_order(std::vector<LiveLine>& lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const LiveLine& a, const LiveLine& b) {
    if (a.ts != b.ts) return a.ts < b.ts;
    return a.seq < b.seq;
  });
}

std::string transcript_text(const std::vector<LiveLine>& sorted_lines) {
  std::string out;
  for (const LiveLine& l : sorted_lines) {
    out += "[" + l.at + "] " + line_text(l) + "\n";
  }
  return out;
}

// Numbers run without gaps and only the front is trimmed, so the log is one consecutive range.
// events_since relies on that to tell from the oldest number alone whether a client has missed
// something.
void LiveTranscript::emit_locked(json body) {
  json event = json::object();
  event["ev"] = ++ev_counter_;
  for (auto& [key, value] : body.items()) event[key] = std::move(value);
  events_.push_back(std::move(event));
  while (events_.size() > EVENT_LOG_MAX) events_.pop_front();
}

// The two labels are treated differently: a "You" line is refused when it matches an "Others" line
// already there, while an "Others" line is never refused but takes matching "You" lines out. The
// echo therefore goes whichever of the two is decoded first.
bool LiveTranscript::echo_suppressed_locked(const LiveLine& line, double at) {
  if (!line.speaker) return false;
  if (*line.speaker == "You") {
    for (const LiveLine& other : finals_) {
      // `at` is when the new line's decode completed, not when it was spoken, so a slow decode
      // uses up part of the window.
      if (other.speaker == "Others" && at - other.ts <= audio::ECHO_WINDOW_SECONDS &&
          audio::is_echo(line.text, other.text)) {
        ++suppressed_;
        recorder_log("echo suppressed (You): \"" + line.text + "\" matches Others \"" + other.text + "\"");
        return true;
      }
    }
    return false;
  }
  if (*line.speaker == "Others") {
    // stable_partition, unlike remove_if, leaves the rejected lines intact behind `keep_end`,
    // where the loop below still reads their text and `seq`. The kept ones stay in speech order.
    auto keep_end = std::stable_partition(finals_.begin(), finals_.end(), [&](const LiveLine& mine) {
      return !(mine.speaker == "You" && at - mine.ts <= audio::ECHO_WINDOW_SECONDS &&
               audio::is_echo(mine.text, line.text));
    });
    for (auto it = keep_end; it != finals_.end(); ++it) {
      ++suppressed_;
      recorder_log("echo retracted (You): \"" + it->text + "\" matches Others \"" + line.text + "\"");
      emit_locked({{"type", "retract"}, {"seq", it->seq}});
    }
    if (keep_end != finals_.end()) changed_locked();
    finals_.erase(keep_end, finals_.end());
  }
  return false;
}

std::optional<LiveLine> LiveTranscript::add_final(const std::string& key, std::int64_t segment, LiveLine line,
                                                  bool two_sources, double now) {
  std::lock_guard lock(mutex_);
  std::optional<std::int64_t> reserved;
  if (auto it = reservations_.find({key, segment}); it != reservations_.end()) {
    reserved = it->second;
    reservations_.erase(it);
  }
  std::int64_t& mark = marks_[key];
  // Finals may finish out of order, and the maximum keeps a late one from lowering the mark. After
  // segment 5, the final of segment 4 is still published, but partials of 4 and 5 are refused.
  mark = std::max(mark, segment);
  // Empty text is tested first because the echo test has effects of its own: it counts
  // suppressions and may retract other lines.
  const bool dropped = line.text.empty() || (two_sources && echo_suppressed_locked(line, now));
  if (dropped) {
    if (reserved) {
      // The source may by now show a partial of a later utterance under the same key; comparing
      // `seq` leaves that one alone. The retract below is sent either way, since a reservation
      // means that a line with this number was once published.
      if (auto p = partials_.find(key); p != partials_.end() && p->second.seq == *reserved) {
        partials_.erase(p);
        changed_locked();
      }
      emit_locked({{"type", "retract"}, {"seq", *reserved}});
    }
    return std::nullopt;
  }
  // Example: a partial went out as 7 and another source has since used 8. The final is published
  // as 7 again and overwrites the provisional text; without a reservation it would become 9.
  line.seq = reserved ? *reserved : ++seq_counter_;
  // clients replace the partial by the upsert below, so no retract is sent
  if (auto p = partials_.find(key); p != partials_.end() && p->second.seq == line.seq) partials_.erase(p);
  // lines mostly arrive in speech order: the place is almost always the end
  finals_.insert(std::upper_bound(finals_.begin(), finals_.end(), line, speech_before), line);
  changed_locked();
  emit_locked({{"type", "upsert"}, {"line", to_json(line)}});
  return line;
}

bool LiveTranscript::add_partial(const std::string& key, std::int64_t segment, LiveLine line) {
  std::lock_guard lock(mutex_);
  // The lookup creates a mark of 0 for a source not seen before, so a segment number has to be at
  // least 1 for its partial to be accepted.
  if (segment <= marks_[key]) return false;
  if (auto it = reservations_.find({key, segment}); it != reservations_.end()) {
    line.seq = it->second;
  } else {
    line.seq = ++seq_counter_;
    reservations_[{key, segment}] = line.seq;
  }
  partials_[key] = line;
  changed_locked();
  emit_locked({{"type", "upsert"}, {"line", to_json(line)}});
  return true;
}

bool LiveTranscript::is_final(const std::string& key, std::int64_t segment) const {
  std::lock_guard lock(mutex_);
  const auto it = marks_.find(key);
  return it != marks_.end() && segment <= it->second;
}

void LiveTranscript::record_final_latency(const FinalLatency& latency) {
  std::lock_guard lock(mutex_);
  final_latency_.push_back(latency);
  while (final_latency_.size() > LATENCY_RECORDS) final_latency_.pop_front();
}

void LiveTranscript::record_partial_latency(const PartialLatency& latency) {
  std::lock_guard lock(mutex_);
  partial_latency_.push_back(latency);
  while (partial_latency_.size() > LATENCY_RECORDS) partial_latency_.pop_front();
}

json LiveTranscript::latency_summary(std::size_t queue_depth) const {
  std::lock_guard lock(mutex_);
  json out = json::object();
  if (final_latency_.empty()) {
    out["final"] = nullptr;
  } else {
    double q_sum = 0, q_max = 0, d_sum = 0, d_max = 0, e_sum = 0, e_max = 0, a_sum = 0;
    for (const FinalLatency& r : final_latency_) {
      q_sum += r.queue_s;
      q_max = std::max(q_max, r.queue_s);
      d_sum += r.decode_s;
      d_max = std::max(d_max, r.decode_s);
      e_sum += r.e2e_s;
      e_max = std::max(e_max, r.e2e_s);
      a_sum += r.audio_s;
    }
    // The decode_rtf below divides total decode time by total audio, so long utterances weigh
    // more. One second each for 2 s and 8 s of audio gives 2 / 10 = 0.2, not the 0.3125 a mean of
    // the two ratios would give.
    const double n = static_cast<double>(final_latency_.size());
    out["final"] = {{"n", final_latency_.size()},  {"queue_avg", round3(q_sum / n)},
                    {"queue_max", round3(q_max)},  {"decode_avg", round3(d_sum / n)},
                    {"decode_max", round3(d_max)}, {"e2e_avg", round3(e_sum / n)},
                    {"e2e_max", round3(e_max)},    {"decode_rtf", a_sum > 0 ? round3(d_sum / a_sum) : json(nullptr)}};
  }
  if (partial_latency_.empty()) {
    out["partial"] = nullptr;
  } else {
    double d_sum = 0, d_max = 0, a_sum = 0, a_max = 0;
    for (const PartialLatency& r : partial_latency_) {
      d_sum += r.decode_s;
      d_max = std::max(d_max, r.decode_s);
      a_sum += r.age_s;
      a_max = std::max(a_max, r.age_s);
    }
    const double n = static_cast<double>(partial_latency_.size());
    out["partial"] = {{"n", partial_latency_.size()},
                      {"decode_avg", round3(d_sum / n)},
                      {"decode_max", round3(d_max)},
                      {"age_avg", round3(a_sum / n)},
                      {"age_max", round3(a_max)}};
  }
  out["queue_depth"] = queue_depth;
  return out;
}

std::shared_ptr<const std::vector<LiveLine>> LiveTranscript::lines() const {
  std::lock_guard lock(mutex_);
  return lines_locked();
}

std::shared_ptr<const std::vector<LiveLine>> LiveTranscript::lines_locked() const {
  // Once cached, the vector is never modified; a change only drops the pointer. Callers can
  // therefore go on reading an older snapshot without the lock.
  if (!lines_cache_) {
    auto all = std::make_shared<std::vector<LiveLine>>();
    all->reserve(finals_.size() + partials_.size());
    *all = finals_;
    for (const auto& [key, line] : partials_) {
      all->insert(std::upper_bound(all->begin(), all->end(), line, speech_before), line);
    }
    lines_cache_ = std::move(all);
  }
  return lines_cache_;
}

std::vector<LiveLine> LiveTranscript::finals() const {
  std::lock_guard lock(mutex_);
  return finals_;
}

std::vector<LiveLine> LiveTranscript::finals_since(double since) const {
  std::lock_guard lock(mutex_);
  std::vector<LiveLine> out;
  for (const LiveLine& l : finals_) {
    if (l.ts >= since) out.push_back(l);
  }
  return out;
}

std::string LiveTranscript::context_window(double center, double back, double forward) const {
  std::lock_guard lock(mutex_);
  std::string out;
  bool first = true;
  for (const LiveLine& l : finals_) {
    if (l.ts < center - back || l.ts > center + forward) continue;
    if (!first) out += "\n";
    out += line_text(l);
    first = false;
  }
  return out;
}

bool LiveTranscript::has_line_not_from_others() const {
  std::lock_guard lock(mutex_);
  return std::any_of(finals_.begin(), finals_.end(),
                     [](const LiveLine& l) { return l.speaker != std::optional<std::string>("Others"); });
}

std::int64_t LiveTranscript::suppressed() const {
  std::lock_guard lock(mutex_);
  return suppressed_;
}

std::int64_t LiveTranscript::event_count() const {
  std::lock_guard lock(mutex_);
  return ev_counter_;
}

json LiveTranscript::events_since(std::int64_t cursor) const {
  json out = json::object();
  std::shared_ptr<const std::vector<LiveLine>> snapshot;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t latest = ev_counter_;
    const std::int64_t oldest = events_.empty() ? latest + 1 : events_.front()["ev"].get<std::int64_t>();
    out["ev"] = latest;
    // With events 5 to 9 kept, cursor 4 gets all five, cursor 9 an empty list, and cursor 3 a
    // reset because event 4 is gone. Cursor 0 or one beyond the latest number gets a reset too.
    if (cursor > 0 && cursor <= latest && cursor + 1 >= oldest) {
      json list = json::array();
      for (const json& e : events_) {
        if (e["ev"].get<std::int64_t>() > cursor) list.push_back(e);
      }
      out["events"] = std::move(list);
      return out;
    }
    // Taken under the same lock as the event number, so that the two agree; the conversion to JSON
    // then runs with the lock released.
    snapshot = lines_locked();
  }
  out["reset"] = true;
  out["lines"] = to_json(*snapshot);
  return out;
}

LiveTranscript::Split LiveTranscript::split_at(double at) {
  std::lock_guard lock(mutex_);
  Split split;
  // A line spoken exactly at the boundary is carried. Both halves keep their order, which later
  // insertions into `finals_` need.
  for (LiveLine& line : finals_) (line.ts < at ? split.closed : split.carried).push_back(std::move(line));
  finals_ = split.carried;
  split.suppressed = suppressed_;
  suppressed_ = 0;
  // Reservations survive this, so an utterance that spans the boundary comes back under the `seq`
  // it already had.
  partials_.clear();
  changed_locked();
  return split;
}

}  // namespace brelvo::recording
