/*
 * Runs a small OAuth sign-in on an HTTP server with its own listening thread, keeping clients,
 * codes and tokens in memory. A client normally moves from the metadata to /register, then
 * /authorize and /token, and each step looks up what an earlier one stored: a client id, a
 * one-time code bound to a challenge, a refresh token. The setters change the answers to later
 * requests. Handlers and test thread share that state under mutex_, which is not recursive, so a
 * handler records its request before it takes the lock itself.
 */
#include "fakes/fake_oauth_server.h"

#include "common/ids.h"
#include "fakes/listening.h"

#include <httplib.h>
#include <openssl/sha.h>

#include <chrono>

namespace brelvo::testing {
namespace {

// S256 of RFC 7636, computed apart from the client's code.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The digest is raw bytes and may contain zeros, so its length is passed explicitly instead of
  // being found by a terminator.
  return base64url_encode(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Collects six bits per character and emits a byte whenever eight are ready. For "YTpi", Y=24 and
// T=19 give 1555 with 12 bits held; shifting right by 4 yields 97, "a", and leaves 4 bits for the
// next byte, so the result is "a:b". Decoding stops at the first "=", and a character outside the
// standard alphabet makes the whole result empty.
std::string base64_decode(const std::string& in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : in) {
    if (c == '=') break;
    size_t v = alphabet.find(c);
    if (v == std::string::npos) return "";
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

void json_answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dumps_compact(body), "application/json");
}

}  // namespace

FakeOAuthServer::FakeOAuthServer() : server_(std::make_unique<httplib::Server>()) {
  // Takes mutex_ itself, so calling it with the lock held would deadlock. It returns a copy that
  // the handler can read without the lock. If a parameter is repeated, emplace keeps its first
  // value.
  auto record = [this](const httplib::Request& req) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    r.body = req.body;
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
    return r;
  };

