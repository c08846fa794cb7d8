// A tool server on streamable HTTP that wants a sign-in, and the authorization server that grants
// it, as one program for tests that drive the backend from outside (the browser tests):
//   brelvo-fake-mcp-signin [--tools JSON]
// The tool server (at http://127.0.0.1:<port>/mcp) answers 401 naming the authorization server's
// resource metadata until a request carries an access token that server issued; then it lists
// `--tools` (a JSON array; one "search_issues" tool by default). The first line on standard
// output is "port=<tool server port> auth_port=<authorization server port>"; the program ends
// when its standard input closes, so a test that dies leaves none behind.
#include "fakes/fake_mcp_http.h"
#include "fakes/fake_oauth_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  using brelvo::json;
  using namespace brelvo::testing;
  json tools = json::parse(R"([{"name": "search_issues", "description": "Find issues",
    "inputSchema": {"type": "object"}, "annotations": {"readOnlyHint": true}}])");
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tools") == 0 && i + 1 < argc) {
      tools = json::parse(argv[++i], nullptr, /*allow_exceptions=*/false);
      if (!tools.is_array()) {
        std::fprintf(stderr, "brelvo-fake-mcp-signin: --tools takes a JSON array\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: brelvo-fake-mcp-signin [--tools JSON]\n");
      return 2;
    }
  }

  FakeOAuthServer auth;
  FakeMcpHttpServer::Options options;
  options.tools = tools;
  FakeOAuthServer* issuer = &auth;
  options.accept_bearer = [issuer](const std::string& token) { return issuer->valid_access_token(token); };
  options.www_authenticate = "Bearer resource_metadata=\"" + auth.prm_url() + "\", scope=\"tools\"";
  auto server = std::make_unique<FakeMcpHttpServer>(options);
  auth.set_resource(server->url());

  std::printf("port=%d auth_port=%d\n", server->port(), auth.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // Ends at once: the servers' own stop can wait on a listener that has not started yet.
  std::_Exit(0);
}
