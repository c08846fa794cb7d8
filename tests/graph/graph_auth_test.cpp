// The Microsoft sign-in flow against the fake identity platform: the authorization URL, the
// code exchange with PKCE, states used once, refreshes on an injected clock, token failures.
#include "graph_test_util.h"
#include "support/scoped_env.h"

#include <gmock/gmock.h>

namespace brelvo::testing {
namespace {

// scope_str() joins the scopes with spaces and appends offline_access if the list lacks it. A list
// that already has it keeps its order and gets no second copy, as the third row shows. Without
// that scope Microsoft issues no refresh token, and access would end with the first access token.
TEST(GraphOAuthConfig, ScopesAlwaysAskForARefreshToken) {
  struct Case {
    std::vector<std::string> scopes;
    std::string expected;
  } cases[] = {
      {GraphOAuthConfig{}.scopes, "User.Read Mail.ReadWrite Calendars.ReadWrite Chat.Read offline_access"},
      {{"User.Read"}, "User.Read offline_access"},
      {{"offline_access", "Mail.Read"}, "offline_access Mail.Read"},
  };
  for (const auto& c : cases) {
    GraphOAuthConfig config;
    config.scopes = c.scopes;
    EXPECT_EQ(config.scope_str(), c.expected);
  }
  GraphOAuthConfig config;
  config.tenant = "contoso";
  config.authority = "https://login.example/";
  EXPECT_EQ(config.authorize_endpoint(), "https://login.example/contoso/oauth2/v2.0/authorize");
  EXPECT_EQ(config.token_endpoint(), "https://login.example/contoso/oauth2/v2.0/token");
}

TEST(GraphOAuthConfig, EndpointSettingsAcceptHttpsOrLoopbackOnly) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, DEFAULT_GRAPH_BASE},
      {"", DEFAULT_GRAPH_BASE},
      {"https://graph.example/v1.0/", "https://graph.example/v1.0"},
      {"http://127.0.0.1:4567/v1.0", "http://127.0.0.1:4567/v1.0"},
      {"http://localhost:4567/v1.0", "http://localhost:4567/v1.0"},
      {"http://graph.example/v1.0", DEFAULT_GRAPH_BASE},
      {"ftp://127.0.0.1/v1.0", DEFAULT_GRAPH_BASE},
  };
  for (const auto& c : cases) {
    // The variable changes within one process, so graph_base() has to read the environment on each
    // call; a value cached at first use would fail from the third row on.
    ScopedEnv env("BRELVO_GRAPH_BASE", c.value);
    EXPECT_EQ(graph_base(), c.expected) << c.value.value_or("(unset)");
  }
  // The authority follows the same rule under its own variable: plain http to a host that is not
  // loopback gives the default.
  ScopedEnv env("BRELVO_MS_AUTHORITY", std::optional<std::string>("http://evil.example"));
  EXPECT_EQ(ms_authority(), DEFAULT_MS_AUTHORITY);
}

TEST(GraphAuthFlow, AuthorizationUrlCarriesTheEightParametersInOrder) {
  TempDir dir;
  GraphOAuthConfig config;
  config.client_id = "app 1";
  config.authority = "https://login.example";
  config.redirect_uri = "http://localhost:4321/graph/oauth/callback";
  GraphAuthFlow flow(config, file_store(dir));
  json started = flow.start("inst-1");
  ASSERT_TRUE(started["ok"].get<bool>());
  std::string url = started["authorize_url"];
  std::string state = started["state"];
  // The state is random, so the test checks its length and alphabet. Base64url characters need no
  // escaping in a query, which is why the state can be pasted unchanged into the expected URL
  // below.
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  std::string prefix = "https://login.example/common/oauth2/v2.0/authorize?";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // The challenge differs on each start, so it is read back from the URL and put into the expected
  // string. An S256 challenge is a 32-byte SHA-256 digest in base64url without padding: 256 bits
  // at 6 bits a character make 43 characters.
  std::string challenge = query_param(url, "code_challenge");
  EXPECT_EQ(challenge.size(), 43u);
  // The whole rest of the URL is compared, so order and encoding both count. Values are
  // form-encoded: the space in "app 1" becomes "+", and ":" and "/" in the redirect address become
  // %3A and %2F.
  EXPECT_EQ(url.substr(prefix.size()),
            "client_id=app+1&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A4321%2Fgraph%2Foauth%2Fcallback"
            "&response_mode=query&scope=User.Read+Mail.ReadWrite+Calendars.ReadWrite+Chat.Read+offline_access&state=" +
                state + "&code_challenge=" + challenge + "&code_challenge_method=S256");

  // PKCE allows verifiers of 43 to 128 characters, and 86 lies within that. Neither string may
  // carry "=" padding, which the verifier's alphabet does not include.
  auto [verifier, pair_challenge] = make_pkce_pair();
  EXPECT_EQ(verifier.size(), 86u);
  EXPECT_EQ(pair_challenge.size(), 43u);
  EXPECT_EQ(verifier.find('='), std::string::npos);

  // A missing client_id is reported in the returned object, not thrown, so a caller has to look at
  // "ok" before it reads authorize_url.
  GraphAuthFlow unconfigured(GraphOAuthConfig{}, file_store(dir));
  EXPECT_EQ(unconfigured.start("inst-1"), json({{"ok", false}, {"error", "no Microsoft app client_id configured"}}));
}

