/*
 * Runs a local HTTP server that plays both the sign-in service and the Graph API for tests. A
 * sign-in passes through authorize, which redirects with a one-time code, then token, which trades
 * the code for tokens, and then /v1.0/ requests carrying the access token. Handlers run on the
 * server's threads while a test scripts replies and reads the record, so both sides share their
 * state under mutex_. A held GET sleeps on held_changed_, which gives up the mutex so that other
 * requests and the test can go on.
 */
#include "fakes/fake_microsoft.h"

#include "common/ids.h"
#include "common/text.h"
#include "fakes/listening.h"

#include <httplib.h>
#include <openssl/sha.h>

#include <algorithm>

namespace brelvo::testing {
namespace {

// S256 computed apart from the client's code.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The raw digest bytes are encoded, not a hex form of them, since the challenge is compared as
  // text.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

void json_answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dumps_compact(body), "application/json");
}

// A missing parameter reads the same as an empty one.
std::string param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : "";
}

}  // namespace

FakeMicrosoft::FakeMicrosoft(std::string client_id)
    : server_(std::make_unique<httplib::Server>()), client_id_(std::move(client_id)) {
  // Takes and frees mutex_ itself, so handlers call it before they lock. Requests that are later
  // refused or held are therefore recorded too. The handlers copy it because they outlive this
  // constructor.
  auto record = [this](const httplib::Request& req) {
    Request r;
    r.method = req.method;
    // The target keeps the query string and the path does not; holds and scripts match on the
    // target, posted bodies on the path.
    r.target = req.target;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    // A header sent twice keeps its last value.
    for (const auto& [k, v] : req.headers) r.headers[ascii_lower(k)] = v;
    r.body = req.body;
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
  };

  server_->Get(R"(/([^/]+)/oauth2/v2.0/authorize)",
               [this, record](const httplib::Request& req, httplib::Response& res) {
                 record(req);
                 std::string redirect = param(req, "redirect_uri");
                 std::string state = param(req, "state");
                 std::lock_guard lock(mutex_);
                 // A redirect that already has a query is extended: "/cb" becomes "/cb?code=..."
                 // and "/cb?x=1" becomes "/cb?x=1&code=...".
                 std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&");
                 if (refusal_) {
                   location += "error=" + httplib::detail::encode_query_param(refusal_->first);
                   if (!refusal_->second.empty())
                     location += "&error_description=" + httplib::detail::encode_query_param(refusal_->second);
                   location += "&state=" + httplib::detail::encode_query_param(state);
                 } else {
                   // One counter numbers codes, tokens and created items, so a first sign-in on a
                   // fresh server yields code-1, at-2 and rt-3, each with a random tail.
                   std::string code = "code-" + std::to_string(++counter_) + "-" + random_hex(8);
                   // Nothing is checked here; the token request must later repeat this client id
                   // and redirect, and prove the challenge.
                   codes_[code] = Grant{param(req, "client_id"), redirect, param(req, "code_challenge")};
                   location += "code=" + httplib::detail::encode_query_param(code) +
                               "&state=" + httplib::detail::encode_query_param(state);
                 }
                 res.status = 302;
                 res.set_header("Location", location);
               });

  server_->Post(R"(/([^/]+)/oauth2/v2.0/token)", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    auto refuse = [&](const std::string& error, const std::string& description) {
      json_answer(res, 400, json{{"error", error}, {"error_description", description}});
    };
    if (param(req, "client_id") != client_id_) return refuse("invalid_client", "AADSTS700016: unknown application");
    std::string grant = param(req, "grant_type");
    bool with_refresh = true;
    // The scope is read from the token request, not from the authorize request. On a refresh the
    // new tokens carry just what was asked, which may be less than before.
    std::string granted = param(req, "scope");
    if (grant == "authorization_code") {
      auto it = codes_.find(param(req, "code"));
      if (it == codes_.end()) return refuse("invalid_grant", "AADSTS70008: the code is unknown or used");
      Grant g = it->second;
      // The code is spent before the checks below, so a wrong redirect or verifier uses it up as
      // well. The grant is copied first because erasing invalidates the iterator.
      codes_.erase(it);
      if (g.client_id != client_id_ || g.redirect_uri != param(req, "redirect_uri"))
        return refuse("invalid_grant", "AADSTS50011: redirect_uri mismatch");
      // A sign-in started without a challenge stored an empty one, which no digest equals, so it
      // fails here.
      if (s256(param(req, "code_verifier")) != g.challenge)
        return refuse("invalid_grant", "AADSTS501481: the code_verifier does not match the code_challenge");
    } else if (grant == "refresh_token") {
      if (!refresh_tokens_.count(param(req, "refresh_token")))
        return refuse("invalid_grant", "AADSTS70000: the refresh token is unknown");
      // Spaces around the list and around each scope make the search match whole names. With
      // "Mail.ReadWrite" granted, asking "Mail.Read" looks for " Mail.Read " and is refused.
      // offline_access is accepted on any refresh.
      std::string had = " " + scopes_[param(req, "refresh_token")] + " offline_access ";
      std::string asked = param(req, "scope");
      for (size_t i = 0; i < asked.size();) {
        size_t end = asked.find(' ', i);
        if (end == std::string::npos) end = asked.size();
        if (end > i && had.find(" " + asked.substr(i, end - i) + " ") == std::string::npos)
          return refuse("invalid_scope", "AADSTS65001: the refresh asks a scope the grant lacks");
        i = end + 1;
      }
      // The mode applies only to a known refresh token with an allowed scope; the refusals above
      // come first.
      switch (refresh_mode_) {
        case RefreshMode::invalid_grant:
          return refuse("invalid_grant", "AADSTS700082: the refresh token has expired");
        case RefreshMode::server_error:
          res.status = 500;
          res.set_content("<html>upstream trouble</html>", "text/html");
          return;
        case RefreshMode::without_refresh_token:
          // The old refresh token stays usable, as a refresh never removes it.
          with_refresh = false;
          break;
        case RefreshMode::normal:
          break;
      }
    } else {
      return refuse("unsupported_grant_type", "AADSTS70003: unsupported grant type");
    }
    std::string access = "at-" + std::to_string(++counter_) + "-" + random_hex(8);
    access_tokens_.insert(access);
    scopes_[access] = granted;
    json answer{{"token_type", "Bearer"}, {"scope", param(req, "scope")}, {"access_token", access}};
    // The lifetime is only reported; the token is accepted until revoke_access_tokens.
    if (expires_in_) answer["expires_in"] = *expires_in_;
    if (with_refresh) {
      std::string refresh = "rt-" + std::to_string(++counter_) + "-" + random_hex(8);
      refresh_tokens_.insert(refresh);
      scopes_[refresh] = granted;
      answer["refresh_token"] = refresh;
    }
    json_answer(res, 200, answer);
  });

  auto graph = [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::unique_lock lock(mutex_);
    if (req.method == "GET" && held_.count(req.target)) {
      // Counted and announced before sleeping, so that wait_held can see that the request has
      // arrived.
      ++waiting_[req.target];
      held_changed_.notify_all();
      held_changed_.wait(lock, [&] { return !held_.count(req.target); });
      --waiting_[req.target];
    }
    // Token, failure and scripts are read after the hold, so what a test changes meanwhile applies
    // to the held request.
    std::string auth = req.get_header_value("Authorization");
    std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
    if (!access_tokens_.count(token))
      return json_answer(res, 401, json{{"error", {{"code", "InvalidAuthenticationToken"}}}});
    if (graph_failure_) return json_answer(res, *graph_failure_, json{{"error", {{"code", "Forbidden"}}}});
    // Requests turned away above do not use up the allowance. With throttle(2, 1) two requests
    // pass, the third opens a one-second window and gets 429, as do others within it, and after it
    // two more pass. A retry_after of 0 opens an empty window, so nothing is refused.
    if (throttle_requests_ > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= throttled_until_ && throttle_served_ >= throttle_requests_) {
        throttle_served_ = 0;
        throttled_until_ = now + std::chrono::seconds(throttle_retry_after_);
      }
      if (now < throttled_until_ || throttle_served_ >= throttle_requests_) {
        ++throttled_;
        res.set_header("Retry-After", std::to_string(throttle_retry_after_));
        return json_answer(res, 429, json{{"error", {{"code", "TooManyRequests"}}}});
      }
      ++throttle_served_;
    }
    if (req.method == "POST") {
      // Tokens accepted by hand carry every scope; issued ones only what was granted.
      if (auto it = scopes_.find(token); it != scopes_.end()) {
        std::string need = req.path == "/v1.0/me/events" ? "Calendars.ReadWrite" : "Mail.ReadWrite";
        if ((" " + it->second + " ").find(" " + need + " ") == std::string::npos)
          return json_answer(res, 403, json{{"error", {{"code", "ErrorAccessDenied"}}}});
      }
      // A body that is not JSON is kept as a discarded value instead of throwing.
      json body = json::parse(req.body, nullptr, false);
      posted_[req.path].push_back(body);
      std::string id = "id-" + std::to_string(++counter_);
      return json_answer(res, 201, json{{"id", id}, {"webLink", "https://outlook.example/" + id}});
    }
    auto it = scripts_.find(req.target);
    if (it == scripts_.end()) {
      // An exact target wins over a prefix. Among several matching prefixes the first in container
      // order is taken, which need not be the longest.
      it = std::find_if(prefix_scripts_.begin(), prefix_scripts_.end(),
                        [&](const auto& entry) { return req.target.starts_with(entry.first); });
      if (it == prefix_scripts_.end()) return json_answer(res, 404, json{{"error", {{"code", "ResourceNotFound"}}}});
    }
    // A null body selects the raw text reply.
    if (it->second.body.is_null()) {
      res.status = it->second.status;
      res.set_content(it->second.raw, "text/plain");
      return;
    }
    json_answer(res, it->second.status, it->second.body);
  };
  server_->Get(R"(/v1\.0/.*)", graph);
  server_->Post(R"(/v1\.0/.*)", graph);

  // Binding before the thread starts makes the port known by the time the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  wait_until_listening(*server_);
}