  server_->Get("/prm", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    json_answer(res, 200,
                json{{"resource", resource_},
                     {"authorization_servers", {issuer() + issuer_path_}},
                     {"scopes_supported", {"tools"}}});
  });

  server_->Get(R"(/\.well-known/oauth-authorization-server(/.*)?)",
               [this, record](const httplib::Request& req, httplib::Response& res) {
                 record(req);
                 // The optional group holds whatever follows the well-known prefix: a request
                 // ending in /oauth-authorization-server/tenant gives "/tenant", the bare address
                 // gives "". Only the path equal to issuer_path_ is answered, so with "/tenant"
                 // set the bare address is a 404.
                 std::string path = req.matches.size() > 1 ? req.matches[1].str() : "";
                 {
                   std::lock_guard lock(mutex_);
                   if (path != issuer_path_) return json_answer(res, 404, json{{"error", "not_found"}});
                 }
                 json doc{{"issuer", issuer() + path},
                          {"authorization_endpoint", issuer() + "/authorize"},
                          {"token_endpoint", issuer() + "/token"},
                          {"registration_endpoint", issuer() + "/register"},
                          {"response_types_supported", {"code"}},
                          {"grant_types_supported", {"authorization_code", "refresh_token"}},
                          {"code_challenge_methods_supported", {"S256"}}};
                 std::lock_guard lock(mutex_);
                 // The patch goes in last and replaces whole top-level members, so an overridden
                 // "issuer" wins over the computed one and an overridden array is not merged with
                 // the default.
                 for (const auto& [k, v] : metadata_patch_.items()) doc[k] = v;
                 json_answer(res, 200, doc);
               });

  server_->Post("/register", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // With exceptions turned off, malformed JSON gives a discarded value that is not an object, so
    // it ends in the 400 below.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("redirect_uris"))
      return json_answer(res, 400, json{{"error", "invalid_client_metadata"}});
    std::lock_guard lock(mutex_);
    // Client ids and authorization codes draw on the same counter: a first registration gives
    // "client-1" and the sign-in after it "code-2".
    std::string id = "client-" + std::to_string(++counter_);
    json info = body;
    info["client_id"] = id;
    info["client_id_issued_at"] = 1700000000;
    info["client_secret"] = nullptr;
    if (!secret_.empty()) {
      info["client_secret"] = secret_;
      info["client_secret_expires_at"] = 0;
      // The reply starts as a copy of the client's own metadata, so the method the client asked
      // for must be erased, or it would be echoed as if the server had announced it.
      if (announced_method_.empty())
        info.erase("token_endpoint_auth_method");
      else
        info["token_endpoint_auth_method"] = announced_method_;
    }
    clients_[id] = info;
    json_answer(res, 201, info);
  });

  server_->Get("/authorize", [this, record](const httplib::Request& req, httplib::Response& res) {
    Request r = record(req);
    auto param = [&](const char* k) { return r.params.count(k) ? r.params.at(k) : std::string(); };
    std::lock_guard lock(mutex_);
    auto client = clients_.find(param("client_id"));
    std::string redirect = param("redirect_uri");
    // The client must have registered exactly one redirect URI, and the request must repeat it
    // character for character. Until that holds, errors are answered directly with 400, because
    // there is no verified address to redirect to.
    bool redirect_ok = client != clients_.end() && client->second["redirect_uris"].size() == 1 &&
                       client->second["redirect_uris"][0] == redirect;
    if (!redirect_ok) return json_answer(res, 400, json{{"error", "invalid_request"}});
    std::string state = httplib::detail::encode_query_param(param("state"));
    if (param("response_type") != "code" || param("code_challenge_method") != "S256" ||
        param("code_challenge").empty()) {
      res.status = 302;
      res.set_header("Location", redirect + "?error=invalid_request&state=" + state);
      return;
    }
    // Stored before the deny check, so last_challenge() also reports the challenge of a refused
    // sign-in.
    last_challenge_ = param("code_challenge");
    if (deny_) {
      res.status = 302;
      res.set_header("Location", redirect + "?error=access_denied&state=" + state);
      return;
    }
    std::string code = "code-" + std::to_string(++counter_);
    // Everything the token request must repeat or prove is bound to the code here; /token compares
    // against this record.
    codes_[code] = Grant{param("client_id"), redirect, param("code_challenge"), param("resource"), param("scope")};
    res.status = 302;
    std::string iss = redirect_iss_ ? "&iss=" + httplib::detail::encode_query_param(*redirect_iss_) : "";
    res.set_header("Location", redirect + "?code=" + code + "&state=" + state + iss);
  });

  server_->Post("/token", [this, record](const httplib::Request& req, httplib::Response& res) {
    Request r = record(req);
    auto param = [&](const char* k) { return r.params.count(k) ? r.params.at(k) : std::string(); };
    std::lock_guard lock(mutex_);
    // Runs with mutex_ already held by the handler. The scope argument may refer to an entry of
    // token_scopes_ itself; inserting into a std::map leaves such references valid.
    auto issue = [&](const std::string& client_id, bool with_refresh, const std::string& scope) {
      std::string access = "access-" + random_hex(8);
      access_tokens_.insert(access);
      token_scopes_[access] = scope;
      json body{{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 3600}, {"scope", scope}};
      if (with_refresh) {
        std::string refresh = "refresh-" + random_hex(8);
        refresh_tokens_[refresh] = client_id;
        token_scopes_[refresh] = scope;
        body["refresh_token"] = refresh;
      }
      json_answer(res, 200, body);
    };
    // With no enforced method the whole block is skipped and clients need not authenticate.
    if (!enforced_method_.empty()) {
      // Client authentication as RFC 6749 2.3.1 has it: each half of Basic is form-encoded.
      std::string id, secret;
      // In Basic mode a client_secret in the form leaves id empty, which matches no registered
      // client, so sending the secret both ways ends in 401.
      bool secret_in_body = r.params.count("client_secret") > 0;
      if (enforced_method_ == "client_secret_basic") {
        std::string header = req.get_header_value("Authorization");
        std::string decoded;
        if (header.starts_with("Basic ")) decoded = base64_decode(header.substr(6));
        size_t colon = decoded.find(':');
        if (colon != std::string::npos && !secret_in_body) {
          // The split is at the first colon of the still-encoded text, so a colon inside either
          // half has to arrive as %3A. The flag makes "+" decode to a space, as form encoding
          // requires.
          id = httplib::detail::decode_url(decoded.substr(0, colon), true);
          secret = httplib::detail::decode_url(decoded.substr(colon + 1), true);
        }
      } else {
        id = param("client_id");
        secret = param("client_secret");
      }
      // A client_id in the form is optional for this check, but when present it must name the
      // authenticated client.
      if (!clients_.count(id) || secret != secret_ || (r.params.count("client_id") && param("client_id") != id))
        return json_answer(res, 401,
                           json{{"error", "invalid_client"}, {"error_description", "client authentication failed"}});
    }
    std::string grant = param("grant_type");
    if (grant == "authorization_code") {
      auto it = codes_.find(param("code"));
      if (it == codes_.end()) return json_answer(res, 400, json{{"error", "invalid_grant"}});
      // The grant is copied out and the code erased before the checks, so a code works once: a
      // wrong verifier uses it up and a retry gets invalid_grant. A resource missing from both
      // requests compares equal.
      Grant g = it->second;
      codes_.erase(it);
      if (g.client_id != param("client_id") || g.redirect_uri != param("redirect_uri") ||
          s256(param("code_verifier")) != g.challenge || g.resource != param("resource"))
        return json_answer(res, 400,
                           json{{"error", "invalid_grant"}, {"error_description", "PKCE or binding mismatch"}});
      return issue(g.client_id, true, g.scope.empty() ? "tools" : g.scope);
    }
    if (grant == "refresh_token") {
      auto it = refresh_tokens_.find(param("refresh_token"));
      if (refuse_refresh_ || it == refresh_tokens_.end() || it->second != param("client_id"))
        return json_answer(res, 400, json{{"error", "invalid_grant"}});
      // No new refresh token: the client keeps the one it has.
      return issue(it->second, false, token_scopes_[it->first]);
    }
    json_answer(res, 400, json{{"error", "unsupported_grant_type"}});
  });

  // Binding comes before the thread starts, so port_ is already set when a handler calls issuer(),
  // which reads it without the lock.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Holds the constructor back until the server is listening, so a test can connect as soon as the
  // object exists.
  wait_until_listening(*server_);
}

