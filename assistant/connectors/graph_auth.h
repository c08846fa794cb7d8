// Microsoft sign-in for the Graph connector and executors: the authorization code grant with
// PKCE (S256) as a public client, the code exchange, refreshes, and the token records kept per
// connector instance in the secret store under "graph-token:" + the instance id. Token-endpoint
// traffic goes through one replaceable poster and time through a replaceable clock.
// Thread safety: every member of a flow may be called from any thread; the pending sign-ins and
// the configuration share the flow's lock, which no network call ever holds. Two refreshes of
// the same token may run at once: the record saved last stays.
#pragma once

#include "common/json_text.h"
#include "connectors/connector.h"
#include "secrets/token_store.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brelvo {

inline constexpr double GRAPH_EXPIRY_SKEW_SECONDS = 120;
inline constexpr const char* DEFAULT_MS_AUTHORITY = "https://login.microsoftonline.com";
inline constexpr const char* DEFAULT_GRAPH_BASE = "https://graph.microsoft.com/v1.0";
// What a Microsoft account says once its sign-in no longer works (Graph refused the token, or
// the identity platform refused the refresh token).
inline constexpr const char* GRAPH_SIGN_IN_EXPIRED = "Microsoft sign-in expired — sign in again";

// A sign-in or token failure, with a text the user can read (never a token); `status` is the
// HTTP status of a Graph refusal (401, 403), 0 for anything else; `code` the token endpoint's
// `error` ("invalid_grant", ...), empty for anything else.
class GraphAuthError : public std::runtime_error, public NamedError {
 public:
  explicit GraphAuthError(const std::string& message, int status = 0, std::string code = {})
      : std::runtime_error(message), status(status), code(std::move(code)) {}
  std::string_view error_name() const noexcept override { return "GraphAuthError"; }
  int status;
  std::string code;
};

// Any other failed Graph request; `status` is the HTTP status (0 when none came back) and
// `retry_after` the seconds a Retry-After header asked for (0 when none).
class GraphError : public std::runtime_error, public NamedError {
 public:
  explicit GraphError(const std::string& message, int status = 0, double retry_after = 0)
      : std::runtime_error(message), status(status), retry_after(retry_after) {}
  std::string_view error_name() const noexcept override { return "GraphError"; }
  int status;
  double retry_after;
};

// The endpoint setting of `env_name`: https, or http to a loopback host; anything else warns on
// standard error and gives `fallback`. Unset or empty: `fallback`.
std::string graph_endpoint_setting(const char* env_name, const std::string& fallback);
// BRELVO_MS_AUTHORITY and BRELVO_GRAPH_BASE, trailing slashes dropped.
std::string ms_authority();
std::string graph_base();

struct GraphOAuthConfig {
  std::string client_id;
  std::string tenant = "common";
  // Drafts and events are written, so mail and calendars need their write scopes.
  std::vector<std::string> scopes = {"User.Read", "Mail.ReadWrite", "Calendars.ReadWrite", "Chat.Read",
                                     "offline_access"};
  std::string redirect_uri = "http://localhost";
  std::string authority = ms_authority();

  std::string authorize_endpoint() const;
  std::string token_endpoint() const;
  // The scopes joined by blanks, "offline_access" appended when missing.
  std::string scope_str() const;
};

// (verifier, challenge): 64 random bytes and the S256 of them, unpadded URL-safe Base64.
std::pair<std::string, std::string> make_pkce_pair();

// Form fields in order, sent to the token endpoint; the parsed JSON answer out. Must not throw.
using TokenPoster =
    std::function<json(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields)>;

// The real poster: a form POST with a 30-second time-out, no redirects. An error status gives its
// JSON body, else {"error": "http_error", ...}; a network failure {"error": "network_error", ...}.
json default_token_poster(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields);

class GraphAuthFlow {
 public:
  GraphAuthFlow(GraphOAuthConfig config, std::shared_ptr<TokenStore> store = nullptr, TokenPoster poster = {},
                std::function<double()> clock = {});

  GraphOAuthConfig config() const;
  void set_redirect_uri(const std::string& uri);

  // {"ok": true, "authorize_url", "state"} or {"ok": false, "error"}.
  json start(const std::string& instance_id);
  // {"ok": true, "instance_id"} or {"ok": false, "error"}; a state is taken at most once.
  json handle_callback(const std::string& state, const std::optional<std::string>& code,
                       const std::optional<std::string>& error);
  // Whether a stored record counts: signed in, and not refused since (see `sign_in_expired`).
  bool has_tokens(const std::string& instance_id) const;
  // Whether the identity platform refused the instance's refresh token (expired or revoked, as
  // after a password reset): its record is kept marked, and only a new sign-in replaces it.
  bool sign_in_expired(const std::string& instance_id) const;
  // A valid access token, nullopt when the instance never signed in (or its sign-in expired).
  // Throws GraphAuthError when a needed refresh fails; GRAPH_SIGN_IN_EXPIRED when the refresh
  // token was refused.
  std::optional<std::string> access_token(const std::string& instance_id);
  // After Graph refused `rejected` before its expiry: the stored token when another refresh
  // already replaced it, else a refreshed one; nullopt when there is nothing to refresh with.
  // Throws GraphAuthError when the refresh fails.
  std::optional<std::string> refreshed_access_token(const std::string& instance_id, const std::string& rejected);

  TokenStore& store() const { return *store_; }

 private:
  struct Pending {
    std::string instance_id, verifier;
  };
  json token_request(const std::vector<std::pair<std::string, std::string>>& fields) const;
  std::optional<json> stored_record(const std::string& instance_id) const;
  bool save(const std::string& instance_id, json record) const;
  // Keeps `record` marked as refused (see `sign_in_expired`).
  void mark_expired(const std::string& instance_id, const json& record) const;
  // Refreshes with the record's refresh token and stores the new record; its access token.
  std::string refresh(const std::string& instance_id, const json& record, const std::string& refresh_token);

  mutable std::mutex mutex_;
  GraphOAuthConfig config_;
  std::shared_ptr<TokenStore> store_;
  TokenPoster poster_;
  std::function<double()> clock_;
  std::map<std::string, Pending> pending_;
};

// The process's current sign-in flow, or none; replaced whole when the Microsoft settings change.
// The connector and executors read it at every use.
class GraphAuthSlot {
 public:
  void set(std::shared_ptr<GraphAuthFlow> flow);
  std::shared_ptr<GraphAuthFlow> get() const;
  // Sets the flow's redirect URI, then starts a sign-in for the instance: the flow's answer, or
  // {"ok": false, "error": "no Microsoft app client_id configured"} without a flow.
  json start(const std::string& instance_id, const std::string& redirect_uri) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<GraphAuthFlow> flow_;
};

}  // namespace brelvo
