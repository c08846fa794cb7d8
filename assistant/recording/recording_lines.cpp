// The hub's side of its decode lanes: each final line goes into the live transcript and the
// session ledger, then to the trigger rules and the question watch, whose hits wait on the
// trigger worker for the words that follow before the handler hears of them.
#include "common/text.h"
#include "llm/questions.h"
#include "recording/recording_context.h"
#include "triggers/trigger_rules.h"

#include <algorithm>

namespace brelvo::recording {

using Recording = RecordingService::Recording;

// Reads the source count under the service lock and lets go before publishing: finish_stop takes
// that lock inside a ledger callback, so keeping it here would take the two in the opposite order.
void Recording::final_line(const std::string& key, std::int64_t segment, LiveLine line, double t_done) {
  bool two = false;
  {
    std::lock_guard lock(core->mutex);
    two = has_two_sources_locked();
  }
  // The line is published and appended under the session it belongs to (see rollover).
  const std::optional<SessionLedger::Published> published =
      ledger->publish([&] { return transcript.add_final(key, segment, std::move(line), two, t_done); }, t_done);
  // With nothing published there is no line to match, so no hit is queued.
  if (!published) return;
  const LiveLine& kept = published->line;
  if (triggers_enabled) enqueue_triggers(kept, published->session_id);
  if (question_watch && kept.speaker == "Others") enqueue_question(kept, published->session_id);
}

// Sets only the message; unlike fail, it leaves the state alone and stops no thread.
void Recording::decode_failed(const std::string& message) {
  std::lock_guard lock(core->mutex);
  error = message;
}

// A rule set that makes the matcher throw costs this line its hits, not its place in the
// transcript, which it already has.
void Recording::enqueue_triggers(const LiveLine& line, const std::string& session) {
  json hits;
  try {
    hits = match_rules(line.text, trigger_rules);
  } catch (...) {
    return;
  }
  if (!hits.is_array() || hits.empty()) return;
  // The hits of one line share this moment: matched at 100 with 15 forward seconds, they fire at
  // 115.
  const double fire_at = now() + forward_seconds;
  auto field = [](const json& rule, const char* name) {
    const auto it = rule.find(name);
    return it == rule.end() ? json(nullptr) : *it;
  };
  for (const json& rule : hits) {
    json hit = json::object();
    hit["label"] = field(rule, "label");
    hit["category"] = field(rule, "category");
    hit["destination"] = field(rule, "destination");
    hit["prompt"] = field(rule, "prompt");
    hit["phrase"] = field(rule, "matched_phrase");
    hit["session_id"] = session;
    hit["at"] = line.at;
    hit["ts"] = line.ts;
    hit["fire_at"] = fire_at;
    trigger_queue.push(std::move(hit));
  }
}

void Recording::enqueue_question(const LiveLine& line, const std::string& session) {
  bool passes = false;
  try {
    passes = looks_like_question(line.text, user_names);
  } catch (...) {
    passes = false;
  }
  if (!passes) return;
  json hit = json::object();
  hit["kind"] = "question_alert";
  hit["session_id"] = session;
  hit["at"] = line.at;
  hit["ts"] = line.ts;
  hit["line"] = line.text;
  hit["user_names"] = user_names;
  // trigger_loop takes these two spans from the hit in place of the recording's trigger settings.
  hit["context_s"] = QUESTION_BACK_SECONDS;
  hit["forward_s"] = QUESTION_FORWARD_SECONDS;
  hit["fire_at"] = now() + QUESTION_FORWARD_SECONDS;
  trigger_queue.push(std::move(hit));
}

// Handles hits one at a time in queue order until the end marker, so what was queued before the
// marker still reaches the handler. Once the recording stops, the waits are cut short and a hit
// goes out with the words there are.
void Recording::trigger_loop() {
  while (true) {
    std::optional<json> hit = trigger_queue.pop();
    if (!hit) return;
    const double fire_at = hit->value("fire_at", 0.0);
    while (!recording_stop->is_set()) {
      const double left = fire_at - now();
      if (left <= 0) break;
      // Sliced so that the recorder's clock, which the setup may supply, is read again about every
      // 0.25 s.
      recording_stop->wait(std::min(left, 0.25));
    }
    {
      const double back = hit->contains("context_s") ? (*hit)["context_s"].get<double>() : context_seconds;
      const double forward = hit->contains("forward_s") ? (*hit)["forward_s"].get<double>() : forward_seconds;
      const auto ts = hit->find("ts");
      const double center = ts != hit->end() && ts->is_number() ? ts->get<double>() : now();
      (*hit)["context"] = transcript.context_window(center, back, forward);
    }
    try {
      core->setup.trigger_handler(*hit);
    } catch (const std::exception& e) {
      recorder_log(std::string("trigger handler error: ") + e.what());
    } catch (...) {
      recorder_log("trigger handler error: unknown failure");
    }
  }
}

}  // namespace brelvo::recording
