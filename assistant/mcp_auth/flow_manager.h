// `FlowManager`: the browser sign-ins to remote tool servers, one at a time per server, each on a
// detached thread of its own. `start` hands back the authorization URL for the user's browser;
// the open callback route delivers the code through `deliver_callback`, matched by the OAuth
// state, which is used at most once. Safe from any thread: one lock guards both maps and every
// flow's fields; flow threads hold what they use through shared pointers, so they may outlive
// the manager.
#pragma once

#include "mcp_auth/oauth.h"
#include "mcp_client/mcp_client.h"
#include "secrets/token_store.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brelvo::mcp_auth {

inline constexpr std::chrono::seconds URL_WAIT_TIMEOUT{20};
inline constexpr std::chrono::seconds STALE_FLOW_SECONDS{600};

namespace detail {
struct FlowShared;
}

struct FlowOptions {
  std::chrono::milliseconds flow_timeout = FLOW_TIMEOUT;  // the browser exchange and the discovery
  std::chrono::milliseconds url_wait_timeout = URL_WAIT_TIMEOUT;
  std::chrono::seconds stale_after = STALE_FLOW_SECONDS;
  std::function<std::chrono::steady_clock::time_point()> now;  // the sweep's clock; steady_clock when empty
};

// How a browser's return was taken.
struct CallbackOutcome {
  enum class Kind { expired, denied, failed, complete };
  Kind kind = Kind::expired;
  std::string error;  // denied, failed: why
  bool delivered() const { return kind != Kind::expired; }
};

class FlowManager {
 public:
  explicit FlowManager(std::shared_ptr<TokenStore> store, FlowOptions options = {});
  // Ends pending flows (shutdown).
  ~FlowManager();
  FlowManager(const FlowManager&) = delete;
  FlowManager& operator=(const FlowManager&) = delete;

  TokenStore& store() const;

  // Starts a sign-in to `server` (non-empty `id` and `url`), forgetting its stored tokens and
  // client registration first. {"ok": true, "authorize_url": text or null (no sign-in needed)}
  // or {"ok": false, "error"}.
  json start(const mcp::ServerEntry& server, const std::string& redirect_uri);

  // The browser came back with `state` and a `code` (and the `iss` it named), or an `error`. Expired: no pending flow
  // holds the state. Denied: the error ends the flow. Otherwise the call waits for that flow's
  // code exchange: complete, or failed with its reason.
  CallbackOutcome deliver_callback(const std::string& state, const std::string& code,
                                   const std::optional<std::string>& error,
                                   const std::optional<std::string>& iss = std::nullopt);

  // {"status": "none"} or {"status": "pending" | "ok" | "error", "error"?, "tools"? (when ok)}.
  json status(const std::string& server_id) const;

  // Deletes the server's secret-store entry and forgets its latest flow; a running flow thread
  // is not stopped.
  void logout(const std::string& server_id);

  // Ends every pending flow with "error" and wakes its waiters; later starts are refused.
  void shutdown();

 private:
  std::shared_ptr<detail::FlowShared> shared_;
};

}  // namespace brelvo::mcp_auth
