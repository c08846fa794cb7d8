/*
 * Keeps a mutex-guarded map of running requests: enter adds a row under a fresh key, and the
 * returned Entry erases it when destroyed. The map's object must therefore outlive its entries.
 */
#include "server/in_flight.h"

#include <algorithm>
#include <vector>

namespace brelvo {

InFlightRequests::Entry::~Entry() {
  // A default-built or moved-from Entry has no owner, so a request is erased just once.
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->running_.erase(key_);
}

InFlightRequests::Entry InFlightRequests::enter(std::string route, std::string task_id) {
  std::lock_guard lock(mutex_);
  const std::uint64_t key = next_++;
  running_.emplace(key, Running{std::move(route), std::move(task_id)});
  return Entry(this, key);
}

json InFlightRequests::report() const {
  std::vector<std::string> routes, task_ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, r] : running_) {
      routes.push_back(r.route);
      // An abandoned execute may have reached its tool: its task is the one to check.
      if (!r.task_id.empty() && r.route.ends_with("/execute")) task_ids.push_back(r.task_id);
    }
  }
  // Sorted separately and outside the lock, so positions in the two lists do not correspond.
  std::sort(routes.begin(), routes.end());
  std::sort(task_ids.begin(), task_ids.end());
  json out{{"count", routes.size()}, {"routes", json::array()}, {"task_ids", json::array()}};
  for (auto& r : routes) out["routes"].push_back(std::move(r));
  for (auto& t : task_ids) out["task_ids"].push_back(std::move(t));
  return out;
}

}  // namespace brelvo
