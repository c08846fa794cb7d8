/*
 * Drives the MCP configuration routes of a running backend against a fake tool server, and checks
 * the answers together with what lands in the config file, the tools cache and the token file. The
 * fixture's tests share one backend, tool server and environment directory; before each test only
 * the server list is emptied, so other state can carry over. A typical test saves servers with a
 * PUT, calls a route and reads the configuration back. Two tests stand apart: one starts its own
 * backend on a prepared configuration, the other calls the application in process, without a port.
 */
#include "fakes/fake_mcp_http.h"
#include "server/app.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace brelvo::testing {
namespace {

const json kTools = json::parse(R"([{"name": "create_issue"}, {"name": "Search"}])");

// Without a session bus the backend keeps its secrets in mcp-tokens.json, which a test below reads
// directly.
std::map<std::string, std::string> file_mode_env(const TempDir& dir) {
  fs::create_directories(dir / "runtime");
  return {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", (dir / "runtime").string()}};
}

class McpRoutes : public ::testing::Test {
 protected:
  // The directory comes first because the backend's environment points into it. Teardown runs in
  // reverse and stops the process before removing what it uses.
  static void SetUpTestSuite() {
    env_dir_ = new TempDir();
    tools_server_ = new FakeMcpHttpServer({.tools = kTools});
    backend_ = new BackendProcess(BackendProcess::Options{.env = file_mode_env(*env_dir_)});
  }
  static void TearDownTestSuite() {
    backend_->stop();
    delete backend_;
    delete tools_server_;
    delete env_dir_;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a list left by
  // another.
  void SetUp() override { ASSERT_EQ(put_servers(json::array()).status, 200); }

  // Returns the raw result instead of checking it, since several tests expect a refusal.
  static HttpResult put_servers(const json& servers) {
    return backend_->request("PUT", "/config/mcp", dumps_compact(json{{"servers", servers}}));
  }
  // An empty id is sent as "", not left out; the discovery test relies on that.
  static json http_server(const std::string& id, bool enabled = true) {
    return json{{"id", id},
                {"name", "Tools " + id},
                {"transport", "http"},
                {"url", tools_server_->url()},
                {"enabled", enabled}};
  }
  static json config() { return backend_->get("/config/mcp").json_body(); }
  // A missing cache file gives a null value, on which contains() is false and size() is 0, so a
  // check fails cleanly instead of throwing.
  static json cache_file() {
    auto text = read_file(backend_->config_path().parent_path() / "mcp-tools-cache.json");
    return text ? parse_json(*text) : json();
  }

  static TempDir* env_dir_;
  static FakeMcpHttpServer* tools_server_;
  static BackendProcess* backend_;
};

// Static members need a definition outside the class; they stay null until SetUpTestSuite runs.
TempDir* McpRoutes::env_dir_ = nullptr;
FakeMcpHttpServer* McpRoutes::tools_server_ = nullptr;
BackendProcess* McpRoutes::backend_ = nullptr;

TEST_F(McpRoutes, SavingDerivesIdsAndKeepsTheShape) {
  // An empty name gives "server" as a name of blanks does (two of them would share the id).
  ASSERT_EQ(put_servers(json::array({{{"name", ""}}})).status, 200);
  EXPECT_EQ(config()["servers"][0]["id"], "server");
  ASSERT_EQ(put_servers(json::array({{{"name", "Team Tracker"}},
                                     {{"name", "  \t "}},
                                     {{"name", "Given"},
                                      {"id", "given-id"},
                                      {"command", "srv"},
                                      {"args", {"-v"}},
                                      {"env", {{"A", "1"}}},
                                      {"enabled", false}}}))
                .status,
            200);
  // "Team Tracker" becomes "team-tracker", a name of blanks falls back to "server", and a given id
  // is kept as it is.
  json c = config();
  ASSERT_EQ(c["servers"].size(), 3u);
  EXPECT_EQ(c["servers"][0]["id"], "team-tracker");
  EXPECT_EQ(c["servers"][0]["transport"], "stdio");
  EXPECT_EQ(c["servers"][0]["enabled"], true);
  EXPECT_EQ(c["servers"][1]["id"], "server");
  // Compared whole, so the defaults show as well: a transport that was not sent becomes "stdio",
  // the url is null and the headers are an empty object.
  EXPECT_EQ(c["servers"][2], json({{"id", "given-id"},
                                   {"name", "Given"},
                                   {"transport", "stdio"},
                                   {"command", "srv"},
                                   {"args", {"-v"}},
                                   {"env", {{"A", "1"}}},
                                   {"url", nullptr},
                                   {"headers", json::object()},
                                   {"enabled", false}}));
  // Each saved server has a key here, signed in or not, the disabled one included.
  EXPECT_EQ(c["authenticated"], json({{"team-tracker", false}, {"server", false}, {"given-id", false}}));
  EXPECT_EQ(c["token_backend"], "file");
  // The derived ids and the defaults are written to the file, not just added to the answer.
  EXPECT_EQ(parse_json(read_text(backend_->config_path()))["mcp_servers"], c["servers"]);
}

TEST_F(McpRoutes, ValidationFailuresAnswer422) {
  // `loc` is the path to the rejected field, with list positions as numbers. A number as the value
  // of K is reported at "env", not at the key inside it.
  struct Case {
    const char* method;
    const char* path;
    json body;
    json loc;
  } cases[] = {
      {"PUT", "/config/mcp", json{{"servers", {{{"id", "a"}}}}}, {"body", "servers", 0, "name"}},
      {"PUT", "/config/mcp", json::object(), {"body", "servers"}},
      {"PUT", "/config/mcp", json{{"servers", {{{"name", "a"}, {"env", {{"K", 1}}}}}}}, {"body", "servers", 0, "env"}},
      {"POST", "/config/mcp/discover", json{{"id", "a"}}, {"body", "name"}},
      {"POST", "/config/mcp/auth/start", json{{"id", "a"}}, {"body", "name"}},
      {"POST", "/config/mcp/auth/logout", json{{"id", "a"}}, {"body", "name"}},
  };
  for (const auto& c : cases) {
    auto r = backend_->request(c.method, c.path, dumps_compact(c.body));
    EXPECT_EQ(r.status, 422) << c.path << " " << r.body;
    json detail = r.json_body()["detail"];
    // Validation failures carry a list of details, while the 400 refusals in the tests below carry
    // a plain string.
    ASSERT_TRUE(detail.is_array()) << r.body;
    EXPECT_EQ(detail[0]["loc"], c.loc) << c.path << " " << r.body;
  }
  // SetUp left the list empty, so none of the rejected bodies was saved.
  EXPECT_EQ(config()["servers"], json::array());
}

TEST_F(McpRoutes, ReservedIdsAreRefusedAndTouchNothing) {
  // This key is stored in the token file as "llm-key:openai", the same file that holds sign-in
  // tokens by server id. A server with that id would share its entry, and a logout could remove
  // the key.
  ASSERT_EQ(backend_->request("PUT", "/config/llm/key", R"({"provider": "openai", "api_key": "sk-kept"})").status, 200);
  ASSERT_EQ(put_servers(json::array({http_server("kept")})).status, 200);
  json before = config();
  // Taken after the save, so the comparison at the end covers only the refused requests.
  size_t contacted = tools_server_->requests().size();
  for (const std::string id : {"llm-key:openai", "graph-token:abc", "store-content-key"}) {
    json server{{"id", id}, {"name", "x"}, {"transport", "http"}, {"url", tools_server_->url()}};
    EXPECT_EQ(put_servers(json::array({server})).status, 400) << id;
    EXPECT_EQ(put_servers(json::array({{{"name", id}}})).status, 400) << id;  // derived from the name
    for (const char* path : {"/config/mcp/discover", "/config/mcp/auth/start", "/config/mcp/auth/logout"}) {
      auto r = backend_->post(path, server);
      EXPECT_EQ(r.status, 400) << path << " " << id;
      // The wording is checked too, so that a 400 for some other reason does not pass.
      EXPECT_NE(r.json_body()["detail"].get<std::string>().find("reserved"), std::string::npos);
    }
    EXPECT_EQ(backend_->get("/config/mcp/auth/status?id=" + id).status, 400) << id;
  }
  EXPECT_EQ(config(), before);
  json secrets = parse_json(read_text(backend_->config_path().parent_path() / "mcp-tokens.json"));
  // The stored key survived the refused logout and sign-in under its own name.
  EXPECT_EQ(secrets["llm-key:openai"], json({{"secret", "sk-kept"}}));
  // The refusal comes before any connection: none of the discoveries or starts reached the tool
  // server.
  EXPECT_EQ(tools_server_->requests().size(), contacted);
}

TEST_F(McpRoutes, ServersThatShareAnIdAreRefused) {
  ASSERT_EQ(put_servers(json::array({http_server("kept")})).status, 200);
  const json before = config();
  // Without an id the key is left out, so the backend has to derive one from the name.
  auto stdio = [](const std::string& name, const std::string& id = "") {
    json s{{"name", name}, {"transport", "stdio"}, {"command", "/bin/true"}};
    if (!id.empty()) s["id"] = id;
    return s;
  };
  // The check has to run on the final ids: "Jira" derives "jira", which collides with another
  // "Jira" and also with a given "jira". In the last case the two equal ids are not neighbours.
  const struct {
    json servers;
    std::string id;
  } cases[] = {
      {json::array({stdio("Jira"), stdio("Jira")}), "jira"},             // both derived from the name
      {json::array({stdio("Jira"), stdio("Tracker", "jira")}), "jira"},  // one derived, one given
      {json::array({http_server("a"), stdio("B"), http_server("a")}), "a"},
  };
  for (const auto& c : cases) {
    auto r = put_servers(c.servers);
    EXPECT_EQ(r.status, 400) << c.servers;
    EXPECT_EQ(r.json_body()["detail"], "two MCP servers share the id '" + c.id + "'; rename one of them");
  }
  EXPECT_EQ(config(), before) << "a refused list changes nothing";
  // Ids that differ only in letter case are different ids.
  EXPECT_EQ(put_servers(json::array({stdio("A", "jira"), stdio("B", "Jira")})).status, 200);
}

// Saving refuses shared ids, so the duplicates are put into the configuration before the process
// starts. Loading must not drop either server, as that would lose a user's entry.
TEST(McpServerIds, StoredDuplicatesLoadAndAskForARename) {
  json two{{"mcp_servers", json::array({{{"id", "jira"}, {"name", "Jira"}, {"command", "/bin/true"}},
                                        {{"id", "jira"}, {"name", "Jira"}, {"command", "/bin/false"}}})}};
  TempDir env;
  BackendProcess backend({.env = file_mode_env(env), .config_json = dumps_pretty(two)});
  EXPECT_EQ(backend.get("/config/mcp").json_body()["servers"].size(), 2u) << "the stored list still loads";
  std::vector<json> asked;
  for (const auto& l : backend.diagnostics_lines())
    if (l["event"] == "mcp_server_id_shared") asked.push_back(l);
  // One line for the shared id, not one per server.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["fields"],
            json({{"id", "jira"}, {"detail", "two MCP servers share the id 'jira'; rename one of them"}}));
}

TEST_F(McpRoutes, DiscoveryFillsTheCacheAndSavingPrunesIt) {
  ASSERT_EQ(put_servers(json::array({http_server("a"), http_server("b", false)})).status, 200);
  // The posted entry is enabled while the saved "b" is not. Discovery fills the cache for both by
  // id, and the saved flag then decides what /tools lists.
  for (const char* id : {"a", "b"}) {
    json result = backend_->post("/config/mcp/discover", http_server(id)).json_body();
    ASSERT_EQ(result["ok"], true) << result;
    EXPECT_EQ(result["tools"].size(), 2u);
  }
  EXPECT_EQ(config()["tools"]["a"].size(), 2u);
  EXPECT_EQ(cache_file()["b"].size(), 2u);
  EXPECT_EQ(backend_->get("/tools").json_body(), json({{"tools", {"create_issue", "Search"}}}));  // b is disabled

  // Discovery without an id answers but caches nothing.
  json anonymous = http_server("");
  // With an empty id there is no key to file the tools under.
  EXPECT_EQ(backend_->post("/config/mcp/discover", anonymous).json_body()["ok"], true);
  EXPECT_FALSE(config()["tools"].contains(""));

  // A failed discovery empties the entry.
  json broken = http_server("a");
  // Nothing is expected to listen on this port, so the connection itself fails. That is not a
  // demand for credentials, hence needs_auth stays false.
  broken["url"] = "http://127.0.0.1:1/mcp";
  json failed = backend_->post("/config/mcp/discover", broken).json_body();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["needs_auth"], false);
  // The entry stays as an empty list instead of vanishing, so tools from an earlier success are no
  // longer offered.
  EXPECT_EQ(config()["tools"]["a"], json::array());

  // Leaving "b" out of the saved list removes it from the answer and from the file. "a" keeps its
  // entry, though that is empty by now.
  ASSERT_EQ(put_servers(json::array({http_server("a")})).status, 200);
  EXPECT_FALSE(config()["tools"].contains("b"));
  EXPECT_FALSE(cache_file().contains("b"));
  EXPECT_TRUE(cache_file().contains("a"));
}

TEST_F(McpRoutes, SignInStatusLogoutAndCallbackWithoutASignIn) {
  // No test starts a sign-in for this id, which matters because the backend is shared. A request
  // with no id at all gets the same answer.
  EXPECT_EQ(backend_->get("/config/mcp/auth/status?id=never").json_body(),
            json({{"status", "none"}, {"authenticated", false}}));
  EXPECT_EQ(backend_->get("/config/mcp/auth/status").json_body(), json({{"status", "none"}, {"authenticated", false}}));
  EXPECT_EQ(backend_->post("/config/mcp/auth/logout", http_server("never")).json_body(), json({{"ok", true}}));
  // Logging out succeeds without a sign-in and leaves an empty tool list under the id, even for a
  // server that was not saved. A missing key would read as null and fail here.
  EXPECT_EQ(config()["tools"]["never"], json::array());

  // The name satisfies validation, so this gets past the 422 and is refused by the sign-in itself,
  // in the body's "error".
  json no_url{{"id", "x"}, {"name", "x"}, {"transport", "http"}};
  EXPECT_EQ(backend_->post("/config/mcp/auth/start", no_url).json_body(),
            json({{"ok", false}, {"error", "server needs an id and a url"}}));

  // The callback needs no token: the browser calls it.
  auto page = http_request(backend_->port(), "GET", "/mcp/oauth/callback");
  EXPECT_EQ(page.status, 400);
  EXPECT_NE(page.body.find("<title>Authorization link expired</title>"), std::string::npos);
  EXPECT_NE(page.body.find("Start the sign-in again from the app."), std::string::npos);
  EXPECT_NE(page.body.find("#16181d"), std::string::npos);
  // The same bare request to a configuration route is refused, so the exemption does not extend to
  // it.
  EXPECT_EQ(http_request(backend_->port(), "GET", "/config/mcp").status, 401);
}

// Without a listening port (an application built in process) no sign-in can be redirected back.
TEST(McpRoutesInProcess, StartNeedsThePublicPort) {
  // Declared first, so the directory outlives the application whose files are in it.
  TempDir dir;
  AppConfig config;
  config.source_path = dir / "config.json";
  config.queue_path = (dir / "data" / "queue.json").string();
  config.output_dir = (dir / "out").string();
  auto app =
      create_app(CreateOptions{.token = "t",
                               .config = config,
                               .secrets = std::make_shared<TokenStore>(dir / "mcp-tokens.json", nullptr, "tests")});
  // The request is built by hand and passed straight to handle(), with the token given to
  // create_app; no socket is opened, so there is no port to redirect to.
  Request req;
  req.method = "POST";
  req.path = "/config/mcp/auth/start";
  req.headers["authorization"] = "Bearer t";
  req.body = R"({"id": "r", "name": "R", "transport": "http", "url": "http://127.0.0.1:1/mcp"})";
  Response res = app->handle(req);
  // The refusal is an ordinary answer: the status is 200 and the body says what went wrong.
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(
      parse_json(res.body),
      json({{"ok", false},
            {"error", "backend port unknown — OAuth sign-in needs the app to be started normally (not under tests)"}}));
  // The refused start left nothing behind under the id. Asked directly, the sign-ins give only the
  // status; the "authenticated" flag appears in the route's answer.
  EXPECT_EQ(app->state.mcp->sign_ins().status("r"), json({{"status", "none"}}));
  app->run_shutdown();
}

}  // namespace
}  // namespace brelvo::testing
