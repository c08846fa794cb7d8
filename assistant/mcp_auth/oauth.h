// The OAuth client of the tool servers reached over streamable HTTP: protected-resource and
// authorization-server metadata discovery, dynamic client registration, the authorization code
// grant with PKCE (S256) and refresh tokens, with every token kept in the secret store under the
// server's id. A provider serves one connection on one thread; the storage may be shared.
#pragma once

#include "mcp_client/mcp_client.h"
#include "secrets/token_store.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace brelvo::mcp_auth {

// The whole browser exchange, and the protocol time-out of the discovery inside a sign-in.
inline constexpr std::chrono::seconds FLOW_TIMEOUT{300};

// A sign-in step that failed (metadata, a refused check, registration, the code exchange); the
// message says which, without any token.
struct OAuthError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The secret-store entry of one server: {"tokens": {...}, "client_info": {...}}, each member
// written on its own; other members of the entry are left as they are. Never throws.
class SdkStorage {
 public:
  SdkStorage(TokenStore& store, std::string server_id) : store_(store), id_(std::move(server_id)) {}
  std::optional<json> get_tokens() const { return member("tokens"); }
  bool set_tokens(const json& tokens) { return set_member("tokens", tokens); }
  std::optional<json> get_client_info() const { return member("client_info"); }
  bool set_client_info(const json& info) { return set_member("client_info", info); }
  // {"scope": text}: what the server last said a tool needs beyond the grant.
  std::optional<json> get_wanted_scope() const { return member("wanted_scope"); }
  bool set_wanted_scope(const json& wanted) { return set_member("wanted_scope", wanted); }

 private:
  std::optional<json> member(const char* name) const;
  bool set_member(const char* name, const json& value);
  TokenStore& store_;
  std::string id_;
};

SdkStorage build_sdk_storage(TokenStore& store, const std::string& server_id);

struct AuthorizationCode {
  std::string code;
  std::string state;
  std::optional<std::string> iss;  // the issuer the answer named, when it named one
};

// What an interactive sign-in needs from its caller. `redirect` receives the authorization URL;
// `callback` blocks until the browser came back and hands over the code and the state it
// carried, with its `iss` (or throws to end the sign-in); `exchanged` hears how the code exchange ended (nullopt:
// tokens stored).
struct InteractiveHandlers {
  std::function<void(const std::string& authorize_url)> redirect;
  std::function<AuthorizationCode()> callback;
  std::function<void(const std::optional<std::string>& error)> exchanged;
};

// Registration metadata, redirect URI and storage of one server's OAuth client. Without handlers
// the provider is non-interactive: it uses and refreshes stored tokens and throws
// mcp::InteractiveAuthRequired ("authorization required") where a browser would be needed.
class OAuthProvider : public mcp::AuthProvider {
 public:
  // `extra_scope` is asked for on top of what discovery finds.
  OAuthProvider(std::string server_url, SdkStorage storage, std::string redirect_uri,
                std::optional<InteractiveHandlers> handlers, std::string extra_scope = "");

  // The stored access token, sent only to the resource it was issued for and never over plain
  // http to a host other than this machine.
  std::vector<std::pair<std::string, std::string>> request_headers(const std::string& url) override;
  // Refreshes (keeping the old refresh token when the answer has none), else signs in through
  // the handlers. Throws OAuthError, or InteractiveAuthRequired when non-interactive.
  bool on_unauthorized(const std::string& url, const std::string& www_authenticate) override;
  // Keeps the challenge's scope in the server's entry for the next sign-in.
  void on_insufficient_scope(const std::string& url, const std::string& www_authenticate) noexcept override;

  // The client registration metadata sent to the registration endpoint.
  json client_metadata() const;

 private:
  struct Metadata;
  Metadata discover(const std::string& www_authenticate) const;
  bool refresh(const Metadata& meta, const json& tokens);
  void authorize(const Metadata& meta);
  json client_info(const Metadata& meta);

  std::string server_url_;
  SdkStorage storage_;
  std::string redirect_uri_;
  std::optional<InteractiveHandlers> handlers_;
  std::string extra_scope_;
};

// The provider for `server` (its `url`, "" when missing) with the entry of its `id`.
std::unique_ptr<OAuthProvider> build_auth(const mcp::ServerEntry& server, TokenStore& store,
                                          const std::string& redirect_uri,
                                          std::optional<InteractiveHandlers> handlers = std::nullopt,
                                          const std::string& extra_scope = "");

// The scopes of `a` then those of `b` not in `a`, blank-separated.
std::string scope_union(const std::string& a, const std::string& b);
// What a new sign-in to the server of `entry` (its secret-store entry) should ask for beyond
// discovery: the scope granted so far and the scope a tool was refused for.
std::string scope_to_keep(const json& entry);

// Helpers of the scheme's checks, exposed for the sign-in manager and tests.

// The first value of query parameter `name` in `url`, decoded; "" when absent.
std::string first_query_value(const std::string& url, const std::string& name);
// https, or http to this machine (127.0.0.1, localhost, ::1).
bool secure_or_loopback(const std::string& url);
// `resource` names the server at `server_url`: scheme, host and port equal, and its path equal
// to the server's or a "/"-prefix of it.
bool resource_matches(const std::string& resource, const std::string& server_url);
// The auth-params of a WWW-Authenticate value, names lower-cased.
std::map<std::string, std::string> parse_www_authenticate(const std::string& value);
// The S256 code challenge of `verifier`.
std::string code_challenge(const std::string& verifier);

}  // namespace brelvo::mcp_auth
