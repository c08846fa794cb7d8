// Microsoft's identity platform and Graph v1.0 on 127.0.0.1 (a port the system picks), one
// server for both, recording every request:
// - /{tenant}/oauth2/v2.0/authorize answers 302 to the redirect URI with `code` and `state`, or
//   with `error` (and `error_description`) when told to refuse;
// - /{tenant}/oauth2/v2.0/token checks `client_id`, `redirect_uri` and the S256 of
//   `code_verifier` against the authorize request, codes are used once; refreshes can answer
//   without `refresh_token`, refuse with invalid_grant, or fail with a non-JSON 500;
// - /v1.0/...: answers scripted by target (path and query as sent), each a status and a JSON
//   body, behind a bearer check of the tokens it issued (or accepted); 401 or 403 on demand;
// - POST /v1.0/me/messages and /v1.0/me/events store the body and answer 201 with an id; a
//   token issued without Mail.ReadWrite (Calendars.ReadWrite) gets 403 there, and a refresh may
//   not ask a scope its grant lacks (invalid_scope).
// - throttling: after N Graph requests the next one answers 429 with a Retry-After, and so does
//   every request until that time has passed; then N more are served;
// - revocation: the access tokens issued so far are refused (401) until a refresh issues new ones.
// Safe from the test thread while its own threads answer.
#pragma once

#include "common/json_text.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace brelvo::testing {

class FakeMicrosoft {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::map<std::string, std::string> params;   // query or form fields
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };
  struct Reply {
    int status = 200;
    json body;
    std::string raw;  // sent as it is when `body` is null
  };

  explicit FakeMicrosoft(std::string client_id = "app-123");
  ~FakeMicrosoft();
  FakeMicrosoft(const FakeMicrosoft&) = delete;
  FakeMicrosoft& operator=(const FakeMicrosoft&) = delete;

  int port() const { return port_; }
  std::string authority() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string graph_base() const { return authority() + "/v1.0"; }

  // /authorize redirects with error=`error` (and a description when given).
  void refuse_sign_in(const std::string& error, const std::string& description = "");
  enum class RefreshMode { normal, without_refresh_token, invalid_grant, server_error };
  void set_refresh_mode(RefreshMode mode);
  // `expires_in` of token answers; nullopt leaves it out.
  void set_expires_in(std::optional<int> seconds);
  // Every Graph GET and POST answers this status (401, 403...) while set.
  void fail_graph(std::optional<int> status);
  // Graph serves `requests` requests, then answers 429 with "Retry-After: `retry_after`" until
  // that many seconds have passed, and over again; 0 requests: no throttling.
  void throttle(int requests, int retry_after);
  // How many 429 answers throttling gave.
  int throttled() const;
  // Graph refuses every access token issued or accepted so far with 401; refreshes still work.
  void revoke_access_tokens();

  // Graph answers: `target` is the path and query after the authority, e.g.
  // "/v1.0/me/chats?$top=50". Later scripts of the same target replace earlier ones.
  void script(const std::string& target, Reply reply);
  // Answers the targets that start with `prefix` and have no script of their own (queries that
  // carry the client's clock, such as a calendar window).
  void script_prefix(const std::string& prefix, Reply reply);
  // A bearer token Graph accepts besides the ones issued.
  void accept_token(const std::string& token);
  // Graph GETs of `target` wait, once recorded, until `release(target)` (or the fake's end).
  void hold(const std::string& target);
  void release(const std::string& target);
  // Whether a GET of the held `target` is waiting within `timeout`.
  bool wait_held(const std::string& target, std::chrono::milliseconds timeout);

  std::vector<Request> requests() const;
  std::vector<Request> graph_requests() const;  // those under /v1.0
  std::vector<Request> requests_to(const std::string& path) const;
  std::vector<json> posted(const std::string& path) const;
  std::set<std::string> issued_access_tokens() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string client_id_;
  mutable std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> refusal_;
  RefreshMode refresh_mode_ = RefreshMode::normal;
  std::optional<int> expires_in_ = 3600;
  std::optional<int> graph_failure_;
  int throttle_requests_ = 0;
  int throttle_retry_after_ = 0;
  int throttle_served_ = 0;
  int throttled_ = 0;
  std::chrono::steady_clock::time_point throttled_until_{};
  struct Grant {
    std::string client_id, redirect_uri, challenge;
  };
  std::map<std::string, Grant> codes_;
  std::set<std::string> access_tokens_;
  std::set<std::string> refresh_tokens_;
  std::map<std::string, std::string> scopes_;  // issued access or refresh token -> its scope
  std::map<std::string, Reply> scripts_;
  std::map<std::string, Reply> prefix_scripts_;
  std::map<std::string, std::vector<json>> posted_;
  int counter_ = 0;
  std::vector<Request> requests_;
  std::set<std::string> held_;
  std::map<std::string, int> waiting_;
  std::condition_variable held_changed_;
};

}  // namespace brelvo::testing
