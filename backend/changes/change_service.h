// What changed in the backend since the interface last looked: a count of changes per topic,
// moved by the task queue and the recorder, and a wait that answers once the count has moved
// past the caller's, or after `max_wait` with the count unchanged. The interface keeps one wait
// open instead of polling on a timer.
//
// A wait holds its request's worker thread, so at most MAX_WAITERS wait at once: a newer wait
// takes the oldest one's place (that one is refused), so the waits of pages that are gone never
// keep a new page out and never take more than a few of the server's workers; a wait whose
// caller closed its connection ends at once. `close` refuses
// every wait, running or later, so that the server's stop need not wait for any.
// Safe from any thread. `note` takes only the feed's own lock and calls nothing, so it may be
// called under other locks.
#pragma once

#include "common/json_text.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace brelvo {

enum class ChangeTopic { tasks, recording };

// A wait that is not kept: 503 with the text.
struct ChangeWaitRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ChangeMark {
  std::string feed;       // this process's feed: another process's counts mean nothing here
  std::uint64_t seq = 0;  // changes of every topic
  std::uint64_t tasks = 0;
  std::uint64_t recording = 0;

  // {feed, seq, tasks, recording}.
  json to_json() const;
};

class ChangeFeed {
 public:
  // Well inside the desktop program's 60 s read of a forwarded request.
  static constexpr std::chrono::milliseconds MAX_WAIT{50'000};
  static constexpr std::size_t MAX_WAITERS = 8;

  explicit ChangeFeed(std::string feed, std::chrono::milliseconds max_wait = MAX_WAIT);

  void note(ChangeTopic topic);
  ChangeMark mark() const;

  // The mark once the count has moved past `since`, or after `max_wait`, or once `*gone` is
  // set (its caller is gone; who sets it calls `wake`); at once unless `feed` is this feed and
  // `since` its current count. Throws ChangeWaitRefused when the feed is closed or a newer wait
  // took this one's place.
  ChangeMark wait(const std::optional<std::string>& feed, std::optional<std::uint64_t> since,
                  const std::atomic<bool>* gone = nullptr);

  // Makes every wait look at its `gone` again.
  void wake();

  void close();

 private:
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  ChangeMark mark_;
  std::chrono::milliseconds max_wait_;
  bool closed_ = false;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> waiting_;  // tickets of the running waits, oldest first
};

}  // namespace brelvo