TEST(GraphAuthFlow, SignInStoresTokensAndAStateWorksOnce) {
  TempDir dir;
  FakeMicrosoft ms;
  // The test keeps its own pointer to the store that the flow writes to, so it can read the saved
  // record directly.
  auto store = file_store(dir);
  GraphAuthFlow flow(fake_config(ms), store);
  EXPECT_FALSE(flow.has_tokens("inst-1"));

  json started = flow.start("inst-1");
  // The redirect address holds what a browser would bring back. The test takes state and code from
  // its query and passes them to handle_callback itself, so nothing has to listen on port 9.
  std::string back = redirect_target(started["authorize_url"]);
  ASSERT_TRUE(back.starts_with("http://localhost:9/graph/oauth/callback?")) << back;
  std::string state = query_param(back, "state"), code = query_param(back, "code");
  EXPECT_EQ(state, started["state"]);
  EXPECT_EQ(flow.handle_callback(state, code, std::nullopt), json({{"ok", true}, {"instance_id", "inst-1"}}));
  EXPECT_TRUE(flow.has_tokens("inst-1"));

  // The fake checked client_id, redirect_uri and the verifier's S256 before it issued these.
  auto token_calls = ms.requests_to("/common/oauth2/v2.0/token");
  // An assertion that stops the test, because the next lines index the first element.
  ASSERT_EQ(token_calls.size(), 1u);
  EXPECT_EQ(token_calls[0].params.at("grant_type"), "authorization_code");
  EXPECT_EQ(token_calls[0].params.at("scope"), "User.Read Mail.ReadWrite Calendars.ReadWrite Chat.Read offline_access");
  // Records are kept under "graph-token:" plus the instance id, with the token fields one level
  // down in "tokens". Other tests write records by hand in this same layout.
  auto entry = store->get("graph-token:inst-1");
  ASSERT_TRUE(entry.found());
  json tokens = entry.value["tokens"];
  EXPECT_TRUE(ms.issued_access_tokens().count(tokens["access_token"].get<std::string>()));
  EXPECT_TRUE(tokens["refresh_token"].is_string());

  // The same state again, with a code that would still be good: refused before any exchange.
  json second = flow.start("inst-1");
  // The code belongs to the second state but is sent with the first, already used one. The count
  // of token requests stays at 1, which shows that the state is checked before the code goes out.
  std::string fresh_code = query_param(redirect_target(second["authorize_url"]), "code");
  EXPECT_EQ(flow.handle_callback(state, fresh_code, std::nullopt),
            json({{"ok", false}, {"error", "unknown or expired authorization state"}}));
  EXPECT_EQ(ms.requests_to("/common/oauth2/v2.0/token").size(), 1u);
}

// Each row starts its own sign-in and calls back twice. The second answer is always the
// unknown-state error, so a state is spent even when the first call failed, and a new attempt has
// to begin with start().
TEST(GraphAuthFlow, CallbackFailuresEachUseUpTheirState) {
  TempDir dir;
  FakeMicrosoft ms;
  GraphAuthFlow flow(fake_config(ms), file_store(dir));
  // A missing code and an empty one are treated alike. The forged code is the one row that gets as
  // far as the token endpoint, whose description then ends up in the message.
  struct Case {
    std::optional<std::string> code, error;
    std::string expected;
  } cases[] = {
      {std::nullopt, "access_denied", "authorization denied: access_denied"},
      {std::nullopt, std::nullopt, "no authorization code returned"},
      {"", std::nullopt, "no authorization code returned"},
      {"forged-code", std::nullopt, "token request failed: AADSTS70008: the code is unknown or used"},
  };
  for (const auto& c : cases) {
    std::string state = flow.start("inst-1")["state"];
    EXPECT_EQ(flow.handle_callback(state, c.code, c.error), json({{"ok", false}, {"error", c.expected}}));
    EXPECT_EQ(flow.handle_callback(state, c.code, c.error)["error"], "unknown or expired authorization state");
  }
  // An empty state gets the same answer as an unknown one, and none of the failures above has left
  // a token record behind.
  EXPECT_EQ(flow.handle_callback("", std::nullopt, std::nullopt)["error"], "unknown or expired authorization state");
  EXPECT_FALSE(flow.has_tokens("inst-1"));

  // A wrong client id: the fake refuses the code it issued to another application.
  GraphAuthFlow other(fake_config(ms, "someone-else"), file_store(dir));
  EXPECT_EQ(sign_in(other, "inst-2")["error"], "token request failed: AADSTS700016: unknown application");
}

