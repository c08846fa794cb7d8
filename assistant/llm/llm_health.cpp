#include "llm/llm_health.h"

#include "common/text.h"

#include <array>

namespace brelvo {
namespace {

constexpr std::array<const char*, 12> kUnreachableSigns = {
    "connection error", "connection refused",   "failed to load model",      "apiconnectionerror", "timed out",
    "timeout",          "max retries",          "name or service not known", "connection aborted", "cannot connect",
    "no route to host", "nodename nor servname"};

}  // namespace

bool unreachable_error(const std::string& error) {
  std::string lower = unicode_lower(error);
  for (const char* sign : kUnreachableSigns)
    if (lower.find(sign) != std::string::npos) return true;
  return false;
}

LlmHealth LlmHealthMonitor::health() const {
  std::lock_guard lock(mutex_);
  return health_;
}

void LlmHealthMonitor::set(LlmHealth h) {
  std::lock_guard lock(mutex_);
  health_ = std::move(h);
}

void LlmHealthMonitor::note_unreachable(std::string error, double now) {
  std::lock_guard lock(mutex_);
  health_ = LlmHealth{false, std::move(error)};
  checked_at_ = now;
}

void LlmHealthMonitor::record(const std::optional<std::string>& error, double now) {
  if (!error) {
    std::function<void()> answering;
    {
      std::lock_guard lock(mutex_);
      health_ = LlmHealth{true, std::nullopt};
      answering = answering_;
    }
    if (answering) answering();
    return;
  }
  if (unreachable_error(*error)) note_unreachable(*error, now);
}

std::optional<std::uint64_t> LlmHealthMonitor::claim_recheck(double now, double interval) {
  std::lock_guard lock(mutex_);
  if (health_.reachable || recheck_running_) return std::nullopt;
  if (checked_at_ && now - *checked_at_ < interval) return std::nullopt;
  recheck_running_ = true;
  checked_at_ = now;
  return generation_;
}

void LlmHealthMonitor::finish_recheck(std::uint64_t generation, std::optional<LlmHealth> verdict) {
  std::function<void()> answering;
  {
    std::lock_guard lock(mutex_);
    recheck_running_ = false;
    if (generation != generation_ || !verdict) return;
    health_ = std::move(*verdict);
    if (health_.reachable) answering = answering_;
  }
  if (answering) answering();
}

void LlmHealthMonitor::set_answering_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  answering_ = std::move(listener);
}

void LlmHealthMonitor::reset() {
  std::lock_guard lock(mutex_);
  health_ = LlmHealth{};
  checked_at_.reset();
  ++generation_;
}

}  // namespace brelvo
