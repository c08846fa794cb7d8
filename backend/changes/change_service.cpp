#include "changes/change_service.h"

#include <algorithm>

namespace brelvo {

json ChangeMark::to_json() const {
  return json{{"feed", feed}, {"seq", seq}, {"tasks", tasks}, {"recording", recording}};
}

ChangeFeed::ChangeFeed(std::string feed, std::chrono::milliseconds max_wait) : max_wait_(max_wait) {
  mark_.feed = std::move(feed);
}

void ChangeFeed::note(ChangeTopic topic) {
  {
    std::lock_guard lock(mutex_);
    ++mark_.seq;
    ++(topic == ChangeTopic::tasks ? mark_.tasks : mark_.recording);
  }
  moved_.notify_all();
}

ChangeMark ChangeFeed::mark() const {
  std::lock_guard lock(mutex_);
  return mark_;
}

ChangeMark ChangeFeed::wait(const std::optional<std::string>& feed, std::optional<std::uint64_t> since,
                            const std::atomic<bool>* gone) {
  std::unique_lock lock(mutex_);
  if (closed_) throw ChangeWaitRefused("the backend is stopping");
  if (!since || feed != mark_.feed || *since != mark_.seq) return mark_;
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  if (waiting_.size() > MAX_WAITERS) {
    waiting_.pop_front();
    moved_.notify_all();
  }
  const auto still_waiting = [&] { return std::find(waiting_.begin(), waiting_.end(), ticket) != waiting_.end(); };
  const auto left = [&] { return gone && gone->load(); };
  moved_.wait_for(lock, max_wait_, [&] { return closed_ || mark_.seq != *since || !still_waiting() || left(); });
  const bool replaced = !still_waiting();
  if (!replaced) waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  if (closed_) throw ChangeWaitRefused("the backend is stopping");
  if (replaced && mark_.seq == *since) throw ChangeWaitRefused("a newer wait for changes took this one's place");
  return mark_;
}

void ChangeFeed::wake() {
  { std::lock_guard lock(mutex_); }  // a wait between its check and its sleep sees the flag after
  moved_.notify_all();
}

void ChangeFeed::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  moved_.notify_all();
}

}  // namespace brelvo
