// GET /mcp/registry against a registry stand-in on loopback: the request it sends, the answers
// it maps, and that a search neither saves nor starts anything.
#include "fakes/capture_server.h"
#include "support/closed_port.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brelvo::testing {
namespace {

// Content-Length is computed from the body, so "{}" is announced as 2 bytes and the client knows
// where the answer ends without waiting for the close.
std::string http_answer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Starts a backend whose PATH begins with stub runners, so a started npx, uvx or docker shows as
// the file `started` in env_dir. The stubs, that mark and the runtime folder all live in env_dir,
// which therefore has to outlive the returned process.
std::unique_ptr<BackendProcess> backend_for(int registry_port, const TempDir& env_dir) {
  fs::create_directories(env_dir / "runtime");
  // Runners that would leave a mark if anything started them.
  fs::create_directories(env_dir / "bin");
  for (const char* runner : {"npx", "uvx", "docker"}) {
    fs::path p = env_dir / "bin" / runner;
    write_text(p, "#!/bin/sh\ntouch \"" + (env_dir / "started").string() + "\"\n");
    // Without the execute bit a PATH lookup would pass over the stub and could reach a real runner
    // further along.
    fs::permissions(p, fs::perms::owner_all);
  }
  // getenv gives null for an unset variable, and a std::string must not be built from null, hence
  // the fallback below.
  const char* path = std::getenv("PATH");
  return std::make_unique<BackendProcess>(BackendProcess::Options{
      .env = {{"DBUS_SESSION_BUS_ADDRESS", ""},
              {"XDG_RUNTIME_DIR", (env_dir / "runtime").string()},
              {"PATH", (env_dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
              {"BRELVO_MCP_REGISTRY_URL", "http://127.0.0.1:" + std::to_string(registry_port) + "/"}}});
}

// One active and one deleted entry: the count of 2 in the metadata must still come out as a single
// server.
const char* kPage = R"({"servers": [
  {"server": {"name": "io.x/files", "version": "1.0.0",
              "packages": [{"registryType": "npm", "identifier": "@x/files", "version": "1.0.0"}]},
   "_meta": {"io.modelcontextprotocol.registry/official": {"status": "active"}}},
  {"server": {"name": "io.x/old"}, "_meta": {"io.modelcontextprotocol.registry/official": {"status": "deleted"}}}
], "metadata": {"count": 2}})";

TEST(RegistryRoute, SearchesAndMapsWithoutStartingAnything) {
  CaptureServer registry({.response = http_answer("200 OK", kPage)});
  TempDir env_dir;
  auto b = backend_for(registry.port(), env_dir);
  // Taken ahead of the search, so that the comparison near the end shows the configuration
  // unchanged.
  json before = b->get("/config/mcp").json_body();

  // The query decodes to " file tools " with outer spaces. The registry must see it trimmed as
  // file+tools, with the limit of 500 lowered to 50, while the audit log keeps the untrimmed text.
  auto r = b->get("/mcp/registry?search=%20file%20tools%20&limit=500");
  ASSERT_EQ(r.status, 200) << r.body;
  json result = r.json_body();
  EXPECT_EQ(result["ok"], true);
  ASSERT_EQ(result["servers"].size(), 1u);
  EXPECT_EQ(result["servers"][0]["config"]["command"], "npx");
  EXPECT_EQ(result["servers"][0]["config"]["args"], json({"-y", "@x/files@1.0.0"}));

  ASSERT_EQ(registry.requests().size(), 1u);
  std::string request = registry.requests()[0];
  EXPECT_TRUE(request.starts_with("GET /v0.1/servers?limit=50&version=latest&search=file+tools HTTP/1.1\r\n"))
      << request;
  EXPECT_NE(request.find("Accept: application/json\r\n"), std::string::npos) << request;

  // A limit that is no number is refused before the registry is contacted, so the request count
  // stays at 1.
  EXPECT_EQ(b->get("/mcp/registry?limit=many").status, 422);
  EXPECT_EQ(registry.requests().size(), 1u);

  EXPECT_EQ(b->get("/config/mcp").json_body(), before);
  EXPECT_FALSE(fs::exists(env_dir / "started"));
  // The flag is assigned, not or-ed, so the last search event decides; a differing event from the
  // refused request would turn it false again.
  bool audited = false;
  std::ifstream audit(b->data_dir() / "audit.log");
  for (std::string line; std::getline(audit, line);) {
    json l = parse_json(line);
    if (l["event"] == "mcp_registry_search")
      audited = l["query"] == " file tools " && l["ok"] == true && l["results"] == 1;
  }
  EXPECT_TRUE(audited);
}

// A failing registry is not an HTTP failure of this route: the answer is 200 with ok false, an
// empty server array and an error text, of which the start is compared.
TEST(RegistryRoute, Failures) {
  struct Case {
    const char* what;
    std::optional<std::string> answer;  // nullopt: nothing listens
    std::string error_start;
  } cases[] = {
      {"HTTP 500", http_answer("500 Internal Server Error", "{}"), "registry returned HTTP 500"},
      {"a closed port", std::nullopt, "could not reach registry: "},
      {"a body that is not JSON", http_answer("200 OK", "<html>maintenance</html>"), "registry request failed: "},
  };
  for (const auto& c : cases) {
    // Declared ahead of the backend and so destroyed after it; it stays null in the closed-port
    // case.
    std::unique_ptr<CaptureServer> registry;
    int port = closed_loopback_port();
    if (c.answer) {
      registry = std::make_unique<CaptureServer>(CaptureServer::Script{.response = *c.answer});
      port = registry->port();
    }
    TempDir env_dir;
    auto b = backend_for(port, env_dir);
    auto r = b->get("/mcp/registry");
    ASSERT_EQ(r.status, 200) << c.what;
    json result = r.json_body();
    EXPECT_EQ(result["ok"], false) << c.what;
    EXPECT_EQ(result["servers"], json::array()) << c.what;
    EXPECT_TRUE(result["error"].get<std::string>().starts_with(c.error_start)) << c.what << ": " << result;
    bool logged = false;
    for (const auto& line : b->diagnostics_lines())
      logged = logged || (line["event"] == "mcp_registry_failed" && line["level"] == "warn");
    EXPECT_TRUE(logged) << c.what;
    // With no parameters given, the limit defaults to 20 and the search parameter is left out
    // altogether.
    if (registry) {
      EXPECT_TRUE(registry->requests()[0].starts_with("GET /v0.1/servers?limit=20&version=latest HTTP/1.1\r\n"));
    }
  }
}

}  // namespace
}  // namespace brelvo::testing
