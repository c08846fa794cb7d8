// Briefings and answers over the synced items of a period, built on item briefs, which fit any
// model by splitting the briefs on a context overflow and merging the partial results; and the
// pure time rules of briefings (per-source windows, question periods, the auto-briefing gate),
// all in local time. Stateless; safe from any thread with a provider of that thread's own.
#pragma once

#include "llm/provider.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brelvo {

// One item as the briefings see it.
struct ItemBrief {
  std::string capability;  // "email", "calendar", "messages" or another value
  std::optional<std::string> author;
  std::optional<std::string> subject;
  std::optional<double> ts;  // epoch seconds (calendar: the event start)
  std::optional<std::string> summary;
  std::string preview;                    // the first 200 characters of the body
  std::optional<std::int64_t> attendees;  // calendar: people invited
};

inline constexpr std::int64_t DIGEST_MAX_TOKENS = 700;
inline constexpr double DIGEST_TEMPERATURE = 0.2;
inline constexpr std::int64_t QUESTION_MAX_TOKENS = 600;
inline constexpr double QUESTION_TEMPERATURE = 0.0;

// One line per brief, in the given order, joined by line feeds:
// "[Email · Mon 09:30] who — subject (invited: 5) :: detail". With `now`, calendar lines carry
// " (today)" or " (tomorrow)".
std::string format_briefs(const std::vector<ItemBrief>& briefs, std::optional<double> now = std::nullopt);

// The system texts as sent.
std::string digest_system_text(const std::string& period_label);
std::string digest_merge_system_text(const std::string& period_label);
std::string question_system_text();
std::string question_merge_system_text();

// The briefing of the briefs, trimmed; "" for no briefs without a call. A context overflow splits
// the briefs in two (the first half the shorter) down to a depth of 6 and merges the halves;
// an overflow with one brief, at the depth limit or in a merge passes, as do other errors.
std::string generate_digest(LLMProvider& provider, const std::vector<ItemBrief>& briefs,
                            const std::string& period_label, std::optional<double> now = std::nullopt);

// The answer to `question` from the briefs alone, with the same splitting.
std::string answer_question(LLMProvider& provider, const std::vector<ItemBrief>& briefs, const std::string& question);

// An interval in epoch seconds; a null bound is open.
using TimeWindow = std::pair<std::optional<double>, std::optional<double>>;

// capability → window for "today", "yesterday", "week" (other names: open); always the keys
// email, messages and calendar.
std::map<std::string, TimeWindow> brief_windows(const std::string& period, double now, int work_end_hour = 17);
// "today", "yesterday", "week" (never open at the end); other names open at both ends.
TimeWindow period_bounds(const std::string& period, double now);

bool should_auto_brief(double now, bool enabled, double interval_hours, int work_start_hour, int work_end_hour,
                       std::optional<double> last_snapshot_ts, std::optional<double> latest_item_change_ts);

// Local midnight of the day of `now`, in epoch seconds.
double local_midnight(double now);

}  // namespace brelvo
