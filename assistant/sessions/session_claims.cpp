/*
 * Gives out exclusive holds on session ids through one mutex-guarded map from id to the work that
 * holds it. A Claim removes its ids from that map when it is released or destroyed. It points back
 * to its SessionClaims, which must therefore outlive it.
 */
#include "sessions/session_claims.h"

#include <utility>

namespace brelvo {

SessionClaims::Claim::Claim(SessionClaims* owner, std::vector<std::string> ids) : owner_(owner), ids_(std::move(ids)) {}

SessionClaims::Claim::Claim(Claim&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), ids_(std::move(other.ids_)) {}

SessionClaims::Claim& SessionClaims::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // Its own ids go back first; otherwise they would stay claimed with nothing left to release
    // them.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    ids_ = std::move(other.ids_);
  }
  return *this;
}

SessionClaims::Claim::~Claim() {
  release();
}

void SessionClaims::Claim::release() noexcept {
  // A moved-from or already released claim has no owner, so releasing again does nothing.
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  for (const auto& id : ids_) owner_->claimed_.erase(id);
  owner_ = nullptr;
  ids_.clear();
}

std::optional<SessionClaims::Claim> SessionClaims::try_claim(const std::vector<std::string>& ids,
                                                             const std::string& what) {
  std::lock_guard lock(mutex_);
  // All ids are checked before one is added, under the same lock, so a refusal leaves the map
  // unchanged.
  for (const auto& id : ids) {
    if (claimed_.count(id)) return std::nullopt;
  }
  std::vector<std::string> taken;
  for (const auto& id : ids) {
    // A repeated id is recorded once: {"a", "a"} takes just "a".
    if (claimed_.emplace(id, what).second) taken.push_back(id);
  }
  return Claim(this, std::move(taken));
}

bool SessionClaims::is_claimed(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return claimed_.count(id) > 0;
}

std::optional<std::string> SessionClaims::holder(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = claimed_.find(id);
  if (it == claimed_.end()) return std::nullopt;
  return it->second;
}

std::string SessionClaims::refusal(const std::vector<std::string>& ids, const std::string& fallback) const {
  std::lock_guard lock(mutex_);
  for (const std::string& id : ids) {
    auto it = claimed_.find(id);
    if (it != claimed_.end() && !it->second.empty())
      return "session '" + id + "' is busy: " + it->second + " is running";
  }
  return fallback;
}

}  // namespace brelvo
