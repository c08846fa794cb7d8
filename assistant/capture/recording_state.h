// Companions of the recorder in the application state: the pending question alerts, the
// question-alert cooldown, the bookkeeping of queued segment finalisations and the state of the
// recorder health loop. Small records; each guards itself where more than one thread meets it.
#pragma once

#include "common/json_text.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brelvo {

class DiagLog;

// Question alerts waiting for the next status poll: the newest `capacity`, oldest first.
class AlertQueue {
 public:
  explicit AlertQueue(std::size_t capacity = 20) : capacity_(capacity) {}
  void push(json alert);
  // Every pending alert, oldest first, leaving none.
  std::vector<json> drain();

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::deque<json> items_;
};

// Segment finalisations submitted to the "segment" pool and not yet begun. At shutdown those
// still waiting are handed back so that they can be logged; a finalisation begins only while it
// can still claim its place here.
class PendingFinalizations {
 public:
  // Records a queued finalisation; returns its ticket.
  std::size_t add(const std::string& old_sid);
  // Whether the finalisation may run (false once shutdown took it).
  bool claim(std::size_t ticket);
  // The session ids of every finalisation that never began; later claims fail.
  std::vector<std::string> close();

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::size_t next_ = 0;
  std::vector<std::pair<std::size_t, std::string>> waiting_;
};

// The recorder health loop's memory between ticks.
struct RecorderHealthState {
  bool mic = false;
  bool sys = false;
  std::optional<double> deaf_since;
  bool deaf_logged = false;
};

// One tick of the recorder health loop over a recorder status at epoch time `now`: turns the
// microphone and system-audio error states into diagnostics events. Never throws.
void recorder_health_tick(RecorderHealthState& state, const std::function<json()>& status, double now, DiagLog& diag);

}  // namespace brelvo
