/*
 * Drives sign-ins through FlowManager in process, against a local protected tool server and its
 * authorization server. A test calls start, follows the returned authorize URL with browse, and
 * hands the state and code from the redirect to deliver_callback. The manager does its work in
 * threads of its own, so tests poll status until it leaves "pending" before they check the result.
 * Manager and test share one TokenStore, which shows what a flow wrote or left alone.
 */
#include "mcp_auth/flow_manager.h"
#include "mcp_auth/signin_fixture.h"

#include "support/closed_port.h"

#include <gtest/gtest.h>

namespace brelvo::testing {
namespace {

using mcp_auth::CallbackOutcome;
using mcp_auth::FlowManager;
using Kind = CallbackOutcome::Kind;

// Nothing has to listen here: browse stops at the redirect and returns its target, and the tests
// pass the query values on by hand.
const std::string kRedirect = "http://127.0.0.1:1/mcp/oauth/callback";

class Flows : public ::testing::Test {
 protected:
  TempDir dir;
  // Depends on dir being declared first, since members are built in declaration order and the file
  // lies inside that directory.
  std::shared_ptr<TokenStore> store = std::make_shared<TokenStore>(dir / "mcp-tokens.json", nullptr, "tests");

  // Waits until the flow of `id` has left "pending".
  static json settled(const FlowManager& m, const std::string& id) {
    // Declared outside the predicate so that the last polled status is what gets returned. On a
    // timeout the expectation fails without ending the test, and the caller receives the still
    // pending status.
    json s;
    EXPECT_TRUE(wait_until(
        [&] {
          s = m.status(id);
          return s["status"] != "pending";
        },
        kPatience));
    return s;
  }
};

TEST_F(Flows, WholeSignInOnceAndOnlyOnce) {
  ProtectedServer s;
  FlowManager m(store);
  EXPECT_EQ(m.status("remote"), json({{"status", "none"}}));
  json started = m.start(s.entry(), kRedirect);
  ASSERT_EQ(started["ok"], true) << started;
  std::string url = started["authorize_url"];
  EXPECT_EQ(m.status("remote")["status"], "pending");

  // The marker replaces whatever the running flow had put in the store. The refused second start
  // must leave it as it is, so the refusal has to come before a write to the entry.
  store->set("remote", json({{"marker", 1}}));
  EXPECT_EQ(m.start(s.entry(), kRedirect),
            json({{"ok", false}, {"error", "an authorization for this server is already in progress"}}));
  EXPECT_EQ(store->get("remote").value, json({{"marker", 1}}));

  std::string location = browse(url);
  ASSERT_TRUE(location.starts_with(kRedirect + "?")) << location;
  std::string state = mcp_auth::first_query_value(location, "state");
  EXPECT_EQ(state, mcp_auth::first_query_value(url, "state"));
  auto outcome = m.deliver_callback(state, mcp_auth::first_query_value(location, "code"), std::nullopt);
  EXPECT_EQ(outcome.kind, Kind::complete) << outcome.error;
  EXPECT_TRUE(store->has_tokens("remote"));  // stored before the browser hears "complete"

  // "complete" reports the code exchange; the tool list arrives through the status, which may lag
  // behind, hence the wait.
  json done = settled(m, "remote");
  EXPECT_EQ(done["status"], "ok") << done;
  ASSERT_EQ(done["tools"].size(), 1u);
  EXPECT_EQ(done["tools"][0]["name"], "search_issues");
  // A state is used up by its first delivery, so repeating it finds no flow even though the
  // sign-in succeeded. An empty state matches no flow either.
  EXPECT_EQ(m.deliver_callback(state, "code", std::nullopt).kind, Kind::expired);
  EXPECT_EQ(m.deliver_callback("", "", std::nullopt).kind, Kind::expired);

  m.logout("remote");
  EXPECT_EQ(m.status("remote"), json({{"status", "none"}}));
  EXPECT_FALSE(store->get("remote").found());
}

TEST_F(Flows, RefusalsEndTheFlow) {
  struct Case {
    const char* what;
    bool deny;
    bool forge_code;
    Kind kind;
    std::string error;  // the start of the outcome's and the status's error
  } cases[] = {
      {"the user denies", true, false, Kind::denied, "authorization denied: access_denied"},
      {"the code exchange is refused", false, true, Kind::failed, "token request failed: HTTP 400 (invalid_grant"},
  };
  for (const auto& c : cases) {
    ProtectedServer s;
    s.auth.set_deny(c.deny);
    FlowManager m(store);
    json started = m.start(s.entry(), kRedirect);
    ASSERT_EQ(started["ok"], true) << started;
    std::string location = browse(started["authorize_url"]);
    std::string state = mcp_auth::first_query_value(location, "state");
    std::string error = mcp_auth::first_query_value(location, "error");
    // The state stays genuine even with a forged code, so the flow is found and the refusal comes
    // from the token endpoint rather than from the state lookup.
    std::string code = c.forge_code ? "forged" : mcp_auth::first_query_value(location, "code");
    // first_query_value gives an empty string for a missing parameter. That has to become nullopt
    // here, because a present error ends the flow as denied.
    auto outcome = m.deliver_callback(state, code, error.empty() ? std::nullopt : std::optional(error));
    EXPECT_EQ(outcome.kind, c.kind) << c.what;
    EXPECT_TRUE(outcome.error.starts_with(c.error)) << c.what << ": " << outcome.error;
    json done = settled(m, "remote");
    EXPECT_EQ(done["status"], "error") << c.what;
    EXPECT_TRUE(done["error"].get<std::string>().starts_with(c.error)) << c.what << ": " << done;
    EXPECT_FALSE(store->has_tokens("remote")) << c.what;
  }
}

TEST_F(Flows, StartOutcomesWithoutABrowser) {
  FakeMcpHttpServer open({.tools = kRemoteTools});
  FlowManager m(store);

  // An open server needs no sign-in; a long id still names the thread (cut to fit).
  mcp::ServerEntry e;
  e.id = "a-server-id-longer-than-a-thread-name";
  e.transport = "http";
  e.url = open.url();
  // A null authorize_url with ok true tells the caller that no browser trip is needed. Discovery
  // still runs, and its tools show up in the status.
  EXPECT_EQ(m.start(e, kRedirect), json({{"ok", true}, {"authorize_url", nullptr}}));
  json done = settled(m, e.id);
  EXPECT_EQ(done["status"], "ok");
  EXPECT_EQ(done["tools"].size(), 1u);

  mcp::ServerEntry down = e;
  down.id = "down";
  down.url = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/mcp";
  json failed = m.start(down, kRedirect);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("cannot reach the server")) << failed;
  // A start that fails at connecting leaves an error status behind, whereas the entry without a
  // url below is turned down without a trace and its status stays "none".
  EXPECT_EQ(m.status("down")["status"], "error");