FakeOAuthServer::~FakeOAuthServer() {
  // listen_after_bind() returns only once the server is stopped, so stop() has to precede the
  // join.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeOAuthServer::set_resource(const std::string& resource) {
  std::lock_guard lock(mutex_);
  resource_ = resource;
}

void FakeOAuthServer::set_metadata_override(const json& patch) {
  std::lock_guard lock(mutex_);
  metadata_patch_ = patch;
}

void FakeOAuthServer::set_deny(bool deny) {
  std::lock_guard lock(mutex_);
  deny_ = deny;
}

void FakeOAuthServer::set_refuse_refresh(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_refresh_ = refuse;
}

void FakeOAuthServer::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  // token_scopes_ is left alone, so scope_of() still answers for an expired token while
  // valid_access_token() says false.
  access_tokens_.clear();
}

// /token compares with the secret set here, not with the one stored at registration. A client
// registered before a change of secret therefore fails authentication while a method is enforced.
void FakeOAuthServer::set_client_secret(const std::string& secret, const std::string& announced,
                                        const std::string& enforced) {
  std::lock_guard lock(mutex_);
  secret_ = secret;
  announced_method_ = announced;
  enforced_method_ = enforced;
}

void FakeOAuthServer::set_redirect_iss(std::optional<std::string> iss) {
  std::lock_guard lock(mutex_);
  redirect_iss_ = std::move(iss);
}

void FakeOAuthServer::set_issuer_path(const std::string& path) {
  std::lock_guard lock(mutex_);
  issuer_path_ = path;
}

std::string FakeOAuthServer::scope_of(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = token_scopes_.find(token);
  return it == token_scopes_.end() ? "" : it->second;
}

bool FakeOAuthServer::valid_access_token(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return access_tokens_.count(token) > 0;
}

std::vector<FakeOAuthServer::Request> FakeOAuthServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeOAuthServer::Request> FakeOAuthServer::requests_to(const std::string& path) const {
  std::vector<Request> out;
  // requests() locks and returns a copy, so this method must not hold mutex_ itself; the filtering
  // then runs without blocking the handlers.
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

std::string FakeOAuthServer::last_challenge() const {
  std::lock_guard lock(mutex_);
  return last_challenge_;
}

}  // namespace brelvo::testing
