// The checks and clamps of the changes a user makes on the settings screen, applied to a plain
// `AppConfig` value (the caller holds the shared record's lock and saves). Checks throw
// SettingRefused before anything is changed. Pure functions: safe from any thread.
#pragma once

#include "config/app_config.h"
#include "triggers/trigger_rules.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

// A settings request refused as a whole; its text is the answer's detail.
struct SettingRefused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The storage and recording settings of one request; absent optionals keep their value.
struct StorageChange {
  bool save_transcripts = false;
  bool save_recordings = false;
  double recording_silence_gap_minutes = 5.0;
  double recording_max_block_minutes = 60.0;
  std::optional<std::int64_t> trash_retention_days;
  std::optional<std::string> whisper_model;
  std::optional<std::string> stt_engine;  // checked by the caller against the engine catalogue
  std::optional<std::string> parakeet_model;
  std::optional<bool> auto_summarize_sessions;
  std::optional<bool> auto_record_calendar;
  std::optional<bool> diarization_enabled;
  std::optional<bool> diarization_auto;
  std::optional<std::int64_t> diarization_max_speakers;
  std::optional<std::string> diarization_embedding_model;  // kept only when `embedding_selectable`
  bool embedding_selectable = false;
  std::optional<std::int64_t> working_hours_start;
  std::optional<std::int64_t> working_hours_end;
  std::optional<bool> auto_briefing_enabled;
  std::optional<std::int64_t> auto_briefing_interval_hours;
  std::optional<std::string> session_summary_prompt;
  std::optional<std::int64_t> session_summary_max_tokens;
  std::optional<std::int64_t> session_ask_max_tokens;
};

// Sets every given field with its clamp (retention and speakers: 0 or less is 0, else 1..3650
// and 1..20; hours 0..23; briefing interval 1..24; budgets 128..8192; gap at least 0.1, block
// at least 0.5; model names and the summary prompt stripped, empty model names ignored).
// Returns whether `trash_retention_days` now differs from before.
bool apply_storage_change(AppConfig& config, const StorageChange& change);

// Each text stripped, empty ones dropped, and one that equals an earlier one under full Unicode
// case folding dropped; the first spelling and the order stay.
std::vector<std::string> unique_ignoring_case(const std::vector<std::string>& texts);

// The actions a global shortcut can start.
inline constexpr std::array<std::string_view, 3> HOTKEY_ACTIONS = {"mute", "summary", "question"};

// Throws SettingRefused "unknown hotkey action(s): ['a', 'b']" (sorted) for keys of `hotkeys`
// outside HOTKEY_ACTIONS.
void check_hotkey_actions(const json& hotkeys);

// The stored map with each given action set to its text stripped (empty disables it).
json merged_hotkeys(const json& stored, const json& given);

// The default shortcuts overlaid by the stored ones.
json hotkeys_in_force(const json& stored);

// Throws SettingRefused unless `mode` is "strict" or "eager".
void check_capture_mode(const std::string& mode);

// Throws SettingRefused naming the rule and the phrase when a phrase could never fire.
void check_trigger_phrases(const std::vector<TriggerRule>& rules);

}  // namespace brelvo