  mcp::ServerEntry no_url;
  no_url.id = "x";
  EXPECT_EQ(m.start(no_url, kRedirect), json({{"ok", false}, {"error", "server needs an id and a url"}}));
  EXPECT_EQ(m.status("x"), json({{"status", "none"}}));
}

TEST_F(Flows, StaleStatesAreSwept) {
  ProtectedServer s;
  // The clock is shared by pointer, so moving it here also moves the time the manager reads
  // through its callback, without real waiting.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  FlowManager m(store, {.now = [now] { return *now; }});
  json first = m.start(s.entry("one"), kRedirect);
  ASSERT_EQ(first["ok"], true);
  std::string location = browse(first["authorize_url"]);

  *now += std::chrono::seconds(601);
  ASSERT_EQ(m.start(s.entry("two"), kRedirect)["ok"], true);  // sweeps at its start
  // State and code are genuine and unused. The 601 seconds of moved time alone make the answer
  // expire, once another start has swept.
  auto outcome = m.deliver_callback(mcp_auth::first_query_value(location, "state"),
                                    mcp_auth::first_query_value(location, "code"), std::nullopt);
  EXPECT_EQ(outcome.kind, Kind::expired);
  EXPECT_EQ(m.status("one")["status"], "pending");  // the latest flow is not swept
  // Neither flow was completed, so shutdown ends their waits before the manager goes out of scope.
  m.shutdown();
}

TEST_F(Flows, ShutdownEndsPendingFlows) {
  ProtectedServer s;
  json started;
  std::string location;
  {
    // The inner scope destroys the manager while the server lives on, so that the last check can
    // still look at the token requests it received.
    FlowManager m(store);
    started = m.start(s.entry(), kRedirect);
    ASSERT_EQ(started["ok"], true);
    location = browse(started["authorize_url"]);
    m.shutdown();
    EXPECT_EQ(m.status("remote"), json({{"status", "error"}, {"error", "the backend is shutting down"}}));
    // The state was valid until shutdown dropped it: an answer arriving afterwards is expired
    // rather than exchanged.
    EXPECT_EQ(m.deliver_callback(mcp_auth::first_query_value(location, "state"), "c", std::nullopt).kind,
              Kind::expired);
    EXPECT_EQ(m.start(s.entry("other"), kRedirect)["ok"], false);
  }
  // The manager is gone; its woken thread ends on what it holds.
  EXPECT_TRUE(s.auth.requests_to("/token").empty());
}

}  // namespace
}  // namespace brelvo::testing
