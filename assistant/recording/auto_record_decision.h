// The calendar auto-record decision: which synced online meeting, if any, to record now. A pure
// function of its inputs, safe from any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brelvo::recording {

// How long before its start a meeting may be picked, and how long after.
inline constexpr double START_BEFORE = 120.0;
inline constexpr double START_AFTER = 180.0;

// One upcoming calendar item as the decision sees it.
struct MeetingCandidate {
  std::string item_id;
  double start = 0;  // epoch seconds
  bool has_join_link = false;
};

// Whether a meeting of `item_id` starting at `start` could be picked at `now`, given a join link:
// not in `fired`, and its start within [now - after, now + before], both ends included.
bool may_record(double now, const std::string& item_id, double start, const std::set<std::string>& fired,
                double before = START_BEFORE, double after = START_AFTER);

// The id of the first candidate (in the given order) with a join link, not in `fired`, whose
// start lies within [now - after, now + before], both ends included; none otherwise. `fired` is
// left as it is: the caller adds an id once its recording has really started.
std::optional<std::string> meeting_to_record(double now, const std::vector<MeetingCandidate>& candidates,
                                             const std::set<std::string>& fired, double before = START_BEFORE,
                                             double after = START_AFTER);

}  // namespace brelvo::recording
