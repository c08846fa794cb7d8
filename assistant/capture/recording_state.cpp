#include "capture/recording_state.h"

#include "diagnostics/diag_log.h"
#include "recording/recording_service.h"

#include <cmath>

namespace brelvo {

void AlertQueue::push(json alert) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(alert));
  while (items_.size() > capacity_) items_.pop_front();
}

std::vector<json> AlertQueue::drain() {
  std::lock_guard lock(mutex_);
  std::vector<json> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  return out;
}

std::size_t PendingFinalizations::add(const std::string& old_sid) {
  std::lock_guard lock(mutex_);
  std::size_t ticket = next_++;
  waiting_.emplace_back(ticket, old_sid);
  return ticket;
}

bool PendingFinalizations::claim(std::size_t ticket) {
  std::lock_guard lock(mutex_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->first == ticket) {
      waiting_.erase(it);
      return !closed_;
    }
  }
  return false;
}

std::vector<std::string> PendingFinalizations::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  std::vector<std::string> out;
  for (auto& [ticket, sid] : waiting_) out.push_back(sid);
  waiting_.clear();
  return out;
}

void recorder_health_tick(RecorderHealthState& state, const std::function<json()>& status_of, double now,
                          DiagLog& diag) {
  try {
    const json status = status_of();
    if (recording::state_in(status) != recording::RecorderState::recording) {
      state = RecorderHealthState{};
      return;
    }
    const json& mic_error = status["mic_error"];
    const json& sys_error = status["system_audio_error"];
    const bool mic = !mic_error.is_null();
    const bool sys = !sys_error.is_null();
    const json session = status.value("session_id", json(nullptr));
    if (mic && !state.mic) {
      diag.warn("recording_mic_unavailable",
                json{{"session_id", session},
                     {"detail", mic_error.is_object() ? mic_error.value("detail", json(nullptr)) : json(nullptr)}});
    } else if (!mic && state.mic) {
      diag.info("recording_mic_recovered", json{{"session_id", session}});
    }
    if (sys && !state.sys) {
      diag.warn("recording_system_audio_lost",
                json{{"session_id", session},
                     {"kind", sys_error.is_object() ? sys_error.value("kind", json(nullptr)) : json(nullptr)}});
    }
    state.mic = mic;
    state.sys = sys;
    if (mic) {
      if (!state.deaf_since) {
        state.deaf_since = now;
      } else if (!state.deaf_logged && now - *state.deaf_since >= 60.0) {
        diag.warn("recording_deaf", json{{"session_id", session}, {"seconds", std::llround(now - *state.deaf_since)}});
        state.deaf_logged = true;
      }
    } else {
      state.deaf_since.reset();
      state.deaf_logged = false;
    }
  } catch (const std::exception& e) {
    diag.warn("recorder_health_error", json{{"error", e.what()}});
  } catch (...) {
    diag.warn("recorder_health_error", json{{"error", "unknown failure"}});
  }
}

}  // namespace brelvo
