#include "llm/call_pacing.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace brelvo {

CallBudget::CallBudget(CallPacing pacing, const http_call::Timeouts& timeouts)
    : pacing_(std::move(pacing)), timeouts_(timeouts) {
  deadline_ = now() + std::chrono::duration<double>(timeouts_.total).count();
}

double CallBudget::now() const {
  if (pacing_.clock) return pacing_.clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::chrono::milliseconds CallBudget::left() const {
  const double seconds = std::max(0.0, deadline_ - now());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::floor(seconds * 1000.0)));
}

bool is_rate_limited(const http_call::Reply& reply) {
  return reply.status == 429 || reply.status == 503;
}

http_call::Reply CallBudget::send(const std::string& method, const std::string& url,
                                  const std::vector<std::string>& headers, const std::string& body) {
  for (int attempt = 1;; ++attempt) {
    const std::chrono::milliseconds total = left();
    if (total.count() <= 0) throw http_call::TimedOut("request timed out: no time was left for it");
    http_call::Timeouts timeouts = timeouts_;
    timeouts.total = total;
    http_call::Reply reply = http_call::send(method, url, headers, body, timeouts);
    if (!is_rate_limited(reply) || !reply.retry_after || attempt >= RATE_LIMIT_TRIES) return reply;
    // Asking sooner than the service said only earns another refusal, and waiting that long
    // would hold the caller for it.
    if (*reply.retry_after > RATE_LIMIT_MAX_WAIT) return reply;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*reply.retry_after);
    // A try that could only start at the deadline is not worth the wait.
    if (wait >= left()) return reply;
    if (pacing_.sleep) {
      pacing_.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

}  // namespace brelvo
