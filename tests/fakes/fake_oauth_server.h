// An OAuth 2.1 authorization server on 127.0.0.1 (a port the system picks) for the sign-in of
// tool servers: protected-resource metadata (at /prm), authorization-server metadata (RFC 8414),
// dynamic client registration (/register), /authorize (a 302 back to the client's redirect URI
// with code and state, or error=access_denied), /token (authorization code with PKCE S256
// checked, refresh tokens) and a check of the access tokens it issued. It records every request.
// Safe from the test thread while its own threads answer.
#pragma once

#include "common/json_text.h"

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

class FakeOAuthServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> params;  // query or form fields
    std::string body;
  };

  FakeOAuthServer();
  ~FakeOAuthServer();
  FakeOAuthServer(const FakeOAuthServer&) = delete;
  FakeOAuthServer& operator=(const FakeOAuthServer&) = delete;

  int port() const { return port_; }
  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string prm_url() const { return issuer() + "/prm"; }

  // The protected resource named by the resource metadata (the tool server's URL).
  void set_resource(const std::string& resource);
  // Members merged over the authorization-server metadata (e.g. "issuer", "token_endpoint").
  void set_metadata_override(const json& patch);
  // /authorize answers error=access_denied.
  void set_deny(bool deny);
  // Refresh grants answer 400 invalid_grant.
  void set_refuse_refresh(bool refuse);
  // Registration hands out `secret` (announcing `announced` as its token_endpoint_auth_method
  // unless empty); the token endpoint then demands it by `enforced` ("client_secret_basic" or
  // "client_secret_post") and answers 401 invalid_client otherwise.
  void set_client_secret(const std::string& secret, const std::string& announced, const std::string& enforced);
  // The authorization answer carries iss=<value> (nothing while nullopt).
  void set_redirect_iss(std::optional<std::string> iss);
  // The issuer gains this path ("/tenant"): named so by the resource metadata, its document
  // served at the path-inserted address.
  void set_issuer_path(const std::string& path);
  // Makes every access token issued so far invalid (refresh tokens stay valid).
  void expire_access_tokens();

  bool valid_access_token(const std::string& token) const;
  // The scope granted with an access token ("" when unknown).
  std::string scope_of(const std::string& token) const;
  std::vector<Request> requests() const;
  std::vector<Request> requests_to(const std::string& path) const;
  // The code_challenge of the last /authorize.
  std::string last_challenge() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::string resource_;
  json metadata_patch_ = json::object();
  bool deny_ = false;
  bool refuse_refresh_ = false;
  std::string secret_, announced_method_, enforced_method_;
  std::optional<std::string> redirect_iss_;
  std::string issuer_path_;
  std::map<std::string, std::string> token_scopes_;  // access or refresh token -> scope
  int counter_ = 0;
  std::map<std::string, json> clients_;  // client_id -> registration
  struct Grant {
    std::string client_id, redirect_uri, challenge, resource, scope;
  };
  std::map<std::string, Grant> codes_;
  std::set<std::string> access_tokens_;
  std::map<std::string, std::string> refresh_tokens_;  // token -> client_id
  std::string last_challenge_;
  std::vector<Request> requests_;
};

}  // namespace brelvo::testing
