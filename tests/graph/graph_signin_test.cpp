// The whole Microsoft sign-in with the real Secret Service: a `create_app` application served
// over loopback HTTP, the browser trip with libcurl through the fake identity platform, and the
// open callback route; then the real backend program without a client id.
#include "graph_test_util.h"
#include "server/app.h"
#include "server/http_server.h"
#include "support/require.h"
#include "support/scoped_env.h"
#include "support/secret_service_session.h"

#include <gmock/gmock.h>

#include <thread>

namespace brelvo::testing {
namespace {

// The text of every file under `folder`.
std::string all_file_text(const fs::path& folder) {
  std::string out;
  // The directory iterator throws on a folder that doesn't exist; a folder nobody has written to
  // counts as empty text instead.
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) out += read_text(entry.path()) + "\n";
  return out;
}

// Runs the application inside the test process on a real loopback port, with a Secret Service
// session for the tokens and a fake identity platform. The browser's trip is split in two:
// browser_to_callback goes as far as the callback URL, and open requests it, so a test can change
// the settings in between or send the same return twice.
class GraphSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    BRELVO_REQUIRE_COMPONENT(SecretServiceSession::tools_present(), SecretServiceSession::missing_tools());
    keyring_ = std::make_unique<SecretServiceSession>();
    std::map<std::string, std::optional<std::string>> vars;
    for (const auto& [k, v] : keyring_->env()) vars[k] = v;
    vars["BRELVO_MS_AUTHORITY"] = ms_.authority();
    vars["BRELVO_GRAPH_BASE"] = ms_.graph_base();
    vars["BRELVO_LOG_DIR"] = (dir_ / "logs").string();
    vars["BRELVO_CONFIG"] = (dir_ / "config" / "config.json").string();
    vars["BRELVO_STORE"] = (dir_ / "config" / "store.db").string();
    // Has to be in place before create_app, so that the application starts with the session's
    // variables, the fake's addresses and paths inside dir_.
    env_ = std::make_unique<ScopedEnv>(vars);

    AppConfig config;
    config.source_path = dir_ / "config" / "config.json";
    config.queue_path = (dir_ / "data" / "queue.json").string();
    config.output_dir = (dir_ / "data").string();
    config.provider_auth = json{{"msgraph", {{"client_id", "app-123"}, {"tenant", ""}, {"scopes", {"User.Read"}}}}};
    app_ = create_app(CreateOptions{.token = "t", .config = config});
    // Ends the setup if the tokens would go anywhere but the keyring, as the storage checks would
    // then prove nothing.
    ASSERT_EQ(app_->state.facilities.secrets->backend(), "keyring");
    // The handler keeps a plain pointer, so the application must outlive the server; TearDown
    // stops the server first.
    App* raw = app_.get();
    server_ =
        std::make_unique<HttpServer>([raw](Request req) { return raw->handle(std::move(req)); }, nullptr, nullptr);
    // Port 0 lets the system pick a free port. The result has to reach public_port before a
    // sign-in starts, because the redirect address contains it.
    port_ = server_->bind("127.0.0.1", 0);
    app_->state.public_port = port_;
    thread_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    // SetUp may end before the server exists, hence the null checks. stop() lets serve() return,
    // so the join can finish, and the application shuts down after its server thread has ended.
    if (server_) {
      server_->stop();
      thread_.join();
    }
    if (app_) app_->run_shutdown();
  }
  // Starts a sign-in through the application's flow and follows the browser up to the callback
  // URL the identity platform sent it to.
  std::string browser_to_callback(const std::string& instance_id) {
    auto redirect = app_->state.integrations->graph_redirect_uri();
    EXPECT_EQ(redirect, "http://localhost:" + std::to_string(port_) + "/graph/oauth/callback");
    json started = app_->state.graph_auth->start(instance_id, *redirect);
    EXPECT_TRUE(started.value("ok", false)) << started.dump();
    // The configured list holds just User.Read; offline_access is added by the flow.
    EXPECT_EQ(query_param(started["authorize_url"], "scope"), "User.Read offline_access");
    // The callback itself isn't requested here, so the sign-in is still pending when this returns.
    return redirect_target(started["authorize_url"]);
  }
  HttpResult open(const std::string& url) {
    // Cuts scheme, host and port from the URL and keeps the path with its query. A URL without
    // this path makes substr throw.
    std::string path = url.substr(url.find("/graph/oauth/callback"));
    return http_request(port_, "GET", path);
  }

  // Declared in the order they are built, so destruction takes the server before the application,
  // and the application before its environment and keyring.
  TempDir dir_;
  FakeMicrosoft ms_;
  std::unique_ptr<SecretServiceSession> keyring_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(GraphSignIn, BrowserTripStoresTheTokensInTheKeyringOnly) {
  std::string back = browser_to_callback("acct-1");
  ASSERT_THAT(back, ::testing::StartsWith("http://localhost:" + std::to_string(port_) + "/graph/oauth/callback?code="));
  HttpResult done = open(back);
  EXPECT_EQ(done.status, 200);
  EXPECT_THAT(done.body, ::testing::HasSubstr("<title>Signed in</title>"));
  EXPECT_THAT(done.body, ::testing::HasSubstr("You can close this tab and return to the app."));

  // Read from the keyring directly, not through the application, to show where the entry really
  // is.
  auto secret = keyring_->lookup("graph-token:acct-1");
  ASSERT_TRUE(secret);
  json entry = parse_json(*secret);
  std::string access = entry["tokens"]["access_token"];
  EXPECT_TRUE(ms_.issued_access_tokens().count(access));
  EXPECT_TRUE(app_->state.graph_auth->get()->has_tokens("acct-1"));
  std::string code = query_param(back, "code");
  // Searches the config, data and log folders for both tokens and the one-time code.
  for (const auto& folder : {dir_ / "config", dir_ / "data", dir_ / "logs"}) {
    std::string text = all_file_text(folder);
    EXPECT_EQ(text.find(access), std::string::npos) << folder;
    EXPECT_EQ(text.find(entry["tokens"]["refresh_token"].get<std::string>()), std::string::npos) << folder;
    EXPECT_EQ(text.find(code), std::string::npos) << folder;
  }
  // Shows that the data folder did record the callback, so the search above had real text to go
  // through.
  EXPECT_THAT(all_file_text(dir_ / "data"), ::testing::HasSubstr("graph_oauth_callback"));

  // The same return again: the state was used.
  HttpResult replay = open(back);
  EXPECT_EQ(replay.status, 400);
  EXPECT_THAT(replay.body, ::testing::HasSubstr("<p>unknown or expired authorization state</p>"));
}

