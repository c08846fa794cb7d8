// Sign-in through the real backend: the test plays the browser between the fake authorization
// server and the backend's callback route, once on the owner-only token file and once on a real
// Secret Service.
#include "mcp_auth/oauth.h"
#include "mcp_auth/signin_fixture.h"
#include "support/require.h"
#include "support/secret_service_session.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brelvo::testing {
namespace {

// An empty bus address and a fresh runtime directory give the backend no session bus to find,
// which puts its tokens in mcp-tokens.json. The directory has to exist before the process starts
// with it.
std::map<std::string, std::string> file_mode_env(const TempDir& dir) {
  fs::create_directories(dir / "runtime");
  return {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", (dir / "runtime").string()}};
}

// Parses the audit log as one JSON value per line. If the file does not exist, the stream fails at
// once and the result is empty, so a check for an event then fails instead of throwing.
std::vector<json> audit_lines(const BackendProcess& b) {
  std::vector<json> out;
  std::ifstream in(b.data_dir() / "audit.log");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(parse_json(line));
  return out;
}

// A line without an "event" key counts as "" and does not match. Each line must be a JSON object,
// since value() throws on other types.
bool has_event(const std::vector<json>& lines, const std::string& event) {
  for (const auto& l : lines)
    if (l.value("event", "") == event) return true;
  return false;
}

struct Page {
  int status;
  std::string body;
};

// The browser lands on `location` (the backend's callback URL).
Page land(const std::string& location) {
  // The query stays attached to the path, so the code and state in a redirect reach the callback
  // unchanged.
  auto [port, path] = split_loopback_url(location);
  HttpResult r = http_request(port, "GET", path);
  return {r.status, r.body};
}

// gtest builds a new fixture for each test, so no registration or token carries over. Tests hold
// the backend in a local variable, so it is gone before the fake servers and the directory its
// environment points to.
class SignInProcess : public ::testing::Test {
 protected:
  ProtectedServer s;
  TempDir env_dir;

  // entry() uses its default id here, "remote", which is the id the status polls, the token store
  // and the config checks look up.
  static json server_json(const ProtectedServer& s) { return s.entry().to_json(); }

  // Starts a backend and saves the protected server in its configuration before any test step
  // runs. The save is checked with EXPECT because gtest's ASSERT macros work only in functions
  // that return void.
  std::unique_ptr<BackendProcess> backend(std::map<std::string, std::string> env) {
    auto b = std::make_unique<BackendProcess>(BackendProcess::Options{.env = std::move(env)});
    EXPECT_EQ(b->request("PUT", "/config/mcp", dumps_compact(json{{"servers", {server_json(s)}}})).status, 200);
    return b;
  }

  // Polls until the sign-in leaves "pending" and returns the last answer seen. On a timeout it
  // records a failure and still returns that answer, so the caller's own checks show what state it
  // was stuck in.
  static json wait_settled(const BackendProcess& b) {
    json status;
    EXPECT_TRUE(wait_until(
        [&] {
          status = b.get("/config/mcp/auth/status?id=remote").json_body();
          return status["status"] != "pending";
        },
        kPatience));
    return status;
  }

  // Start, second start, browser, callback, poll; then replays.
  void whole_sign_in(BackendProcess& b) {
    json start = b.post("/config/mcp/auth/start", server_json(s)).json_body();
    ASSERT_EQ(start["ok"], true) << start;
    std::string url = start["authorize_url"];
    // The redirect has to name the port this process listens on, since the browser's request comes
    // back to it.
    std::string redirect = "http://127.0.0.1:" + std::to_string(b.port()) + "/mcp/oauth/callback";
    EXPECT_EQ(mcp_auth::first_query_value(url, "redirect_uri"), redirect);

    // This must run before the browser lands: the second start is refused only while the first is
    // still waiting for its callback.
    json second = b.post("/config/mcp/auth/start", server_json(s)).json_body();
    EXPECT_EQ(second, json({{"ok", false}, {"error", "an authorization for this server is already in progress"}}));

    // browse() stops at the redirect instead of following it, which leaves the callback URL in
    // hand to be landed on here and replayed later.
    std::string location = browse(url);
    ASSERT_TRUE(location.starts_with(redirect + "?")) << location;
    Page page = land(location);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>Authorization complete</title>"), std::string::npos) << page.body;

    // The page answers the browser, while the app learns the outcome by polling. An "ok" status
    // already carries the tools, so no separate discovery is needed after a sign-in.
    json status = wait_settled(b);
    EXPECT_EQ(status["status"], "ok") << status;
    ASSERT_EQ(status["tools"].size(), 1u);
    EXPECT_EQ(status["tools"][0]["name"], "search_issues");
    EXPECT_EQ(status["authenticated"], true);

    // One registration for two starts: the refused one did not register a client. The whole body
    // is compared, so an added or missing field fails too.
    auto reg = s.auth.requests_to("/register");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(parse_json(reg[0].body), json({{"client_name", "Brelvo"},
                                             {"redirect_uris", {redirect}},
                                             {"grant_types", {"authorization_code", "refresh_token"}},
                                             {"response_types", {"code"}},
                                             {"token_endpoint_auth_method", "none"}}));
    // Counted before the replays and the refreshes, so the single request is the exchange of the
    // code.
    auto token = s.auth.requests_to("/token");
    ASSERT_EQ(token.size(), 1u);
    // The fake checked the verifier against the challenge; the pair it saw is the one sent.
    EXPECT_EQ(mcp_auth::code_challenge(token[0].params.at("code_verifier")), s.auth.last_challenge());

    // The same URL, with its code and state, works once. A callback without a query gets the same
    // expired page.
    Page replay = land(location);
    EXPECT_EQ(replay.status, 400);
    EXPECT_NE(replay.body.find("Authorization link expired"), std::string::npos);
    Page bare = land(redirect);
    EXPECT_EQ(bare.status, 400);
    EXPECT_NE(bare.body.find("Authorization link expired"), std::string::npos);

    json config = b.get("/config/mcp").json_body();
    EXPECT_EQ(config["authenticated"], json({{"remote", true}}));
    EXPECT_EQ(config["tools"]["remote"][0]["name"], "search_issues");
  }

  // Refresh accepted, then refused: the entry goes, with the diagnostics and audit lines.
  void refresh_then_refusal(BackendProcess& b) {
    // Only the server's view changes: the backend still holds a token that now gets a 401.
    // Discovery can succeed only by refreshing, which the last token request confirms.
    s.auth.expire_access_tokens();
    json ok = b.post("/config/mcp/discover", server_json(s)).json_body();
    EXPECT_EQ(ok["ok"], true) << ok;
    EXPECT_EQ(s.auth.requests_to("/token").back().params.at("grant_type"), "refresh_token");
    EXPECT_EQ(b.get("/config/mcp").json_body()["authenticated"]["remote"], true);

    // The refresh above left the backend with a valid access token, so it must be expired again,
    // or discovery would succeed without asking for the refresh that is now refused.
    s.auth.expire_access_tokens();
    s.auth.set_refuse_refresh(true);
    json refused = b.post("/config/mcp/discover", server_json(s)).json_body();
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["needs_auth"], true);
    // A refused refresh token is of no more use, so the server counts as signed out until the user
    // signs in again.
    EXPECT_EQ(b.get("/config/mcp").json_body()["authenticated"]["remote"], false);
    EXPECT_TRUE(has_event(b.diagnostics_lines(), "mcp_auth_invalidated"));
    EXPECT_TRUE(has_event(audit_lines(b), "mcp_auth_invalidated"));
  }
};

TEST_F(SignInProcess, OnTheTokenFile) {
  auto b = backend(file_mode_env(env_dir));
  whole_sign_in(*b);
  fs::path file = b->config_path().parent_path() / "mcp-tokens.json";
  ASSERT_TRUE(fs::exists(file));
  // Masking with perms::all compares the nine permission bits exactly: any group or other access,
  // or an execute bit, fails.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Read now, because refresh_then_refusal() ends with the entry removed. The search below looks
  // for this first access token.
  json stored = parse_json(read_text(file));
  std::string access = stored["remote"]["tokens"]["access_token"];
  refresh_then_refusal(*b);
  // Only the server's entry goes; the file itself stays and must still parse.
  EXPECT_FALSE(parse_json(read_text(file)).contains("remote"));
  // Tokens never reach a log, the audit trail or the configuration.
  for (const auto& dir : {b->log_dir(), b->data_dir(), b->dir() / "process"})
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) {
        EXPECT_EQ(read_text(it->path()).find(access), std::string::npos) << it->path();
      }
  EXPECT_EQ(read_text(b->config_path()).find(access), std::string::npos);
}