FakeMicrosoft::~FakeMicrosoft() {
  {
    // Held requests must be let go first, or their handlers would keep sleeping and the join below
    // would not finish.
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  held_changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeMicrosoft::refuse_sign_in(const std::string& error, const std::string& description) {
  std::lock_guard lock(mutex_);
  refusal_ = std::make_pair(error, description);
}

void FakeMicrosoft::set_refresh_mode(RefreshMode mode) {
  std::lock_guard lock(mutex_);
  refresh_mode_ = mode;
}

void FakeMicrosoft::set_expires_in(std::optional<int> seconds) {
  std::lock_guard lock(mutex_);
  expires_in_ = seconds;
}

// Applies to requests with an accepted token; nullopt ends the failure.
void FakeMicrosoft::fail_graph(std::optional<int> status) {
  std::lock_guard lock(mutex_);
  graph_failure_ = status;
}

// Starts a fresh allowance and drops a window still running; 0 requests turns throttling off. The
// count from throttled() carries on.
void FakeMicrosoft::throttle(int requests, int retry_after) {
  std::lock_guard lock(mutex_);
  throttle_requests_ = requests;
  throttle_retry_after_ = retry_after;
  throttle_served_ = 0;
  throttled_until_ = {};
}

int FakeMicrosoft::throttled() const {
  std::lock_guard lock(mutex_);
  return throttled_;
}

// Refresh tokens survive, so a client can get 401 and then refresh.
void FakeMicrosoft::revoke_access_tokens() {
  std::lock_guard lock(mutex_);
  access_tokens_.clear();
}

void FakeMicrosoft::script(const std::string& target, Reply reply) {
  std::lock_guard lock(mutex_);
  scripts_[target] = std::move(reply);
}

void FakeMicrosoft::script_prefix(const std::string& prefix, Reply reply) {
  std::lock_guard lock(mutex_);
  prefix_scripts_[prefix] = std::move(reply);
}

void FakeMicrosoft::accept_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  access_tokens_.insert(token);
}

void FakeMicrosoft::hold(const std::string& target) {
  std::lock_guard lock(mutex_);
  held_.insert(target);
}

void FakeMicrosoft::release(const std::string& target) {
  {
    std::lock_guard lock(mutex_);
    held_.erase(target);
  }
  held_changed_.notify_all();
}

// Returns false if no such GET is waiting by the timeout.
bool FakeMicrosoft::wait_held(const std::string& target, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return held_changed_.wait_for(lock, timeout, [&] { return waiting_[target] > 0; });
}

std::vector<FakeMicrosoft::Request> FakeMicrosoft::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Filters the copy from requests(), which does the locking.
std::vector<FakeMicrosoft::Request> FakeMicrosoft::graph_requests() const {
  std::vector<Request> out;
  for (auto& r : requests())
    if (r.path.starts_with("/v1.0/")) out.push_back(r);
  return out;
}

std::vector<FakeMicrosoft::Request> FakeMicrosoft::requests_to(const std::string& path) const {
  std::vector<Request> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

// Holds only bodies answered with 201, not those refused for token, scope or throttling.
std::vector<json> FakeMicrosoft::posted(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = posted_.find(path);
  return it == posted_.end() ? std::vector<json>{} : it->second;
}

// Includes tokens added by accept_token and lacks revoked ones.
std::set<std::string> FakeMicrosoft::issued_access_tokens() const {
  std::lock_guard lock(mutex_);
  return access_tokens_;
}

}  // namespace brelvo::testing
