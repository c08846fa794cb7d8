/*
 * Takes a Microsoft account from the authorize URL to stored tokens and keeps those tokens usable.
 * A started sign-in leaves its state and verifier in a pending map; the callback takes that entry
 * out, trades the code for a token record and saves it. Later requests for an access token read
 * the record back, and a stale or rejected one goes through a refresh, which ends either in a
 * newly saved record or in a mark that the sign-in has expired. The exchange and the refresh share
 * one request function, which turns bad answers into GraphAuthError. Configuration is copied out
 * under the lock before a request is made.
 */
#include "connectors/graph_auth.h"

#include "common/clock.h"
#include "common/http_call.h"
#include "common/ids.h"
#include "common/text.h"
#include "connectors/graph_http.h"
#include "mcp_auth/oauth.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace brelvo {
namespace {

// Lets callers append "/" and a path without doubling the slash.
std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Anything other than a non-empty string counts as absent, including JSON null and an `obj` that
// is no object. Callers can therefore use a returned value without testing it again.
std::optional<std::string> text_member(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Only the access token decides; a record past its expiry still counts, because it may be
// refreshed. Code that got its record from stored_record() relies on this when it reads
// "access_token" as a string unchecked.
bool record_counts(const json& record) {
  return text_member(record, "access_token").has_value();
}

// The mark a refused refresh token leaves beside the record.
constexpr const char* kExpiredMark = "sign_in_expired";

bool marked_expired(const json& entry) {
  auto it = entry.find(kExpiredMark);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string graph_endpoint_setting(const char* env_name, const std::string& fallback) {
  const char* value = std::getenv(env_name);
  if (!value || !*value) return fallback;
  // The slashes go first, so the text that is checked is exactly the text that is returned.
  std::string url = without_trailing_slash(value);
  if (!http_call::is_http_url(url) || !mcp_auth::secure_or_loopback(url)) {
    std::fprintf(stderr, "[backend] %s must use https (or http to this machine); using %s\n", env_name,
                 fallback.c_str());
    return fallback;
  }
  return url;
}

std::string ms_authority() {
  return graph_endpoint_setting("BRELVO_MS_AUTHORITY", DEFAULT_MS_AUTHORITY);
}

std::string graph_base() {
  return graph_endpoint_setting("BRELVO_GRAPH_BASE", DEFAULT_GRAPH_BASE);
}

std::string GraphOAuthConfig::authorize_endpoint() const {
  return without_trailing_slash(authority) + "/" + tenant + "/oauth2/v2.0/authorize";
}

std::string GraphOAuthConfig::token_endpoint() const {
  return without_trailing_slash(authority) + "/" + tenant + "/oauth2/v2.0/token";
}

std::string GraphOAuthConfig::scope_str() const {
  std::vector<std::string> all = scopes;
  // The platform issues a refresh token only when this scope is asked for. Without it,
  // access_token() would have nothing to refresh with once the first token ran out.
  if (std::find(all.begin(), all.end(), "offline_access") == all.end()) all.emplace_back("offline_access");
  return join_texts(all, " ");
}

std::pair<std::string, std::string> make_pkce_pair() {
  // The verifier stays in this process until the code exchange; the authorize URL carries only the
  // challenge derived from it.
  std::string verifier = token_urlsafe(64);
  return {verifier, mcp_auth::code_challenge(verifier)};
}

json default_token_poster(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields) {
  http_call::Reply reply;
  try {
    reply =
        http_call::send("POST", url, {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"},
                        form_encode(fields), {.connect = std::chrono::seconds(30), .total = std::chrono::seconds(30)});
  } catch (const std::exception& e) {
    // A transport failure takes the same shape as an error from the token endpoint, so
    // token_request() handles both in one branch.
    return json{{"error", "network_error"}, {"error_description", utf8_sanitize(e.what())}};
  }
  // An empty success gives an empty object, which token_request() then reports as an answer
  // without an access token.
  if (reply.body.empty() && reply.status < 400) return json::object();
  json doc = json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  // Only an unreadable error body is replaced here. A readable one falls through and is returned
  // whole, which keeps the endpoint's own "error" code for refresh() to look at.
  if (reply.status >= 400 && doc.is_discarded())
    return json{{"error", "http_error"}, {"error_description", "HTTP Error " + std::to_string(reply.status)}};
  if (doc.is_discarded()) return json{{"error", "invalid_response"}, {"error_description", "the answer is not JSON"}};
  return doc;
}

// Each empty argument is replaced by a working default, so the other methods use the store, the
// poster and the clock without testing them.
GraphAuthFlow::GraphAuthFlow(GraphOAuthConfig config, std::shared_ptr<TokenStore> store, TokenPoster poster,
                             std::function<double()> clock)
    : config_(std::move(config)),
      store_(store ? std::move(store) : std::make_shared<TokenStore>()),
      poster_(poster ? std::move(poster) : TokenPoster(default_token_poster)),
      clock_(clock ? std::move(clock) : std::function<double()>([] { return epoch_seconds_now(); })) {}

// Returns a copy, so a caller works with one consistent set of values even if set_redirect_uri()
// runs meanwhile.
GraphOAuthConfig GraphAuthFlow::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

// OAuth wants the code exchange to repeat the redirect URI of the authorize request. Both read it
// from here, so it has to stay the same between start() and the matching handle_callback().
void GraphAuthFlow::set_redirect_uri(const std::string& uri) {
  std::lock_guard lock(mutex_);
  config_.redirect_uri = uri;
}

json GraphAuthFlow::start(const std::string& instance_id) {
  GraphOAuthConfig c = config();
  if (c.client_id.empty()) return json{{"ok", false}, {"error", "no Microsoft app client_id configured"}};
  auto [verifier, challenge] = make_pkce_pair();
  std::string state = token_urlsafe(24);
  {
    std::lock_guard lock(mutex_);
    // Keyed by the random state and not by the instance, so several sign-ins can wait at once,
    // even for the same instance.
    pending_[state] = Pending{instance_id, verifier};
  }
  std::string url = c.authorize_endpoint() + "?" +
                    form_encode({{"client_id", c.client_id},
                                 {"response_type", "code"},
                                 {"redirect_uri", c.redirect_uri},
                                 {"response_mode", "query"},
                                 {"scope", c.scope_str()},
                                 {"state", state},
                                 {"code_challenge", challenge},
                                 {"code_challenge_method", "S256"}});
  return json{{"ok", true}, {"authorize_url", url}, {"state", state}};
}

json GraphAuthFlow::handle_callback(const std::string& state, const std::optional<std::string>& code,
                                    const std::optional<std::string>& error) {
  Pending pending;
  {
    // Lookup and removal happen under one lock, so two callbacks with the same state cannot both
    // obtain the verifier. The entry goes before `error` and `code` are looked at, which means a
    // denied or failed attempt also uses up its state and the user has to begin again with
    // start().
    std::lock_guard lock(mutex_);
    auto it = pending_.find(state);
    if (it == pending_.end()) return json{{"ok", false}, {"error", "unknown or expired authorization state"}};
    pending = std::move(it->second);
    pending_.erase(it);
  }
  if (error) return json{{"ok", false}, {"error", "authorization denied: " + *error}};
  if (!code || code->empty()) return json{{"ok", false}, {"error", "no authorization code returned"}};
  GraphOAuthConfig c = config();
  json record;
  try {
    record = token_request({{"client_id", c.client_id},
                            {"grant_type", "authorization_code"},
                            {"code", *code},
                            {"redirect_uri", c.redirect_uri},
                            {"code_verifier", pending.verifier},
                            {"scope", c.scope_str()}});
  } catch (const GraphAuthError& e) {
    return json{{"ok", false}, {"error", e.what()}};
  }
  // A sign-in whose tokens were not kept must not read as done.
  if (!save(pending.instance_id, std::move(record)))
    return json{{"ok", false}, {"error", "the tokens could not be stored in the secret store"}};
  return json{{"ok", true}, {"instance_id", pending.instance_id}};
}

json GraphAuthFlow::token_request(const std::vector<std::pair<std::string, std::string>>& fields) const {
  std::string endpoint = config().token_endpoint();
  json answer;
  try {
    // Runs without the lock. A replacement poster that throws a standard exception is treated like
    // a network failure.
    answer = poster_(endpoint, fields);
  } catch (const std::exception& e) {
    answer = json{{"error", "network_error"}, {"error_description", e.what()}};
  }
  // The mere presence of "error" makes the answer a failure, whatever its value. The message
  // prefers the longer description, while the exception's `code` takes the short "error" text,
  // which refresh() compares with "invalid_grant".
  if (!answer.is_object() || answer.contains("error")) {
    std::string why = "unknown error";
    if (auto d = text_member(answer, "error_description")) {
      why = *d;
    } else if (auto err = text_member(answer, "error")) {
      why = *err;
    }
    throw GraphAuthError("token request failed: " + utf8_sanitize(why), 0, text_member(answer, "error").value_or(""));
  }
  auto access = text_member(answer, "access_token");
  if (!access) throw GraphAuthError("token response had no access_token");
  // Zero stands for "not known": a missing, unreadable or literal zero lifetime ends up as 3600
  // seconds below. The text "1800" is accepted like the number 1800, whereas "soon" gives 3600.
  double expires_in = 0;
  if (auto it = answer.find("expires_in"); it != answer.end()) {
    if (it->is_number()) {
      expires_in = it->get<double>();
    } else if (it->is_string()) {
      try {
        expires_in = std::stod(it->get<std::string>());
      } catch (...) {
        // Unreadable: the default lifetime below applies.
      }
    }
  }
  if (expires_in == 0) expires_in = 3600;
  // The relative lifetime is stored as an absolute time: at clock 1000, a lifetime of 3600 gives
  // an `expires_at` of 4600. The null members read as absent through text_member() until they are
  // filled below.
  json record{
      {"access_token", *access}, {"refresh_token", nullptr}, {"expires_at", clock_() + expires_in}, {"scope", nullptr}};
  if (auto r = text_member(answer, "refresh_token")) record["refresh_token"] = *r;
  if (auto s = text_member(answer, "scope")) record["scope"] = *s;
  return record;
}

// A record marked as expired is reported as missing although it is still stored, so has_tokens()
// and both token getters treat that instance as signed out. sign_in_expired() reads the entry
// directly for this reason.
std::optional<json> GraphAuthFlow::stored_record(const std::string& instance_id) const {
  auto entry = store_->get(std::string(GRAPH_TOKEN_PREFIX) + instance_id);
  if (!entry.found() || !entry.value.is_object() || marked_expired(entry.value)) return std::nullopt;
  auto it = entry.value.find("tokens");
  if (it == entry.value.end() || !record_counts(*it)) return std::nullopt;
  return *it;
}

bool GraphAuthFlow::save(const std::string& instance_id, json record) const {
  // A token answer may leave out the refresh token, meaning that the earlier one stays in use. It
  // is carried over here; otherwise saving would lose it and the next expiry would force a new
  // sign-in.
  if (!text_member(record, "refresh_token")) {
    auto entry = store_->get(std::string(GRAPH_TOKEN_PREFIX) + instance_id);
    // A refused refresh token is not worth keeping.
    if (entry.found() && entry.value.is_object() && entry.value.contains("tokens") && !marked_expired(entry.value))
      if (auto old = text_member(entry.value["tokens"], "refresh_token")) record["refresh_token"] = *old;
  }
  // The entry is written without the expired mark, so a successful sign-in also ends the expired
  // state.
  return store_->set(std::string(GRAPH_TOKEN_PREFIX) + instance_id, json{{"tokens", std::move(record)}});
}

void GraphAuthFlow::mark_expired(const std::string& instance_id, const json& record) const {
  store_->set(std::string(GRAPH_TOKEN_PREFIX) + instance_id, json{{"tokens", record}, {kExpiredMark, true}});
}

bool GraphAuthFlow::has_tokens(const std::string& instance_id) const {
  return stored_record(instance_id).has_value();
}

bool GraphAuthFlow::sign_in_expired(const std::string& instance_id) const {
  auto entry = store_->get(std::string(GRAPH_TOKEN_PREFIX) + instance_id);
  return entry.found() && entry.value.is_object() && marked_expired(entry.value);
}

std::optional<std::string> GraphAuthFlow::access_token(const std::string& instance_id) {
  auto record = stored_record(instance_id);
  if (!record) return std::nullopt;
  double expires_at = 0;
  if (auto it = record->find("expires_at"); it != record->end() && it->is_number()) expires_at = it->get<double>();
  // The margin keeps a token from running out on its way to Graph: with an `expires_at` of 4600
  // and a margin of 120, it is handed out only before 4480. A record without a numeric
  // `expires_at` keeps 0 and so goes to the refresh.
  if (clock_() < expires_at - GRAPH_EXPIRY_SKEW_SECONDS) return (*record)["access_token"].get<std::string>();
  auto refresh_token = text_member(*record, "refresh_token");
  if (!refresh_token) throw GraphAuthError("session expired and no refresh token — sign in again");
  return refresh(instance_id, *record, *refresh_token);
}

std::optional<std::string> GraphAuthFlow::refreshed_access_token(const std::string& instance_id,
                                                                 const std::string& rejected) {
  auto record = stored_record(instance_id);
  if (!record) return std::nullopt;
  std::string stored = (*record)["access_token"].get<std::string>();
  // Expiry plays no part here, since Graph has already refused the token. If two callers were both
  // refused with token A, the first refresh stores B, and a second caller that arrives after that
  // finds B here and sends no request.
  if (stored != rejected) return stored;
  auto refresh_token = text_member(*record, "refresh_token");
  if (!refresh_token) return std::nullopt;
  return refresh(instance_id, *record, *refresh_token);
}

std::string GraphAuthFlow::refresh(const std::string& instance_id, const json& record,
                                   const std::string& refresh_token) {
  GraphOAuthConfig c = config();
  // A refresh cannot widen a grant: tokens from before a scope change keep asking what they got.
  auto granted = text_member(record, "scope");
  // With a recorded grant of "Mail.Read", the refresh asks for that plus "offline_access", even if
  // the configuration now lists more. The configured scopes serve only records that hold no scope.
  std::string scope = granted ? mcp_auth::scope_union(*granted, "offline_access") : c.scope_str();
  json fresh;
  try {
    fresh = token_request({{"client_id", c.client_id},
                           {"grant_type", "refresh_token"},
                           {"refresh_token", refresh_token},
                           {"scope", scope}});
  } catch (const GraphAuthError& e) {
    // Expired or revoked for good: asking again cannot help, only a new sign-in can.
    if (e.code != "invalid_grant") throw;
    // Reached only for "invalid_grant". Other failures, such as a lost connection, were rethrown
    // above and leave the record unmarked, so a later call can try again.
    mark_expired(instance_id, record);
    throw GraphAuthError(GRAPH_SIGN_IN_EXPIRED, 0, e.code);
  }
  // Copied before `fresh` is moved into save(). token_request() has already made sure that the
  // member is a non-empty string.
  std::string token = fresh["access_token"].get<std::string>();
  if (!save(instance_id, std::move(fresh))) throw GraphAuthError("the refreshed tokens could not be stored");
  return token;
}

// Callers that already hold the old flow keep it alive through their shared pointer. Pending
// sign-ins belong to the flow that started them, so a new flow does not know their states.
void GraphAuthSlot::set(std::shared_ptr<GraphAuthFlow> flow) {
  std::lock_guard lock(mutex_);
  flow_ = std::move(flow);
}

std::shared_ptr<GraphAuthFlow> GraphAuthSlot::get() const {
  std::lock_guard lock(mutex_);
  return flow_;
}

json GraphAuthSlot::start(const std::string& instance_id, const std::string& redirect_uri) const {
  // Fetched once, so the redirect URI and the sign-in reach the same flow even if set() swaps it
  // in between.
  auto flow = get();
  if (!flow) return json{{"ok", false}, {"error", "no Microsoft app client_id configured"}};
  flow->set_redirect_uri(redirect_uri);
  return flow->start(instance_id);
}

}  // namespace brelvo
