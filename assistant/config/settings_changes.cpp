/*
 * Turns the values a settings request carries into changes on an `AppConfig` or on the hotkeys
 * JSON. Numbers out of range are pulled to the nearest limit without an error, while the check
 * functions throw `SettingRefused`. The checks and the appliers don't call each other, so a caller
 * has to run the matching check before it stores a value.
 */
#include "config/settings_changes.h"

#include "common/text.h"

#include <algorithm>
#include <set>

namespace brelvo {
namespace {

// 0 or less means "none" (keep for ever, automatic speaker count); else within 1..max.
std::int64_t zero_or_within(std::int64_t value, std::int64_t max) {
  // With max 3650, -5 gives 0, 30 stays 30 and 5000 gives 3650.
  return value <= 0 ? 0 : std::clamp<std::int64_t>(value, 1, max);
}

// A blank text counts as no change, so a model name can't be erased this way.
void set_stripped_if_not_empty(std::string& field, const std::optional<std::string>& value) {
  if (!value) return;
  std::string stripped = trim(*value);
  if (!stripped.empty()) field = std::move(stripped);
}

template <typename T>
void set_if(T& field, const std::optional<T>& value) {
  // Tests presence, not the value: an optional holding false still sets the field to false.
  if (value) field = *value;
}

void set_clamped(std::int64_t& field, const std::optional<std::int64_t>& value, std::int64_t lo, std::int64_t hi) {
  if (value) field = std::clamp(*value, lo, hi);
}

}  // namespace

bool apply_storage_change(AppConfig& c, const StorageChange& s) {
  // Taken before any write and compared after clamping, so a request for 5000 days over a stored
  // 3650 reports no change.
  const std::int64_t old_retention = c.trash_retention_days;
  c.save_transcripts = s.save_transcripts;
  c.save_recordings = s.save_recordings;
  // The constant comes first on purpose of order: `std::max` returns its first argument unless it
  // is less than the second, so a NaN gives 0.1 here.
  c.recording_silence_gap_minutes = std::max(0.1, s.recording_silence_gap_minutes);
  c.recording_max_block_minutes = std::max(0.5, s.recording_max_block_minutes);
  if (s.trash_retention_days) c.trash_retention_days = zero_or_within(*s.trash_retention_days, 3650);
  set_stripped_if_not_empty(c.whisper_model, s.whisper_model);
  set_if(c.stt_engine, s.stt_engine);
  set_stripped_if_not_empty(c.parakeet_model, s.parakeet_model);
  set_if(c.auto_summarize_sessions, s.auto_summarize_sessions);
  set_if(c.auto_record_calendar, s.auto_record_calendar);
  set_if(c.diarization_enabled, s.diarization_enabled);
  set_if(c.diarization_auto, s.diarization_auto);
  if (s.diarization_max_speakers) c.diarization_max_speakers = zero_or_within(*s.diarization_max_speakers, 20);
  if (s.embedding_selectable) set_if(c.diarization_embedding_model, s.diarization_embedding_model);
  set_clamped(c.working_hours_start, s.working_hours_start, 0, 23);
  set_clamped(c.working_hours_end, s.working_hours_end, 0, 23);
  set_if(c.auto_briefing_enabled, s.auto_briefing_enabled);
  set_clamped(c.auto_briefing_interval_hours, s.auto_briefing_interval_hours, 1, 24);
  // Unlike the model names, a blank prompt is stored, which clears the user's text.
  if (s.session_summary_prompt) c.session_summary_prompt = trim(*s.session_summary_prompt);
  set_clamped(c.session_summary_max_tokens, s.session_summary_max_tokens, 128, 8192);
  set_clamped(c.session_ask_max_tokens, s.session_ask_max_tokens, 128, 8192);
  return c.trash_retention_days != old_retention;
}

std::vector<std::string> unique_ignoring_case(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& t : texts) {
    std::string stripped = trim(t);
    // The empty test runs first, so blanks never enter `seen`; {" Ann ", "ANN", "", "Bob"} gives
    // {"Ann", "Bob"}.
    if (stripped.empty() || !seen.insert(unicode_casefold(stripped)).second) continue;
    out.push_back(std::move(stripped));
  }
  return out;
}

// Looks at the keys only and gathers every unknown one, so a single refusal names them all.
void check_hotkey_actions(const json& hotkeys) {
  std::vector<std::string> unknown;
  for (auto it = hotkeys.begin(); it != hotkeys.end(); ++it)
    if (std::find(HOTKEY_ACTIONS.begin(), HOTKEY_ACTIONS.end(), it.key()) == HOTKEY_ACTIONS.end())
      unknown.push_back(it.key());
  if (unknown.empty()) return;
  std::sort(unknown.begin(), unknown.end());
  std::string listed;
  for (const auto& a : unknown) listed += (listed.empty() ? "'" : ", '") + a + "'";
  throw SettingRefused("unknown hotkey action(s): [" + listed + "]");
}

json merged_hotkeys(const json& stored, const json& given) {
  json out = stored.is_object() ? stored : json::object();
  // An empty text stays in the map as an entry; dropping the key instead would let
  // `hotkeys_in_force` bring the default back. Values must be strings, or `get` throws.
  for (auto it = given.begin(); it != given.end(); ++it) out[it.key()] = trim(it->get<std::string>());
  return out;
}

json hotkeys_in_force(const json& stored) {
  json out = default_hotkeys();
  // Anything but an object, such as null, leaves the defaults alone in force.
  if (stored.is_object())
    for (auto it = stored.begin(); it != stored.end(); ++it) out[it.key()] = *it;
  return out;
}

void check_capture_mode(const std::string& mode) {
  if (mode != "strict" && mode != "eager") throw SettingRefused("capture_mode must be 'strict' or 'eager'");
}

// Stops at the first phrase that fails, in rule order.
void check_trigger_phrases(const std::vector<TriggerRule>& rules) {
  for (const auto& rule : rules)
    for (const auto& phrase : rule.phrases)
      if (!phrase_can_fire(phrase))
        throw SettingRefused("trigger rule '" + rule.label + "': the phrase '" + phrase +
                             "' has no letter (a-z) or digit, so it would never fire");
}

}  // namespace brelvo
