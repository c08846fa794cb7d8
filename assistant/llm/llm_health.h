// Whether the language model was reachable at the last call, and the claim on its background
// re-check. One per process, owned by the application's facilities; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace brelvo {

// The model's reachability as last seen; replaced whole.
struct LlmHealth {
  bool reachable = true;
  std::optional<std::string> error;
};

// Whether a provider error says the model could not be reached at all (refused, timed out,
// unknown host...), as opposed to a model that answered with a failure.
bool unreachable_error(const std::string& error);

class LlmHealthMonitor {
 public:
  LlmHealth health() const;
  void set(LlmHealth h);
  // The model was found unreachable at `now`: the next re-check waits from it.
  void note_unreachable(std::string error, double now);
  // Folds one call outcome at `now`: no error means reachable; an error with a sign of an
  // unreachable model marks it so; any other error leaves the record as it was.
  void record(const std::optional<std::string>& error, double now);
  // Claims the re-check when the model is unreachable, none is running and the last check is at
  // least `interval` seconds before `now`; the claim's generation, or nullopt.
  std::optional<std::uint64_t> claim_recheck(double now, double interval);
  // Ends a claimed re-check; its verdict counts only if no reset came since the claim.
  void finish_recheck(std::uint64_t generation, std::optional<LlmHealth> verdict);
  // New settings: reachable until a call says otherwise; a re-check running now is disregarded.
  void reset();
  // Called, outside the lock, after each call outcome or re-check that found the model
  // answering; empty: none. It must return quickly (it runs on the caller's thread).
  void set_answering_listener(std::function<void()> listener);

 private:
  mutable std::mutex mutex_;
  LlmHealth health_;
  std::optional<double> checked_at_;  // when it was last found unreachable or re-checked
  bool recheck_running_ = false;
  std::uint64_t generation_ = 0;
  std::function<void()> answering_;
};

}  // namespace brelvo