TEST(GraphAuthFlow, TokenAnswersAndTheirFailures) {
  TempDir dir;
  // The message takes error_description first, then error, then "unknown error". A null error
  // still counts as a failure, and an answer that is not an object is reported instead of
  // throwing. An object without error but also without access_token has a message of its own.
  struct Case {
    json answer;
    std::string expected;  // "" for a success
  } cases[] = {
      {json{{"error", "invalid_grant"}, {"error_description", "AADSTS1: too old"}},
       "token request failed: AADSTS1: too old"},
      {json{{"error", "invalid_grant"}}, "token request failed: invalid_grant"},
      {json{{"error", nullptr}}, "token request failed: unknown error"},
      {json::array({1}), "token request failed: unknown error"},
      {json{{"token_type", "Bearer"}}, "token response had no access_token"},
      {json{{"access_token", "a1"}}, ""},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    // The injected poster replaces the HTTP call and returns the row's answer whatever is sent. It
    // holds c by reference, which is valid because the flow lives no longer than the loop pass.
    auto poster = [&c](const std::string&, const std::vector<std::pair<std::string, std::string>>&) {
      return c.answer;
    };
    GraphOAuthConfig config;
    config.client_id = "app";
    GraphAuthFlow flow(config, file_store(dir), poster, clock.fn());
    // The distance from the start of the array is the row number, giving inst-0 to inst-5. This
    // works because c is a reference into the array; a copy would have an unrelated address.
    // Separate ids keep the rows apart in the shared directory.
    std::string state = flow.start("inst-" + std::to_string(&c - cases))["state"];
    json r = flow.handle_callback(state, "code", std::nullopt);
    if (c.expected.empty()) {
      EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
      // No expires_in: an hour.
      auto entry = flow.store().get("graph-token:inst-" + std::to_string(&c - cases));
      EXPECT_EQ(entry.value["tokens"]["expires_at"].get<double>(), clock.now->load() + 3600);
    } else {
      EXPECT_EQ(r, json({{"ok", false}, {"error", c.expected}})) << c.answer.dump();
    }
  }
}

