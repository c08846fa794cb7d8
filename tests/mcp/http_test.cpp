#include "fakes/fake_mcp_http.h"
#include "mcp_client/transport.h"
#include "mcp_test_util.h"

#include <gtest/gtest.h>

namespace brelvo::testing {
namespace {

using namespace std::chrono_literals;

FakeMcpHttpServer::Options with_tools(FakeMcpHttpServer::Options o) {
  o.tools = json::parse(R"([{"name": "lookup", "annotations": {"readOnlyHint": true}}, {"name": "create"}])");
  o.results =
      json::parse(R"({"lookup": {"content": [{"type": "text", "text": "found"}], "structuredContent": {"n": 1}}})");
  return o;
}

mcp::ServerEntry http_entry(const FakeMcpHttpServer& server) {
  mcp::ServerEntry e;
  e.id = "remote";
  e.transport = "HTTP";
  e.url = server.url();
  e.headers = {{"X-Team", "blue"}};
  return e;
}

TEST(McpHttp, EveryRequestCarriesTheSessionAndIsReleasedAtTheEnd) {
  FakeMcpHttpServer server(with_tools({}));
  auto result = mcp::discover_tools(http_entry(server));
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.tools.size(), 2u);
  EXPECT_EQ(result.tools[0].read_only, std::optional<bool>(true));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);  // initialize, initialized, tools/list, DELETE
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.at("accept"), "application/json, text/event-stream");
    EXPECT_EQ(r.headers.at("x-team"), "blue");
    if (i > 0) {
      EXPECT_EQ(r.headers.at("mcp-session-id"), server.session_id());
      EXPECT_EQ(r.headers.at("mcp-protocol-version"), "2025-06-18");
    }
  }
  EXPECT_EQ(requests[1].message["method"], "notifications/initialized");
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_EQ(requests[3].headers.at("mcp-session-id"), server.session_id());
}

TEST(McpHttp, EventStreamsWithAPingAndSplitEvents) {
  FakeMcpHttpServer::Options o;
  o.sse = true;
  o.ping_in_stream = true;
  o.split_events = true;
  FakeMcpHttpServer server(with_tools(o));
  auto result = mcp::call_tool(http_entry(server), "lookup", json{{"id", 7}});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.content, std::vector<std::string>{"found"});
  EXPECT_EQ(result.structured, json({{"n", 1}}));

  bool pong = false;
  for (const auto& r : server.requests())
    if (r.message.is_object() && r.message.value("id", json()) == "srv-ping") {
      pong = true;
      EXPECT_EQ(r.message["result"], json::object());
      EXPECT_EQ(r.headers.at("mcp-session-id"), server.session_id());
    }
  EXPECT_TRUE(pong) << "the ping inside the stream was not answered";
}

class RefusingAuth : public mcp::AuthProvider {
 public:
  explicit RefusingAuth(bool interactive) : interactive_(interactive) {}
  std::vector<std::pair<std::string, std::string>> request_headers(const std::string&) override {
    return {{"Authorization", "Bearer stale"}};
  }
  bool on_unauthorized(const std::string&, const std::string& www_authenticate) override {
    seen_challenge = www_authenticate;
    if (interactive_) throw mcp::InteractiveAuthRequired("sign-in needs the browser");
    return false;
  }
  std::string seen_challenge;

 private:
  bool interactive_;
};

TEST(McpHttp, RefusalsAndSilence) {
  FakeMcpHttpServer::Options refusing;
  refusing.unauthorized = true;
  FakeMcpHttpServer locked(refusing);

  auto plain = mcp::discover_tools(http_entry(locked));
  EXPECT_FALSE(plain.ok);
  EXPECT_TRUE(plain.needs_auth);
  EXPECT_EQ(plain.error, "server requires sign-in (HTTP 401)");

  RefusingAuth interactive(true);
  auto signed_in = mcp::call_tool(http_entry(locked), "lookup", json::object(), 15s, &interactive);
  EXPECT_FALSE(signed_in.ok);
  EXPECT_TRUE(signed_in.needs_auth);
  EXPECT_EQ(signed_in.error, "sign-in needs the browser");
  EXPECT_NE(interactive.seen_challenge.find("Bearer"), std::string::npos);
  EXPECT_EQ(locked.requests().back().headers.at("authorization"), "Bearer stale");

  FakeMcpHttpServer::Options hanging;
  hanging.hang = "tools/list";
  FakeMcpHttpServer silent(hanging);
  auto late = mcp::discover_tools(http_entry(silent), 1s);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.error, "server did not respond within 1s");
  EXPECT_FALSE(late.needs_auth);
  EXPECT_EQ(silent.requests().back().method, "DELETE") << "the session was not released after the time-out";

  auto entry = http_entry(silent);
  entry.headers["X-Evil"] = "a\r\nX-Injected: yes";
  size_t before = silent.requests().size();
  auto injected = mcp::discover_tools(entry);
  EXPECT_FALSE(injected.ok);
  EXPECT_NE(injected.error.find("X-Evil"), std::string::npos) << injected.error;
  EXPECT_EQ(silent.requests().size(), before);
}