TEST_F(GraphSignIn, RefusalsAndRebuiltFlowsAnswerTheFailurePage) {
  // New settings while a sign-in is pending: the old flow's state is gone with it.
  std::string pending = browser_to_callback("acct-2");
  app_->state.facilities.config->update([](AppConfig& c) { c.provider_auth["msgraph"]["tenant"] = "contoso"; });
  // The pending sign-in lives in the flow, so replacing the flow makes its callback unknown even
  // though the URL is unchanged.
  app_->state.integrations->rebuild_graph_auth();
  EXPECT_EQ(app_->state.graph_auth->get()->config().tenant, "contoso");
  HttpResult late = open(pending);
  EXPECT_EQ(late.status, 400);
  EXPECT_THAT(late.body, ::testing::HasSubstr("<p>unknown or expired authorization state</p>"));

  // The reason contains markup, so the page has to show it escaped; the checks below look for the
  // escaped form and for the absence of the raw one.
  ms_.refuse_sign_in("<b>x</b>");
  app_->state.facilities.config->update([](AppConfig& c) { c.provider_auth["msgraph"]["tenant"] = ""; });
  app_->state.integrations->rebuild_graph_auth();
  HttpResult refused = open(browser_to_callback("acct-2"));
  EXPECT_EQ(refused.status, 400);
  // The expected text stops at "didn", so it doesn't depend on how the page writes the apostrophe.
  EXPECT_THAT(refused.body, ::testing::HasSubstr("<h1>Sign-in didn"));
  EXPECT_THAT(refused.body, ::testing::HasSubstr("authorization denied: &lt;b&gt;x&lt;/b&gt;"));
  EXPECT_EQ(refused.body.find("<b>x</b>"), std::string::npos);
  // Neither the late return nor the refused one stored anything for this account.
  EXPECT_FALSE(keyring_->lookup("graph-token:acct-2"));

  // No client id: no flow, and the page sends the user back to the app.
  app_->state.facilities.config->update([](AppConfig& c) { c.provider_auth["msgraph"]["client_id"] = ""; });
  app_->state.integrations->rebuild_graph_auth();
  // The holder stays usable without a flow: get() gives null and start() answers with an error
  // object.
  EXPECT_EQ(app_->state.graph_auth->get(), nullptr);
  EXPECT_EQ(app_->state.graph_auth->start("acct-2", "http://localhost:1/graph/oauth/callback"),
            json({{"ok", false}, {"error", "no Microsoft app client_id configured"}}));
  HttpResult none = http_request(port_, "GET", "/graph/oauth/callback?state=s&code=c");
  EXPECT_EQ(none.status, 400);
  EXPECT_THAT(none.body, ::testing::HasSubstr("<p>Start the sign-in again from the app.</p>"));
}

// Asks the real program, in its own process, for the callback page. A code and a state are
// present, yet with no flow to match them the answer is still the failure page, and the program
// then exits with 0.
TEST(GraphCallbackProcess, WithoutAClientIdTheRealBackendSendsTheUserBack) {
  TempDir runtime;
  BackendProcess backend(
      BackendProcess::Options{.env = {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", runtime.path().string()}}});
  HttpResult r = http_request(backend.port(), "GET", "/graph/oauth/callback?code=abc&state=xyz");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, ::testing::HasSubstr("<title>Sign-in didn"));
  EXPECT_THAT(r.body, ::testing::HasSubstr("<p>Start the sign-in again from the app.</p>"));
  EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace brelvo::testing
