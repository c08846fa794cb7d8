// Helpers of the sign-in tests: a protected tool server whose tokens come from the fake
// authorization server, and a "browser" that follows the authorization URL to its redirect.
#pragma once

#include "fakes/fake_mcp_http.h"
#include "fakes/fake_oauth_server.h"
#include "mcp_client/mcp_client.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace brelvo::testing {

// How long a test waits for a sign-in step that should come at once.
inline constexpr auto kPatience = std::chrono::seconds(60);

inline const json kRemoteTools = json::parse(R"([{"name": "search_issues", "description": "Find issues",
  "inputSchema": {"type": "object"}, "annotations": {"readOnlyHint": true}}])");

struct ProtectedServer {
  FakeOAuthServer auth;
  std::unique_ptr<FakeMcpHttpServer> mcp;

  // `header`: the WWW-Authenticate of its 401s; empty names the fake's resource metadata URL.
  // `tweak` adjusts the tool server's options before it starts.
  explicit ProtectedServer(std::string header = "",
                           const std::function<void(FakeMcpHttpServer::Options&, FakeOAuthServer&)>& tweak = {}) {
    FakeMcpHttpServer::Options o;
    o.tools = kRemoteTools;
    o.results =
        json{{"echo", {{"content", {{{"type", "text"}, {"text", "issue PROJ-401 not found"}}}}, {"isError", true}}}};
    FakeOAuthServer* as = &auth;
    o.accept_bearer = [as](const std::string& token) { return as->valid_access_token(token); };
    o.www_authenticate =
        header.empty() ? "Bearer resource_metadata=\"" + auth.prm_url() + "\", scope=\"tools\"" : header;
    if (tweak) tweak(o, auth);
    mcp = std::make_unique<FakeMcpHttpServer>(o);
    auth.set_resource(mcp->url());
  }

  mcp::ServerEntry entry(const std::string& id = "remote") const {
    mcp::ServerEntry e;
    e.id = id;
    e.name = "Remote";
    e.transport = "http";
    e.url = mcp->url();
    return e;
  }
};

// The port and path-with-query of a loopback URL "http://127.0.0.1:PORT/...".
inline std::pair<int, std::string> split_loopback_url(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  EXPECT_TRUE(url.starts_with(prefix)) << url;
  size_t slash = url.find('/', prefix.size());
  return {std::stoi(url.substr(prefix.size(), slash - prefix.size())), url.substr(slash)};
}

// Opens `authorize_url` as a browser would, without following the redirect: the Location it
// points to ("" when there is none).
inline std::string browse(const std::string& authorize_url) {
  auto [port, path] = split_loopback_url(authorize_url);
  HttpResult r = http_request(port, "GET", path);
  EXPECT_EQ(r.status, 302) << r.body;
  auto it = r.headers.find("Location");
  return it == r.headers.end() ? "" : it->second;
}

}  // namespace brelvo::testing