TEST(GraphAuthFlow, RefreshesBelowTheSkewAndKeepsTheRefreshToken) {
  TempDir dir;
  FakeMicrosoft ms;
  ManualClock clock;
  auto store = file_store(dir);
  // The empty poster leaves the default HTTP one in use, so token requests reach the fake and can
  // be counted. The clock is passed in so that expiry can be tested without waiting.
  GraphAuthFlow flow(fake_config(ms), store, {}, clock.fn());
  // With no expires_in in the answers, each token issued in this test lasts the default 3600
  // seconds.
  ms.set_expires_in(std::nullopt);
  ASSERT_TRUE(sign_in(flow, "inst-1")["ok"].get<bool>());
  json first = store->get("graph-token:inst-1").value["tokens"];
  EXPECT_EQ(first["expires_at"].get<double>(), clock.now->load() + 3600);

  // 121 seconds are left, just above the skew, so the stored token is returned and no request is
  // made. Two seconds later 119 are left and the same call refreshes.
  clock.advance(3600 - 121);
  EXPECT_EQ(flow.access_token("inst-1"), first["access_token"].get<std::string>());
  EXPECT_TRUE(ms.requests_to("/common/oauth2/v2.0/token").size() == 1);

  clock.advance(2);  // 119 s left
  // A refresh answer may omit refresh_token. The old one must then be carried over into the new
  // record, or the next refresh would have nothing to send.
  ms.set_refresh_mode(FakeMicrosoft::RefreshMode::without_refresh_token);
  auto token = flow.access_token("inst-1");
  ASSERT_TRUE(token);
  EXPECT_NE(*token, first["access_token"].get<std::string>());
  // Index 0 is the code exchange from the sign-in and index 1 the refresh.
  auto refresh_calls = ms.requests_to("/common/oauth2/v2.0/token");
  ASSERT_EQ(refresh_calls.size(), 2u);
  EXPECT_EQ(refresh_calls[1].params.at("grant_type"), "refresh_token");
  EXPECT_EQ(refresh_calls[1].params.at("refresh_token"), first["refresh_token"]);
  json second = store->get("graph-token:inst-1").value["tokens"];
  EXPECT_EQ(second["access_token"], *token);
  EXPECT_EQ(second["refresh_token"], first["refresh_token"]);
  EXPECT_EQ(flow.access_token("inst-1"), *token);  // fresh for another hour: no further request
  EXPECT_EQ(ms.requests_to("/common/oauth2/v2.0/token").size(), 2u);

  // The second token was issued at 3481 seconds and runs out at 7081. This step brings the clock
  // to exactly 7081, so no time is left and a refresh is due.
  clock.advance(3600);
  ms.set_refresh_mode(FakeMicrosoft::RefreshMode::server_error);
  EXPECT_THAT([&] { flow.access_token("inst-1"); },
              ::testing::ThrowsMessage<GraphAuthError>(::testing::StrEq("token request failed: HTTP Error 500")));
  // A 500 says nothing about the refresh token, so the record stays usable and the next call tries
  // again.
  EXPECT_TRUE(flow.has_tokens("inst-1")) << "a failing endpoint may answer later";
  // A refused refresh token is refused for good: the record is marked, and only a new sign-in helps.
  ms.set_refresh_mode(FakeMicrosoft::RefreshMode::invalid_grant);
  EXPECT_THAT([&] { flow.access_token("inst-1"); },
              ::testing::ThrowsMessage<GraphAuthError>(::testing::StrEq("Microsoft sign-in expired — sign in again")));
  EXPECT_FALSE(flow.has_tokens("inst-1"));
  EXPECT_TRUE(flow.sign_in_expired("inst-1"));
  // The marked record gives nullopt without asking Microsoft again: the request count is taken
  // before the call and must not move.
  const std::size_t asked = ms.requests_to("/common/oauth2/v2.0/token").size();
  EXPECT_EQ(flow.access_token("inst-1"), std::nullopt);
  EXPECT_EQ(ms.requests_to("/common/oauth2/v2.0/token").size(), asked);
  EXPECT_EQ(flow.access_token("never-signed-in"), std::nullopt);
  // An instance without a record also yields nullopt, but it does not count as expired, so callers
  // can tell "never signed in" from "sign in again".
  EXPECT_FALSE(flow.sign_in_expired("never-signed-in"));
}

TEST(GraphAuthFlow, StoredRecordsThatDoNotCount) {
  TempDir dir;
  ManualClock clock;
  auto store = file_store(dir);
  GraphOAuthConfig config;
  config.client_id = "app";
  GraphAuthFlow flow(config, store, {}, clock.fn());
  // Three hand-written records: an empty access token, "tokens" of the wrong type, and a token
  // with neither an expiry nor a refresh token. The first two count as not signed in and must not
  // throw.
  ASSERT_TRUE(store->set("graph-token:empty", json{{"tokens", {{"access_token", ""}}}}));
  ASSERT_TRUE(store->set("graph-token:odd", json{{"tokens", "text"}}));
  ASSERT_TRUE(store->set("graph-token:stale", json{{"tokens", {{"access_token", "old"}, {"refresh_token", nullptr}}}}));
  EXPECT_FALSE(flow.has_tokens("empty"));
  EXPECT_FALSE(flow.has_tokens("odd"));
  EXPECT_EQ(flow.access_token("empty"), std::nullopt);
  // has_tokens() looks for an access token and ignores its age, so it can be true for a record
  // that access_token() then refuses.
  EXPECT_TRUE(flow.has_tokens("stale"));
  // No expires_at counts as 0: expired, and nothing to refresh with.
  EXPECT_THAT([&] { flow.access_token("stale"); }, ::testing::ThrowsMessage<GraphAuthError>(::testing::StrEq(
                                                       "session expired and no refresh token — sign in again")));
}

TEST(GraphAuthFlow, NetworkFailureOfTheTokenEndpoint) {
  // Nothing is expected to listen on port 1, so the connection fails. The poster returns this as
  // an object with error and error_description, the same shape as a refusal by the endpoint, so
  // callers need one error path for both.
  json answer = default_token_poster("http://127.0.0.1:1/common/oauth2/v2.0/token", {{"a", "b"}});
  EXPECT_EQ(answer["error"], "network_error");
  EXPECT_THAT(answer["error_description"].get<std::string>(), ::testing::HasSubstr("connection error"));
}

}  // namespace
}  // namespace brelvo::testing
