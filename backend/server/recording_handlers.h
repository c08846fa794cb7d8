// What the backend does with a recording's results: the session finalize (action items to the
// board, then the post-recording automation), the segment handler of automatic splits, the
// trigger handler (written-up notes and tasks, confirmed question alerts) and the background
// tool tagging of live-captured cards. Each runs on the thread its caller names and touches the
// application state only through its self-guarding members.
#pragma once

#include "mcp_client/mcp_client.h"
#include "recording/recording_service.h"
#include "server/app.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

// The parse of a trigger write-up reply.
struct TriggerReply {
  bool capture = true;
  std::string text;
  std::vector<std::string> evidence;
};
TriggerReply parse_trigger_response(std::string_view reply);

// The system prompt for a trigger hit: the grounding, the rule's own instruction (or the
// category's task half) and the output contract with the capture mode's doubt rule.
std::string trigger_system(const AppConfig& config, const json& hit);

// The trigger record written up for `hit` and handed to its destination: returns what the
// destination returned, or the record itself when the model judged there was nothing new.
json process_trigger(const AppConfig& config, const json& hit, const TriggerDestinations& destinations,
                     SecretReader* secrets, DiagLog* diag);

// The "notes" and "tasks" destinations of trigger records.
TriggerDestinations make_trigger_destinations(AppState& st);

// The recorder's trigger handler: question hits go to the alert confirmation, others are
// written up and stored.
void handle_trigger(AppState& st, const json& hit);
void handle_question_alert(AppState& st, const json& hit);

// Tags one live-captured card with a tool, on the enrich pool. A failure of the model step is
// logged; a failure of the store write escapes to the pool.
void classify_and_backfill_tool(AppState& st, const std::string& task_id, const std::string& task_text,
                                const std::vector<mcp::ToolMeta>& tools, const LLMConfig& llm,
                                const std::optional<std::string>& prompt_override);

// The recorder's options from the configuration, for every start (the route and the auto-record
// loop): the engine ("whisper" when empty), `model` or else the engine's configured model, and
// the recording, trigger and alert settings.
recording::RecordingOptions recording_options(const AppConfig& config, const audio::DeviceId& mic,
                                              const audio::DeviceId& system_device,
                                              const std::optional<std::string>& model = std::nullopt);

// The session finalize; never throws. {tasks_imported, extraction[, auto_diarization][, auto_summary]}.
// The finalize result of a session that goes to no language model (an empty transcript, no
// usable model), or nullopt when extraction would run. Never throws.
std::optional<json> finalize_without_model(AppState& st, const std::string& text);
json finalize_session(AppState& st, const std::string& session_id, const std::string& reason, const std::string& text);

// The post-recording automation of a finalized session: adds at most `auto_diarization` and
// `auto_summary` to `result`. Never throws.
void run_post_recording(AppState& st, const std::string& session_id, json& result);

// The recorder's segment handler (supervisor thread): logs the split and queues the closed
// session's finalize on the "segment" pool.
void handle_segment(AppState& st, const recording::SegmentInfo& info);

// Logs the segment finalisations that were still queued when the pool was shut down.
void log_dropped_finalizations(AppState& st);

// "last {m} min" with m = seconds / 60 rounded to the nearest whole number, halves to even.
std::string window_label(double seconds);

}  // namespace brelvo
