// The time of one completion: every attempt and every wait of a `complete` call fits in the
// call's one total from its start, and a 429 or 503 that names its Retry-After is tried again
// after that wait. Shared by the two providers.
#pragma once

#include "common/http_call.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace brelvo {

// The clock a call's deadline is measured on and the sleep that waits out a rate limit; an
// unset member is the steady clock or a real sleep. Tests give both.
struct CallPacing {
  std::function<double()> clock;  // seconds on any scale that only moves forward
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Tries of one request that a rate limit may take, and the longest wait between two of them.
inline constexpr int RATE_LIMIT_TRIES = 3;
inline constexpr std::chrono::seconds RATE_LIMIT_MAX_WAIT{60};

class CallBudget {
 public:
  // Starts the budget now: `timeouts.total` from this moment on the pacing's clock.
  CallBudget(CallPacing pacing, const http_call::Timeouts& timeouts);

  // What is left of the total, never below zero.
  std::chrono::milliseconds left() const;
  bool spent() const { return left().count() <= 0; }

  // One request with what is left as its total. A 429 or 503 reply with Retry-After is sent
  // again after that wait while tries remain and the wait ends with time left; a wait longer
  // than RATE_LIMIT_MAX_WAIT, like every other reply, is returned at once as it came. Throws TransportError (TimedOut
  // when the time ran out, also when none was left to start with).
  http_call::Reply send(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                        const std::string& body);

 private:
  double now() const;

  CallPacing pacing_;
  http_call::Timeouts timeouts_;
  double deadline_;
};

// A 429 or 503, the statuses that say "later" rather than "no".
bool is_rate_limited(const http_call::Reply& reply);

}  // namespace brelvo