TEST_F(SignInProcess, OnTheSecretService) {
  BRELVO_REQUIRE_COMPONENT(SecretServiceSession::tools_present(), SecretServiceSession::missing_tools());
  // Declared before the backend so that it is destroyed after it: the backend's environment points
  // at this session.
  SecretServiceSession session;
  auto b = backend(session.env());
  // The choice of store shows before any token is saved.
  EXPECT_EQ(b->get("/config/mcp").json_body()["token_backend"], "keyring");
  whole_sign_in(*b);
  auto stored = session.lookup("remote");
  ASSERT_TRUE(stored);
  // The keyring holds, under the server id, JSON text with the same "tokens" object as the file
  // does.
  EXPECT_TRUE(parse_json(*stored)["tokens"].contains("access_token"));
  refresh_then_refusal(*b);
  EXPECT_EQ(session.lookup("remote"), std::nullopt);
  // Checked last, so neither the sign-in, the refresh nor the removal fell back to the file.
  EXPECT_FALSE(fs::exists(b->config_path().parent_path() / "mcp-tokens.json"));
  EXPECT_EQ(b->stop(), 0);
}

TEST_F(SignInProcess, ADenialShowsTheFailurePage) {
  auto b = backend(file_mode_env(env_dir));
  // A denial still comes back as a redirect, which browse() requires, so the refusal reaches the
  // backend as an error in the callback's query.
  s.auth.set_deny(true);
  json start = b->post("/config/mcp/auth/start", server_json(s)).json_body();
  ASSERT_EQ(start["ok"], true) << start;
  Page page = land(browse(start["authorize_url"]));
  EXPECT_EQ(page.status, 400);
  EXPECT_NE(page.body.find("<title>Authorization failed</title>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("authorization denied: access_denied"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("Authorization complete"), std::string::npos);
  json status = wait_settled(*b);
  EXPECT_EQ(status["status"], "error");
  EXPECT_EQ(status["error"], "authorization denied: access_denied");
  EXPECT_EQ(status["authenticated"], false);
}

TEST_F(SignInProcess, AnErrorTextIsEscapedOnThePage) {
  auto b = backend(file_mode_env(env_dir));
  json start = b->post("/config/mcp/auth/start", server_json(s)).json_body();
  ASSERT_EQ(start["ok"], true) << start;
  // The test writes the callback itself but needs the state of the live sign-in; with an unknown
  // state the expired page would come instead and the error text would not be shown. Decoded, the
  // error is <script>x</script>, and the page must carry it as &lt;script&gt;x&lt;/script&gt;.
  std::string state = mcp_auth::first_query_value(start["authorize_url"], "state");
  Page page = land("http://127.0.0.1:" + std::to_string(b->port()) + "/mcp/oauth/callback?state=" + state +
                   "&error=%3Cscript%3Ex%3C%2Fscript%3E");
  EXPECT_EQ(page.status, 400);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_NE(page.body.find("authorization denied: &lt;script&gt;x&lt;/script&gt;"), std::string::npos) << page.body;
}

TEST_F(SignInProcess, FailedChecksSendNoTokenRequest) {
  struct Case {
    const char* what;
    std::function<void(ProtectedServer&)> setup;
  } cases[] = {
      {"a foreign resource", [](ProtectedServer& p) { p.auth.set_resource("http://127.0.0.1:1/mcp"); }},
      {"no S256",
       [](ProtectedServer& p) {
         p.auth.set_metadata_override({{"code_challenge_methods_supported", {"plain"}}});
       }},
      {"a plain-http token endpoint off loopback",
       [](ProtectedServer& p) {
         p.auth.set_metadata_override({{"token_endpoint", "http://203.0.113.9/token"}});
       }},
  };
  auto b = backend(file_mode_env(env_dir));
  for (const auto& c : cases) {
    // A fresh pair of servers per case keeps one override from reaching the next and starts the
    // request lists empty. The backend is shared and each entry has the id "remote", so the status
    // read below is that of the latest start.
    ProtectedServer p;
    c.setup(p);
    // The posted entry is what counts: the configuration still holds the fixture's own server
    // under this id.
    json start = b->post("/config/mcp/auth/start", p.entry().to_json()).json_body();
    EXPECT_EQ(start["ok"], false) << c.what;
    // No polling here: a start that fails has already settled the status, with the same error
    // text.
    json status = b->get("/config/mcp/auth/status?id=remote").json_body();
    EXPECT_EQ(status["status"], "error") << c.what;
    EXPECT_EQ(status["error"], start["error"]) << c.what;
    // Both lists empty means the checks stop the flow before a browser or a code is involved.
    EXPECT_TRUE(p.auth.requests_to("/token").empty()) << c.what;
    EXPECT_TRUE(p.auth.requests_to("/authorize").empty()) << c.what;
  }
}

}  // namespace
}  // namespace brelvo::testing
