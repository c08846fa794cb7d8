/*
 * Checks the OAuth client in three layers: helpers for URLs, headers and query values; complete
 * sign-ins against local servers; and the storage adapter over TokenStore. In a sign-in,
 * build_auth makes a provider from the server entry, the store and the handlers, and
 * discover_tools works through that provider. The redirect handler receives the authorize URL, the
 * callback handler returns code and state, and the exchanged handler learns how it ended. Without
 * handlers a provider can still use or refresh stored tokens, but has to report needs_auth when a
 * browser would be required.
 */
#include "mcp_auth/oauth.h"
#include "mcp_auth/signin_fixture.h"

#include <gtest/gtest.h>

namespace brelvo::testing {
namespace {

using mcp_auth::AuthorizationCode;
using mcp_auth::InteractiveHandlers;

TEST(OAuthChecks, ResourceNamesTheServer) {
  struct Case {
    const char* resource;
    const char* server;
    bool match;
  } cases[] = {
      {"https://h.test/mcp", "https://h.test/mcp", true},
      {"https://h.test", "https://h.test/mcp", true},
      {"https://h.test/", "https://h.test/mcp/", true},
      {"https://H.test:443/mcp", "https://h.test/mcp", true},
      {"https://h.test/mc", "https://h.test/mcp", false},
      {"https://h.test/mcp/deeper", "https://h.test/mcp", false},
      {"http://h.test/mcp", "https://h.test/mcp", false},
      {"https://h.test:8443/mcp", "https://h.test/mcp", false},
      {"https://other.test/mcp", "https://h.test/mcp", false},
      {"https://h.test.evil/mcp", "https://h.test/mcp", false},
      {"not a url", "https://h.test/mcp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_auth::resource_matches(c.resource, c.server), c.match) << c.resource;
}

// Https passes for a named host, plain http just for a loopback one. The host has to be compared
// whole: "127.0.0.1.as.test" begins like a loopback address but is an ordinary DNS name. Another
// scheme fails even on loopback, and so does empty input.
TEST(OAuthChecks, SecureOrLoopback) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://as.test/token", true}, {"http://127.0.0.1:9/token", true},
      {"http://localhost/x", true},    {"http://[::1]:8/x", true},
      {"http://as.test/token", false}, {"http://127.0.0.1.as.test/x", false},
      {"ftp://127.0.0.1/x", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_auth::secure_or_loopback(c.url), c.ok) << c.url;
}

TEST(OAuthChecks, WwwAuthenticateAndChallenge) {
  // The space inside the quoted scope must not split the value, and the commas between parameters
  // must not end up in one.
  auto p = mcp_auth::parse_www_authenticate(
      R"(Bearer realm="x", error="invalid_token", resource_metadata="https://h.test/.well-known/oauth-protected-resource/mcp", scope="a b")");
  EXPECT_EQ(p["resource_metadata"], "https://h.test/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(p["scope"], "a b");
  EXPECT_EQ(p["error"], "invalid_token");
  EXPECT_TRUE(mcp_auth::parse_www_authenticate("Bearer").empty());
  // Parameter names are matched without regard to case and returned in lower case, and a value may
  // come without quotes.
  EXPECT_EQ(mcp_auth::parse_www_authenticate("Bearer Scope=tools")["scope"], "tools");

  // An S256 challenge is the SHA-256 digest of the verifier in base64url without padding, so 32
  // bytes give 43 characters. Plain base64 would put + or / where these values have - and _.
  EXPECT_EQ(mcp_auth::code_challenge("dBjftJeZ4CVP-mJ92K7OtqNXDB3LGr8WXPXkNlfWn3A"),
            "xAjtTKl8LBHp1mYiJJn_HpacrhUULN3oqoOdqxjQ5Uk");
  EXPECT_EQ(mcp_auth::code_challenge("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  // The first of two equal names wins, and the value is decoded: "s%2Fx+y" becomes "s/x y". A
  // missing name yields an empty string, which looks the same as an empty value.
  EXPECT_EQ(mcp_auth::first_query_value("https://x/a?b=1&state=s%2Fx+y&state=2", "state"), "s/x y");
  EXPECT_EQ(mcp_auth::first_query_value("https://x/a?b=1", "state"), "");
}

// A sign-in played in process: the handlers act as the sign-in manager and the browser.
struct Browser {
  // Filled by the redirect handler and read by the callback handler, so redirect has to run first:
  // back() on an empty vector is undefined. A list that stays empty shows that no browser was
  // asked for.
  std::vector<std::string> urls;
  // One entry per reported ending of a sign-in: nullopt for success, otherwise the error text.
  std::vector<std::optional<std::string>> exchanges;
  // The handlers capture this, so the Browser has to outlive the provider that holds them.
  InteractiveHandlers handlers() {
    InteractiveHandlers h;
    h.redirect = [this](const std::string& url) { urls.push_back(url); };
    h.callback = [this]() -> AuthorizationCode {
      std::string location = browse(urls.back());
      return {mcp_auth::first_query_value(location, "code"), mcp_auth::first_query_value(location, "state")};
    };
    h.exchanged = [this](const std::optional<std::string>& e) { exchanges.push_back(e); };
    return h;
  }
};

class OAuthFlow : public ::testing::Test {
 protected:
  TempDir dir;
  TokenStore store{dir / "mcp-tokens.json", nullptr, "tests"};
  const std::string redirect = "http://127.0.0.1:1/mcp/oauth/callback";

  // The provider lives just for this call, and discover_tools borrows it through a raw pointer.
  // What outlasts it is in the store, where the provider of a later discovery finds the tokens and
  // the registration.
  mcp::DiscoveryResult sign_in(ProtectedServer& s, Browser& b) {
    auto provider = mcp_auth::build_auth(s.entry(), store, redirect, b.handlers());
    return mcp::discover_tools(s.entry(), std::chrono::seconds(30), provider.get());
  }
  mcp::DiscoveryResult discover_quietly(ProtectedServer& s) {
    auto provider = mcp_auth::build_auth(s.entry(), store, redirect);
    return mcp::discover_tools(s.entry(), std::chrono::seconds(30), provider.get());
  }
  json entry() { return store.get("remote").value; }
};

TEST_F(OAuthFlow, SignsInRegistersAndRefreshes) {
  ProtectedServer s;
  Browser b;
  auto result = sign_in(s, b);
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.tools.size(), 1u);
  EXPECT_EQ(result.tools[0].name, "search_issues");
  ASSERT_EQ(b.exchanges.size(), 1u);
  EXPECT_EQ(b.exchanges[0], std::nullopt);

  auto reg = s.auth.requests_to("/register");
  ASSERT_EQ(reg.size(), 1u);
  // Registers a public client: with the auth method "none" there is no client secret, and PKCE
  // ties the code to this client instead.
  EXPECT_EQ(parse_json(reg[0].body), json::parse(R"({"client_name": "Brelvo", "redirect_uris": [")" + redirect +
                                                 R"("], "grant_types": ["authorization_code", "refresh_token"],
      "response_types": ["code"], "token_endpoint_auth_method": "none"})"));
  auto authorize = s.auth.requests_to("/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  EXPECT_GE(authorize[0].params.at("state").size(), 22u);  // 128 random bits or more
  EXPECT_EQ(authorize[0].params.at("code_challenge_method"), "S256");
  EXPECT_EQ(authorize[0].params.at("scope"), "tools");
  EXPECT_EQ(authorize[0].params.at("resource"), s.mcp->url());
  auto token = s.auth.requests_to("/token");
  ASSERT_EQ(token.size(), 1u);
  std::string verifier = token[0].params.at("code_verifier");
  // PKCE allows a verifier of 43 to 128 characters, and a server may reject one outside that
  // range.
  EXPECT_GE(verifier.size(), 43u);
  EXPECT_LE(verifier.size(), 128u);
  EXPECT_EQ(token[0].params.at("resource"), s.mcp->url());

  json stored = entry();
  EXPECT_EQ(stored["client_info"]["client_id"], "client-1");
  EXPECT_FALSE(stored["client_info"].contains("client_secret"));  // fields without a value are left out
  // The resource is saved next to the tokens so that a later provider can tell which server they
  // may be sent to.
  EXPECT_EQ(stored["tokens"]["resource"], s.mcp->url());
  std::string refresh_token = stored["tokens"]["refresh_token"];
  std::string first_access = stored["tokens"]["access_token"];

  // The server forgets the access token: a quiet discovery refreshes and keeps the refresh token.
  s.auth.expire_access_tokens();
  auto again = discover_quietly(s);
  ASSERT_TRUE(again.ok) << again.error;
  // back() is the latest token request, so this shows that the new access token came from a
  // refresh and not from a second sign-in.
  EXPECT_EQ(s.auth.requests_to("/token").back().params.at("grant_type"), "refresh_token");
  // A refresh answer need not bring a new refresh token. Losing the old one on that write would
  // force a sign-in at the next expiry.
  EXPECT_EQ(entry()["tokens"]["refresh_token"], refresh_token);
  EXPECT_NE(entry()["tokens"]["access_token"], first_access);

  // A refused refresh: sign-in needed, reported as such.
  s.auth.expire_access_tokens();
  // The access token was expired again first, since a valid one would let discovery succeed
  // without touching the refused refresh.
  s.auth.set_refuse_refresh(true);
  auto refused = discover_quietly(s);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.needs_auth) << refused.error;
}

TEST_F(OAuthFlow, ResourceMetadataFromTheWellKnownPath) {
  // A bare challenge names neither a metadata URL nor a scope, so the client has to look for the
  // resource metadata at the server's well-known path.
  ProtectedServer s("Bearer");
  s.mcp->set_resource_metadata(json{{"resource", s.mcp->url()}, {"authorization_servers", {s.auth.issuer()}}});
  Browser b;
  auto result = sign_in(s, b);
  ASSERT_TRUE(result.ok) << result.error;
  // With no scope in the challenge, the parameter is left out of the request altogether rather
  // than sent empty.
  EXPECT_FALSE(s.auth.requests_to("/authorize")[0].params.count("scope"));
}

// These problems are visible before sign-in proper begins, so the flow must stop before it
// registers a client, opens a browser or requests a token. Nothing may reach the store either,
// which also keeps the rounds independent of each other.
TEST_F(OAuthFlow, FailedChecksEndBeforeAnyTokenRequest) {
  struct Case {
    const char* what;
    std::function<void(ProtectedServer&)> setup;
    std::string header;
    const char* error;
  } cases[] = {
      {"a foreign resource", [](ProtectedServer& s) { s.auth.set_resource("http://127.0.0.1:1/mcp"); }, "",
       "names another resource"},
      {"no S256",
       [](ProtectedServer& s) {
         s.auth.set_metadata_override({{"code_challenge_methods_supported", {"plain"}}});
       },
       "", "does not support PKCE with S256"},
      {"no PKCE methods listed",
       [](ProtectedServer& s) {
         // A missing list counts as no S256 support; the client does not try its luck with a
         // server that stays silent about it.
         s.auth.set_metadata_override({{"code_challenge_methods_supported", nullptr}});
       },
       "", "does not support PKCE with S256"},
      {"another issuer",
       [](ProtectedServer& s) {
         // The document's issuer has to equal the one it was looked up for, otherwise one server
         // could speak in another's name.
         s.auth.set_metadata_override({{"issuer", "https://as.test"}});
       },
       "", "names another issuer"},
      {"a plain-http token endpoint off loopback",
       [](ProtectedServer& s) {
         // Codes and tokens travel to this endpoint, so plain http is refused unless the host is
         // loopback.
         s.auth.set_metadata_override({{"token_endpoint", "http://203.0.113.9/token"}});
       },
       "", "token endpoint"},
      {"a plain-http authorization endpoint off loopback",
       [](ProtectedServer& s) {
         s.auth.set_metadata_override({{"authorization_endpoint", "http://203.0.113.9/a"}});
       },
       "", "authorization endpoint"},
      {"plain-http resource metadata off loopback", [](ProtectedServer&) {},
       "Bearer resource_metadata=\"http://203.0.113.9/prm\"", "resource metadata url"},
  };
  for (const auto& c : cases) {
    ProtectedServer s(c.header);
    c.setup(s);
    Browser b;
    auto result = sign_in(s, b);
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_NE(result.error.find(c.error), std::string::npos) << c.what << ": " << result.error;
    // Another sign-in would end the same way, so the result must not invite the user to one.
    EXPECT_FALSE(result.needs_auth) << c.what;
    EXPECT_TRUE(b.urls.empty()) << c.what;
    EXPECT_TRUE(s.auth.requests_to("/token").empty()) << c.what;
    EXPECT_TRUE(s.auth.requests_to("/register").empty()) << c.what;
    EXPECT_FALSE(store.get("remote").found()) << c.what;
  }
}

TEST_F(OAuthFlow, AWrongAnswerFromTheBrowserIsRefused) {
  struct Case {
    const char* what;
    std::function<AuthorizationCode(const std::string& location)> answer;
    const char* error;
    // True just for the forged code: the state and the presence of a code are checked locally,
    // whereas a wrong code can be recognised by the authorization server alone.
    bool token_request;
  } cases[] = {
      {"a forged code",
       [](const std::string& l) -> AuthorizationCode {
         return {"forged-code", mcp_auth::first_query_value(l, "state")};
       },
       "token request failed: HTTP 400 (invalid_grant", true},
      {"another state",
       [](const std::string& l) -> AuthorizationCode {
         return {mcp_auth::first_query_value(l, "code"), "another-state"};
       },
       "the authorization answer carried another state", false},
      {"no code",
       [](const std::string& l) -> AuthorizationCode {
         return {"", mcp_auth::first_query_value(l, "state")};
       },
       "no authorization code returned", false},
  };
  for (const auto& c : cases) {
    store.remove("remote");  // a registration belongs to its authorization server
    ProtectedServer s;
    Browser b;
    auto handlers = b.handlers();
    // Replaces just the browser's answer; the redirect handler still records the URL that this
    // lambda visits. The references it captures live for the whole round, as long as the provider
    // that calls it.
    handlers.callback = [&]() { return c.answer(browse(b.urls.back())); };
    auto provider = mcp_auth::build_auth(s.entry(), store, redirect, handlers);
    auto result = mcp::discover_tools(s.entry(), std::chrono::seconds(30), provider.get());
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_TRUE(result.error.starts_with(c.error)) << c.what << ": " << result.error;
    ASSERT_EQ(b.exchanges.size(), 1u) << c.what;
    // The waiting side hears of a failure through exchanged even when no token request was made,
    // and in the same words as the caller of discover_tools.
    EXPECT_EQ(b.exchanges[0], result.error) << c.what;
    EXPECT_EQ(s.auth.requests_to("/token").size(), c.token_request ? 1u : 0u) << c.what;
    EXPECT_FALSE(store.has_tokens("remote")) << c.what;
  }
}

TEST_F(OAuthFlow, TokensGoOnlyToTheirResource) {
  struct Case {
    const char* resource;
    const char* url;
    bool sent;
  } cases[] = {
      {"https://h.test/mcp", "https://h.test/mcp", true},
      {"https://h.test/", "https://h.test/mcp", true},
      {"https://h.test/mcp", "https://other.test/mcp", false},
      {"https://h.test/mcp", "https://h.test/elsewhere", false},
      {"http://h.test/mcp", "http://h.test/mcp", false},  // plain http to another host
      {"http://127.0.0.1:5/mcp", "http://127.0.0.1:5/mcp", true},
  };
  for (const auto& c : cases) {
    // Tokens are planted in the store instead of earned by a sign-in, so that resource and request
    // URL can be paired freely.
    store.set("remote", json{{"tokens", {{"access_token", "tok"}, {"resource", c.resource}}}});
    mcp::ServerEntry e;
    e.id = "remote";
    e.url = c.url;
    auto provider = mcp_auth::build_auth(e, store, redirect);
    auto headers = provider->request_headers(c.url);
    // Empty headers mean that the token was held back. A match of resource and URL is not enough:
    // the pair on plain http agrees exactly and still gets nothing, because its host is not
    // loopback.
    EXPECT_EQ(!headers.empty(), c.sent) << c.resource << " -> " << c.url;
  }
}

TEST_F(OAuthFlow, SignInNeedsComeFromTheServerNotFromTexts) {
  ProtectedServer s;
  Browser b;
  ASSERT_TRUE(sign_in(s, b).ok);
  auto provider = mcp_auth::build_auth(s.entry(), store, redirect);
  // A tool whose own error text mentions 401, and a server error naming "unauthorized".
  auto call = mcp::call_tool(s.entry(), "echo", json::object(), std::chrono::seconds(30), provider.get());
  // The call itself went through; the tool's failure is carried inside the reply, so ok and
  // is_error are true together.
  ASSERT_TRUE(call.ok) << call.error;
  EXPECT_TRUE(call.is_error);
  auto unknown =
      mcp::call_tool(s.entry(), "unauthorized-401", json::object(), std::chrono::seconds(30), provider.get());
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.error.find("401"), std::string::npos);
  // The error text contains "401" because the tool's name does, yet no sign-in is asked for.
  // Searching messages for such words would send users to a browser over an ordinary error.
  EXPECT_FALSE(unknown.needs_auth);

  // Stored tokens without a refresh token that the server refuses: a browser would be needed.
  store.set("remote", json{{"tokens", {{"access_token", "stale"}, {"resource", s.mcp->url()}}},
                           {"client_info", entry()["client_info"]}});
  // The registration was kept and just the tokens were replaced, so what stands in the way is the
  // missing refresh token.
  auto stale = discover_quietly(s);
  EXPECT_FALSE(stale.ok);
  EXPECT_TRUE(stale.needs_auth);
  EXPECT_EQ(stale.error, "authorization required");
}

TEST(OAuthStorage, MembersAreWrittenApart) {
  TempDir dir;
  TokenStore store(dir / "mcp-tokens.json", nullptr, "tests");
  // An unrelated member is planted first to show that the later writes merge into the entry
  // instead of replacing it.
  store.set("srv", json{{"other", 1}});
  auto storage = mcp_auth::build_sdk_storage(store, "srv");
  // An entry that exists but holds no tokens reads as nullopt, not as an error.
  EXPECT_EQ(storage.get_tokens(), std::nullopt);
  ASSERT_TRUE(storage.set_tokens(json{{"access_token", "a"}}));
  ASSERT_TRUE(storage.set_client_info(json{{"client_id", "c"}}));
  EXPECT_EQ(store.get("srv").value,
            json::parse(R"({"other": 1, "tokens": {"access_token": "a"}, "client_info": {"client_id": "c"}})"));
  EXPECT_EQ(storage.get_client_info(), json::parse(R"({"client_id": "c"})"));
}

}  // namespace
}  // namespace brelvo::testing
