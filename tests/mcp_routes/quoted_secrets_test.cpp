// A tool server that quotes back the credential it was sent (a configured Authorization header,
// or a sign-in's access token): whole, upper-cased, a slice from its middle, cut short. No run of
// either secret reaches an answer, a line of the diagnostics log or a member of the bundle.
#include "diagnostics/zip_reader.h"
#include "fakes/fake_mcp_http.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace brelvo::testing {
namespace {

TEST(QuotedToolCredentials, ReachNoAnswerLogOrBundleMember) {
  const std::string header_token = "hdr-Tk9fQ2mX7pL4vB8nR1sW6yZ3cD5e";
  const std::string access_token = "at-Oa5Jk2Lm9Pq4Rs7Tu1Vw3Xy8ZbN6h";
  FakeMcpHttpServer quoting({.quote_credential = true});
  TempDir env_dir;
  fs::create_directories(env_dir / "runtime");
  fs::create_directories(env_dir / "home");  // no Downloads folder: the bundle lands beside config.json
  BackendProcess backend({.env = {{"DBUS_SESSION_BUS_ADDRESS", ""},
                                  {"XDG_RUNTIME_DIR", (env_dir / "runtime").string()},
                                  {"HOME", (env_dir / "home").string()}}});
  // A sign-in's tokens as the secret store keeps them without a keyring.
  const fs::path tokens = backend.config_path().parent_path() / "mcp-tokens.json";
  write_text(
      tokens,
      dumps_pretty(json{
          {"signed-in",
           {{"tokens", {{"access_token", access_token}, {"token_type", "Bearer"}, {"resource", quoting.url()}}}}}}));
  fs::permissions(tokens, fs::perms::owner_read | fs::perms::owner_write);
  const json servers =
      json::array({json{{"id", "with-header"},
                        {"name", "With header"},
                        {"transport", "http"},
                        {"url", quoting.url()},
                        {"headers", {{"Authorization", "Bearer " + header_token}}}},
                   json{{"id", "signed-in"}, {"name", "Signed in"}, {"transport", "http"}, {"url", quoting.url()}}});
  ASSERT_EQ(backend.request("PUT", "/config/mcp", dumps_compact(json{{"servers", servers}})).status, 200);

  std::vector<std::string> answers;
  for (const json& server : servers) {
    const HttpResult r = backend.post("/config/mcp/discover", server);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body()["ok"], false) << r.body;
    EXPECT_NE(r.body.find("[redacted]"), std::string::npos) << r.body;
    answers.push_back(r.body);
    answers.push_back(backend.get("/config/mcp/auth/status?id=" + server["id"].get<std::string>()).body);
  }
  // The server was sent both and quoted them.
  std::set<std::string> sent;
  for (const auto& request : quoting.requests())
    if (request.headers.count("authorization")) sent.insert(request.headers.at("authorization"));
  EXPECT_TRUE(sent.count("Bearer " + header_token)) << "the header went out";
  EXPECT_TRUE(sent.count("Bearer " + access_token)) << "the access token went out";

  const HttpResult exported = backend.request("POST", "/diagnostics/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  const auto members = read_zip(exported.json_body()["path"].get<std::string>());
  ASSERT_FALSE(members.empty());
  answers.push_back(backend.get("/diagnostics/logs?limit=1000").body);
  for (const std::string& secret : {header_token, access_token}) {
    SCOPED_TRACE(secret);
    for (const auto& answer : answers) EXPECT_EQ(quoted_run(answer, secret), "") << answer;
    for (const auto& m : members) EXPECT_EQ(quoted_run(m.content, secret), "") << m.name;
    for (const auto& e : fs::recursive_directory_iterator(backend.log_dir())) {
      if (e.is_regular_file()) {
        EXPECT_EQ(quoted_run(read_text(e.path()), secret), "") << e.path();
      }
    }
  }
  EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace brelvo::testing
