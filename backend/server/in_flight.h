// The requests whose handlers run right now, so that a stop that cannot wait for them can say
// which it abandons. Safe from any thread.
#pragma once

#include "common/json_text.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace brelvo {

class InFlightRequests {
 public:
  // Counts one request from construction to destruction. Move-only.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept : owner_(other.owner_), key_(other.key_) { other.owner_ = nullptr; }
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    ~Entry();

   private:
    friend class InFlightRequests;
    Entry(InFlightRequests* owner, std::uint64_t key) : owner_(owner), key_(key) {}
    InFlightRequests* owner_ = nullptr;
    std::uint64_t key_ = 0;
  };

  // `route` is the method and pattern ("POST /tasks/{task_id}/execute"); `task_id` the request's
  // task id parameter, or empty.
  Entry enter(std::string route, std::string task_id);

  // {"count": n, "routes": [route per request, sorted], "task_ids": [the ids of running executes]}.
  json report() const;

 private:
  struct Running {
    std::string route;
    std::string task_id;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Running> running_;
};

}  // namespace brelvo