// A provider that refreshes its token on the first 401 gets the request through on the retry.
class RefreshingAuth : public mcp::AuthProvider {
 public:
  std::vector<std::pair<std::string, std::string>> request_headers(const std::string&) override {
    return {{"Authorization", "Bearer " + token}};
  }
  bool on_unauthorized(const std::string&, const std::string&) override {
    ++refusals;
    token = "fresh";
    return true;
  }
  std::string token = "stale";
  int refusals = 0;
};

TEST(McpHttp, RefreshedTokenIsSentOnTheRetry) {
  FakeMcpHttpServer::Options o;
  o.bearer = "fresh";
  FakeMcpHttpServer server(with_tools(o));
  RefreshingAuth auth;
  auto result = mcp::call_tool(http_entry(server), "lookup", json::object(), 15s, &auth);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(auth.refusals, 1);
  for (const auto& r : server.requests()) EXPECT_TRUE(r.headers.count("authorization")) << r.method;
  EXPECT_EQ(server.requests().back().method, "DELETE");
  EXPECT_EQ(server.requests().back().headers.at("authorization"), "Bearer fresh");
}

// A stream closed after an event id is resumed by one GET with Last-Event-ID after the server's
// retry delay; the call itself is posted once.
TEST(McpHttp, AStreamClosedEarlyIsResumedNotPostedAgain) {
  FakeMcpHttpServer::Options o;
  o.resume_call = true;
  o.resume_retry_ms = 2345;
  FakeMcpHttpServer server(with_tools(o));
  std::vector<std::chrono::milliseconds> slept;
  auto t =
      mcp::detail::open_http(http_entry(server), nullptr, [&](std::chrono::milliseconds d) { slept.push_back(d); });
  auto deadline = mcp::detail::Clock::now() + 15s;
  json init = t->request(json{{"jsonrpc", "2.0"},
                              {"id", 1},
                              {"method", "initialize"},
                              {"params",
                               {{"protocolVersion", "2025-11-25"},
                                {"capabilities", json::object()},
                                {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}},
                         deadline);
  t->set_protocol_version("2025-11-25");
  json answer = t->request(
      json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"name", "lookup"}}}}, deadline);
  t->close();
  EXPECT_EQ(answer["result"]["content"][0]["text"], "found") << answer;
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{2345ms});
  int calls = 0;
  for (const auto& r : server.requests())
    calls += r.message.is_object() && r.message.value("method", "") == "tools/call";
  EXPECT_EQ(calls, 1);
  auto gets = server.get_requests();
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].headers.at("last-event-id"), "ev-1");
  EXPECT_EQ(gets[0].headers.at("accept"), "text/event-stream");
  EXPECT_EQ(gets[0].headers.at("mcp-session-id"), server.session_id());
  EXPECT_EQ(gets[0].headers.at("mcp-protocol-version"), "2025-11-25");
}

// The server's own GET stream is open while the call runs: its request is answered by POST, and
// the stream is closed before the session is released.
TEST(McpHttp, ARequestOnTheGetStreamIsAnswered) {
  FakeMcpHttpServer::Options o;
  o.listen_request = true;
  FakeMcpHttpServer server(with_tools(o));
  auto result = mcp::call_tool(http_entry(server), "lookup", json::object());
  ASSERT_TRUE(result.ok) << result.error;
  auto answers = server.client_answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], "srv-elicit");
  EXPECT_EQ(answers[0]["error"]["code"], -32601);
  auto gets = server.get_requests();
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].headers.at("accept"), "text/event-stream");
  EXPECT_EQ(server.requests().back().method, "DELETE");
}

TEST(McpHttp, UnreachableAndUnsupportedServers) {
  int closed_port = 0;
  {
    FakeMcpHttpServer gone({});
    closed_port = gone.port();
  }
  mcp::ServerEntry e;
  e.transport = "http";
  e.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/mcp";
  auto result = mcp::discover_tools(e);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("cannot reach the server"), std::string::npos) << result.error;
  EXPECT_FALSE(result.needs_auth);

  e.url = "file:///etc/passwd";
  EXPECT_FALSE(mcp::discover_tools(e).ok);

  FakeMcpHttpServer::Options odd;
  odd.protocol_version = "2030-01-01";
  FakeMcpHttpServer future(odd);
  auto newer = mcp::discover_tools(http_entry(future));
  EXPECT_EQ(newer.error, "server speaks protocol version '2030-01-01', which this client does not support");
}

}  // namespace
}  // namespace brelvo::testing
