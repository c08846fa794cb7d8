#include "sync/digests.h"

#include "common/text.h"
#include "llm/prompts.h"
#include "llm/summaries.h"

#include <cmath>
#include <ctime>

namespace brelvo {
namespace {

constexpr double DAY = 86400.0;
constexpr std::size_t DETAIL_MAX = 240;

std::tm local_tm(double epoch) {
  std::time_t t = static_cast<std::time_t>(std::floor(epoch));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// "%a %H:%M" with English weekday names whatever the locale.
std::string weekday_time(double epoch) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::tm tm = local_tm(epoch);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %02d:%02d", kDays[tm.tm_wday % 7], tm.tm_hour, tm.tm_min);
  return buf;
}

std::string source_label(const std::string& capability) {
  if (capability == "email") return "Email";
  if (capability == "calendar") return "Event";
  if (capability == "messages") return "Message";
  return "Item";
}

std::string detail_of(const ItemBrief& b) {
  std::string detail = has_text(b.summary) ? *b.summary : b.preview;
  detail = trim(detail);
  for (auto& c : detail)
    if (c == '\n') c = ' ';
  if (code_point_count(detail) > DETAIL_MAX) detail = utf8_head(detail, DETAIL_MAX) + "…";
  return detail;
}

// The map-reduce shared by briefings and answers: `leaf` asks for a list of briefs, `merge`
// combines two partial results.
template <typename Leaf, typename Merge>
std::string adaptive(const std::vector<ItemBrief>& briefs, int depth, const Leaf& leaf, const Merge& merge) {
  try {
    return leaf(briefs);
  } catch (const ContextLengthError&) {
    if (depth >= MAX_REDUCE_DEPTH || briefs.size() <= 1) throw;
  }
  std::size_t mid = briefs.size() / 2;
  std::vector<ItemBrief> left(briefs.begin(), briefs.begin() + static_cast<std::ptrdiff_t>(mid));
  std::vector<ItemBrief> right(briefs.begin() + static_cast<std::ptrdiff_t>(mid), briefs.end());
  std::string a = adaptive(left, depth + 1, leaf, merge);
  std::string b = adaptive(right, depth + 1, leaf, merge);
  return merge(a, b);
}

}  // namespace

double local_midnight(double now) {
  std::tm tm = local_tm(now);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

std::string format_briefs(const std::vector<ItemBrief>& briefs, std::optional<double> now) {
  std::optional<double> day_zero;
  if (now) day_zero = local_midnight(*now);
  std::string out;
  for (const auto& b : briefs) {
    std::string when;
    if (b.ts && *b.ts != 0.0) {
      when = weekday_time(*b.ts);
      if (b.capability == "calendar" && day_zero) {
        double offset = std::floor((*b.ts - *day_zero) / DAY);
        if (offset == 0.0) when += " (today)";
        if (offset == 1.0) when += " (tomorrow)";
      }
    }
    std::string note;
    if (b.capability == "calendar" && b.attendees)
      note = *b.attendees <= 1 && *b.attendees >= 0 ? " (invited: just you)"
                                                    : " (invited: " + std::to_string(*b.attendees) + ")";
    std::string detail = detail_of(b);
    if (!out.empty()) out += '\n';
    out += "[" + source_label(b.capability) + " · " + when + "] " + (has_text(b.author) ? *b.author : "unknown") +
           " — " + (has_text(b.subject) ? *b.subject : "(no subject)") + note;
    if (!detail.empty()) out += " :: " + detail;
  }
  return out;
}

std::string digest_system_text(const std::string& period_label) {
  bool today = period_label == "today";
  std::vector<std::string> lines = {
      "You are the user's executive assistant. Below are their {period} emails, calendar events and chat messages. "
      "Each calendar line notes how many people were invited (e.g. 'invited: just you' or 'invited: 5'). Write a "
      "short, skimmable briefing grouped under these headings, omitting any that would be empty:",
      "- Needs your attention — anything asking the user for a reply, a decision, or an action.",
      today ? "- Meetings — only REAL meetings with other people (someone besides the user was invited): give the "
              "time and a few words on the purpose. Include ONLY events tagged (today); events tagged (tomorrow) "
              "belong under 'Tomorrow morning', not here. Do NOT put personal blocks or solo reminders here."
            : "- Meetings — only REAL meetings with other people (someone besides the user was invited): give the "
              "time and a few words on the purpose. Do NOT put personal blocks or solo reminders here.",
      "- Personal / reminders — events that are just the user (invited: just you) or clearly personal or a "
      "self-block (e.g. 'daycare pickup', errands, focus time, lunch, OOO, 'Maivel's recital'): one short line "
      "each, or omit the trivial ones. These are NOT work meetings — never frame them as meetings to prep for.",
      "- Updates & FYI — informative emails/messages worth knowing (something happened, was shared, or was "
      "decided). State each as ONE terse line saying WHAT happened, not a summary — e.g. 'Finance shared the Q3 "
      "numbers', 'the launch slipped to Friday', 'Oskarn approved the budget'. Never verbatim, never a paragraph.",
  };
  if (today)
    lines.push_back(
        "- Tomorrow morning — a look-ahead so the user can plan before signing off: calendar events tagged "
        "(tomorrow). List them with time + purpose; omit if there are none. Do not put events tagged (today) here.");
  lines.push_back(
      "- Noise — pure newsletters, notifications, automated/no-action mail: give a count + a phrase, don't list each "
      "one.");
  lines.push_back(
      "Emails may include ones that arrived overnight since the user last signed off — treat them the same way. "
      "Reference senders and subjects. Be concise. If nothing needs attention, say so plainly.");
  std::string body;
  for (const auto& line : lines) body += (body.empty() ? "" : "\n") + line;
  return std::string(GROUNDING) + " " + fill(body, {{"period", period_label}});
}

std::string digest_merge_system_text(const std::string& period_label) {
  std::string text =
      "Below are two partial briefings that each cover a DIFFERENT part of the user's {period}, already grouped "
      "under 'Needs your attention', 'Meetings', 'Personal / reminders', 'Updates & FYI', {tomorrow}and 'Noise'. "
      "Merge them into ONE briefing under the same headings: combine the entries, drop duplicates, keep the most "
      "important first, and add up the Noise counts. Omit any heading that would be empty. Use ONLY what the two "
      "inputs contain — do not invent anything.";
  text = fill(text, {{"period", period_label}, {"tomorrow", period_label == "today" ? "'Tomorrow morning', " : ""}});
  return std::string(GROUNDING) + " " + text;
}

std::string question_system_text() {
  return std::string(GROUNDING) + " " +
         "You are the user's assistant. Answer the question using ONLY the emails, calendar events and messages "
         "provided below. If the answer isn't in them, say you don't see it — do not guess.";
}

std::string question_merge_system_text() {
  return std::string(GROUNDING) + " " +
         "The user asked one question, and it was answered separately against DIFFERENT subsets of their emails, "
         "events and messages. Below are those partial answers. Combine them into a single answer: synthesize "
         "whatever relevant information any partial answer found, and ignore the ones that say they don't see it — "
         "unless EVERY partial answer says that, in which case reply that the answer isn't in the data. Do not "
         "invent anything.";
}

std::string generate_digest(LLMProvider& provider, const std::vector<ItemBrief>& briefs,
                            const std::string& period_label, std::optional<double> now) {
  if (briefs.empty()) return {};
  std::string system = digest_system_text(period_label);
  std::string merge_system = digest_merge_system_text(period_label);
  return adaptive(
      briefs, 0,
      [&](const std::vector<ItemBrief>& part) {
        return complete_one(provider, system, format_briefs(part, now), DIGEST_MAX_TOKENS, DIGEST_TEMPERATURE);
      },
      [&](const std::string& a, const std::string& b) {
        return complete_one(provider, merge_system, a + "\n\n--- and ---\n\n" + b, DIGEST_MAX_TOKENS,
                            DIGEST_TEMPERATURE);
      });
}

std::string answer_question(LLMProvider& provider, const std::vector<ItemBrief>& briefs, const std::string& question) {
  std::string q = trim(question);
  std::string system = question_system_text();
  std::string merge_system = question_merge_system_text();
  return adaptive(
      briefs, 0,
      [&](const std::vector<ItemBrief>& part) {
        return complete_one(provider, system, format_briefs(part) + "\n\nQuestion: " + q, QUESTION_MAX_TOKENS,
                            QUESTION_TEMPERATURE);
      },
      [&](const std::string& a, const std::string& b) {
        return complete_one(provider, merge_system, "Question: " + q + "\n\nAnswer A:\n" + a + "\n\nAnswer B:\n" + b,
                            QUESTION_MAX_TOKENS, QUESTION_TEMPERATURE);
      });
}

std::map<std::string, TimeWindow> brief_windows(const std::string& period, double now, int work_end_hour) {
  double d0 = local_midnight(now);
  std::map<std::string, TimeWindow> out;
  auto all = [&](TimeWindow w) {
    for (const char* cap : {"email", "messages", "calendar"}) out[cap] = w;
  };
  if (period == "today") {
    TimeWindow mail{d0 - DAY + work_end_hour * 3600.0, d0 + DAY};
    out["email"] = mail;
    out["messages"] = mail;
    out["calendar"] = {d0, d0 + DAY + 43200.0};
  } else if (period == "yesterday") {
    all({d0 - DAY, d0});
  } else if (period == "week") {
    all({d0 - 7 * DAY, d0 + DAY});
  } else {
    all({std::nullopt, std::nullopt});
  }
  return out;
}

TimeWindow period_bounds(const std::string& period, double now) {
  double d0 = local_midnight(now);
  if (period == "today") return {d0, d0 + DAY};
  if (period == "yesterday") return {d0 - DAY, d0};
  if (period == "week") return {d0 - 7 * DAY, d0 + DAY};
  return {std::nullopt, std::nullopt};
}

bool should_auto_brief(double now, bool enabled, double interval_hours, int work_start_hour, int work_end_hour,
                       std::optional<double> last_snapshot_ts, std::optional<double> latest_item_change_ts) {
  if (!enabled) return false;
  int hour = local_tm(now).tm_hour;
  if (hour < work_start_hour || hour >= work_end_hour) return false;
  if (!last_snapshot_ts) return true;
  if (now - *last_snapshot_ts < interval_hours * 3600.0) return false;
  if (latest_item_change_ts && !(*latest_item_change_ts > *last_snapshot_ts)) return false;
  return true;
}

}  // namespace brelvo
