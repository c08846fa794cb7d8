// Tool servers and authorization servers that hold the client to the protocol, driven through the
// real backend's routes: client authentication at the token endpoint, the issuer of the
// authorization answer, issuer discovery, too narrow a grant, streams closed early, and requests
// on the server's own stream.
#include "mcp_auth/oauth.h"
#include "mcp_auth/signin_fixture.h"

#include <gtest/gtest.h>

namespace brelvo::testing {
namespace {

// Gives the backend a runtime directory of its own and blanks the session bus address, so that it
// does not pick up those of the desktop session the tests run in. The directory is created here
// because the variable should name an existing one.
std::map<std::string, std::string> protocol_env(const TempDir& dir) {
  fs::create_directories(dir / "runtime");
  return {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", (dir / "runtime").string()}};
}

// The outer json::array keeps the result a list even with a single block: "made" gives
// [{"type":"text","text":"made"}], the shape of a tool result's content.
json text_block(const std::string& text) {
  return json::array({{{"type", "text"}, {"text", text}}});
}

// Each test gets a backend process of its own and talks to it over HTTP. Within a test the process
// is shared by the rounds of a case table, while the servers behind it are new in each round.
class ProtocolProcess : public ::testing::Test {
 protected:
  TempDir env_dir;
  // Declared after env_dir so that the directory exists before the process starts and outlives the
  // process object.
  std::unique_ptr<BackendProcess> b =
      std::make_unique<BackendProcess>(BackendProcess::Options{.env = protocol_env(env_dir)});

  void configure(const mcp::ServerEntry& server) {
    // A failed ASSERT returns from this helper alone; the calling test carries on.
    ASSERT_EQ(b->request("PUT", "/config/mcp", dumps_compact(json{{"servers", {server.to_json()}}})).status, 200);
  }

  // Polls the route because a sign-in finishes in the backend's own time. After a timeout the last
  // status, still "pending", is returned and the caller's checks fail on it.
  json wait_settled(const std::string& id = "remote") {
    json status;
    EXPECT_TRUE(wait_until(
        [&] {
          status = b->get("/config/mcp/auth/status?id=" + id).json_body();
          return status["status"] != "pending";
        },
        kPatience));
    return status;
  }

  struct SignIn {
    json start;
    // Stays 0 when the start was refused, since no callback page is fetched then.
    int page_status = 0;
    std::string page;
    json status;
  };

  // Start, the browser's trip (the authorization answer's `iss` as the server sends it), the
  // callback page, and the settled status.
  SignIn sign_in(const mcp::ServerEntry& server) {
    SignIn out;
    out.start = b->post("/config/mcp/auth/start", server.to_json()).json_body();
    // A refused start has no URL to visit, so the status is read once without waiting. An accepted
    // start has to carry a URL: a null one, as for a server that needs no sign-in, would throw
    // when converted to a string.
    if (out.start["ok"] != true) {
      out.status = b->get("/config/mcp/auth/status?id=" + server.id).json_body();
      return out;
    }
    std::string location = browse(out.start["authorize_url"]);
    // browse returns the redirect target unvisited. Requesting it here plays the browser's last
    // step and lets the backend's own callback route judge the answer.
    auto [port, path] = split_loopback_url(location);
    HttpResult page = http_request(port, "GET", path);
    out.page_status = page.status;
    out.page = page.body;
    out.status = wait_settled(server.id);
    return out;
  }

  // Returns the task as it was when imported, before the approval and the arguments were set;
  // execute needs just its id.
  json import_task(const std::string& text, const std::string& tool, const json& arguments) {
    json added = b->post("/tasks/import",
                         json::array({{{"task", text}, {"context", "from the standup"}, {"suggested_tool", tool}}}))
                     .json_body()["added"];
    EXPECT_EQ(added.size(), 1u);
    std::string id = added[0]["id"];
    EXPECT_EQ(b->post("/tasks/" + id + "/status", json{{"status", "approved"}}).status, 200);
    EXPECT_EQ(b->request("PATCH", "/tasks/" + id, dumps_compact(json{{"tool_arguments", arguments}})).status, 200);
    return added[0];
  }

  // Discovers `server` as "remote", then executes a task of its "remoteCreate" tool, which must
  // end executed.
  void execute_on(const FakeMcpHttpServer& server) {
    mcp::ServerEntry e{.id = "remote", .name = "Remote", .transport = "http", .url = server.url()};
    configure(e);
    ASSERT_EQ(b->post("/config/mcp/discover", e.to_json()).json_body()["ok"], true);
    json r = execute(import_task("Create it", "remoteCreate", json{{"title", "x"}}));
    EXPECT_EQ(r["task"]["status"], "executed") << r;
  }

  json execute(const json& task) {
    // Switched off before executing because the tests depend on the call really reaching the tool
    // server. The setting stays off for later calls in the same test.
    EXPECT_EQ(b->request("PUT", "/config/execution", R"({"dry_run": false})").status, 200);
    return b->post("/tasks/" + task["id"].get<std::string>() + "/execute", json::object()).json_body();
  }
};

// Basic puts the client's credentials in the Authorization header, post in the form body, and the
// registration's choice comes first. Where it names no method, the first usable one in the
// metadata decides, so private_key_jwt is passed over and client_secret_post is taken. With no
// list either, basic is the fallback.
TEST_F(ProtocolProcess, TokenEndpointsThatDemandClientAuthentication) {
  // The percent sign and the plus change their meaning when a server decodes form encoding, so a
  // client that skips the encoding step would present a different secret and be refused.
  const std::string secret = "s3:cr%et+x";
  struct Case {
    const char* what;
    // The first is what the registration tells the client, the second what the token endpoint
    // accepts. They contradict each other in the last case, where a client that follows its
    // registration has to be turned away.
    std::string announced, enforced;
    json methods;  // token_endpoint_auth_methods_supported, null leaves it out
    bool passes;
  } cases[] = {
      {"basic, as registered", "client_secret_basic", "client_secret_basic", nullptr, true},
      {"post, as registered", "client_secret_post", "client_secret_post", nullptr, true},
      {"no method registered: the first the metadata lists", "", "client_secret_post",
       json::array({"private_key_jwt", "client_secret_post", "client_secret_basic"}), true},
      {"no method registered nor listed: basic", "", "client_secret_basic", nullptr, true},
      {"credentials in the wrong place", "client_secret_post", "client_secret_basic", nullptr, false},
  };
  for (const auto& c : cases) {
    ProtectedServer p;
    p.auth.set_client_secret(secret, c.announced, c.enforced);
    if (!c.methods.is_null()) p.auth.set_metadata_override({{"token_endpoint_auth_methods_supported", c.methods}});
    configure(p.entry());
    SignIn s = sign_in(p.entry());
    ASSERT_EQ(s.start["ok"], true) << c.what << s.start;
    // The start still succeeds, because the client first authenticates when it exchanges the code.
    // The failure therefore shows on the callback page and in the status.
    if (!c.passes) {
      EXPECT_EQ(s.page_status, 400) << c.what;
      EXPECT_EQ(s.status["status"], "error") << c.what;
      EXPECT_NE(s.status["error"].get<std::string>().find("invalid_client"), std::string::npos) << c.what << s.status;
      EXPECT_EQ(s.status["authenticated"], false) << c.what;
      continue;
    }
    EXPECT_EQ(s.page_status, 200) << c.what << s.page;
    EXPECT_EQ(s.status["status"], "ok") << c.what << s.status;
    // The secret travels only where the method puts it.
    for (const auto& r : p.auth.requests_to("/token"))
      EXPECT_EQ(r.params.count("client_secret"), c.enforced == "client_secret_post" ? 1u : 0u) << c.what;

    // A refresh needs the same client authentication as the code exchange, so the access token is
    // expired to force one through.
    p.auth.expire_access_tokens();
    json refreshed = b->post("/config/mcp/discover", p.entry().to_json()).json_body();
    EXPECT_EQ(refreshed["ok"], true) << c.what << refreshed;
    EXPECT_EQ(p.auth.requests_to("/token").back().params.at("grant_type"), "refresh_token") << c.what;
  }
}

// An iss in the answer has to equal the expected issuer whether or not the metadata promises one.
// A missing iss is accepted just where none was promised; otherwise the promise would be worth
// nothing.
TEST_F(ProtocolProcess, TheAuthorizationAnswerMustComeFromTheIssuer) {
  struct Case {
    const char* what;
    bool advertised;
    std::function<std::optional<std::string>(const FakeOAuthServer&)> iss;
    bool passes;
  } cases[] = {
      {"the right issuer", true, [](const FakeOAuthServer& a) { return std::optional(a.issuer()); }, true},
      {"another issuer", true,
       [](const FakeOAuthServer&) { return std::optional<std::string>("https://evil.example"); }, false},
      {"another issuer, not advertised", false,
       [](const FakeOAuthServer&) { return std::optional<std::string>("https://evil.example"); }, false},
      {"no issuer where it is advertised", true, [](const FakeOAuthServer&) { return std::nullopt; }, false},
      {"no issuer where it is not advertised", false, [](const FakeOAuthServer&) { return std::nullopt; }, true},
  };
  for (const auto& c : cases) {
    ProtectedServer p;
    if (c.advertised) p.auth.set_metadata_override({{"authorization_response_iss_parameter_supported", true}});
    // With nullopt the redirect carries no iss. It is set before the sign-in because the server
    // adds it to the answer that browse receives.
    p.auth.set_redirect_iss(c.iss(p.auth));
    SignIn s = sign_in(p.entry());
    ASSERT_EQ(s.start["ok"], true) << c.what << s.start;
    if (c.passes) {
      EXPECT_EQ(s.page_status, 200) << c.what << s.page;
      EXPECT_EQ(s.status["status"], "ok") << c.what << s.status;
      EXPECT_EQ(s.status["authenticated"], true) << c.what;
    } else {
      EXPECT_EQ(s.page_status, 400) << c.what;
      EXPECT_NE(s.page.find("<title>Authorization failed</title>"), std::string::npos) << c.what << s.page;
      EXPECT_EQ(s.status["status"], "error") << c.what << s.status;
      EXPECT_EQ(s.status["authenticated"], false) << c.what;
      // A code from a doubtful answer must not be exchanged, so the issuer check has to come
      // before the token request.
      EXPECT_TRUE(p.auth.requests_to("/token").empty()) << c.what;
    }
  }
}

// Where resource metadata names the authorization server, that server's document must carry the
// same issuer. Without resource metadata the client falls back to a document on the tool server's
// origin, and then the issuer must lie on that origin, with or without a path.
TEST_F(ProtocolProcess, IssuerDiscovery) {
  // Root metadata on the tool server's own origin (a server without resource metadata), naming
  // the fake authorization server's endpoints.
  auto legacy_doc = [](const std::string& issuer, const FakeOAuthServer& a) {
    // The issuer is given apart from the endpoints, which point at the fake authorization server
    // in each case. A case can thus change the claimed issuer and still have a working sign-in
    // behind it.
    return json{{"issuer", issuer},
                {"authorization_endpoint", a.issuer() + "/authorize"},
                {"token_endpoint", a.issuer() + "/token"},
                {"registration_endpoint", a.issuer() + "/register"},
                {"code_challenge_methods_supported", {"S256"}}};
  };
  auto origin = [](const FakeMcpHttpServer& m) { return "http://127.0.0.1:" + std::to_string(m.port()); };
  // Leaves out resource_metadata, which pushes the client to the fallback.
  const std::string no_resource_metadata = "Bearer scope=\"tools\"";
  struct Case {
    const char* what;
    std::string header;
    std::function<void(ProtectedServer&)> setup;
    bool passes;
  } cases[] = {
      {"a tenant path named by the resource metadata", "",
       [](ProtectedServer& p) { p.auth.set_issuer_path("/tenant-a"); }, true},
      {"resource metadata and another issuer", "",
       [](ProtectedServer& p) {
         p.auth.set_metadata_override({{"issuer", "http://127.0.0.1:1"}});
       },
       false},
      {"no resource metadata: the origin as issuer", no_resource_metadata,
       [&](ProtectedServer& p) {
         p.mcp->set_document("/.well-known/oauth-authorization-server", legacy_doc(origin(*p.mcp), p.auth));
       },
       true},
      {"no resource metadata: an issuer path on the same origin, with its own document", no_resource_metadata,
       [&](ProtectedServer& p) {
         p.mcp->set_document("/.well-known/oauth-authorization-server", legacy_doc(origin(*p.mcp) + "/oauth", p.auth));
         // An issuer with a path has its document at the well-known path followed by its own: the
         // origin plus "/oauth" is looked up at "/.well-known/oauth-authorization-server/oauth".
         p.mcp->set_document("/.well-known/oauth-authorization-server/oauth",
                             legacy_doc(origin(*p.mcp) + "/oauth", p.auth));
       },
       true},
      {"no resource metadata: an issuer path on the same origin, root document only", no_resource_metadata,
       [&](ProtectedServer& p) {
         // The document for the issuer's path is absent here, and the root document is enough
         // because its issuer shares the origin.
         p.mcp->set_document("/.well-known/oauth-authorization-server", legacy_doc(origin(*p.mcp) + "/oauth", p.auth));
       },
       true},
      {"no resource metadata: an issuer on another origin", no_resource_metadata,
       [&](ProtectedServer& p) {
         // The endpoints are the same as in the passing cases. What rules this one out is the
         // issuer's other port, which makes it another origin.
         p.mcp->set_document("/.well-known/oauth-authorization-server", legacy_doc(p.auth.issuer(), p.auth));
       },
       false},
  };
  for (const auto& c : cases) {
    ProtectedServer p(c.header);
    c.setup(p);
    SignIn s = sign_in(p.entry());
    if (c.passes) {
      ASSERT_EQ(s.start["ok"], true) << c.what << s.start;
      EXPECT_EQ(s.page_status, 200) << c.what << s.page;
      EXPECT_EQ(s.status["status"], "ok") << c.what << s.status;
    } else {
      // The issuer is compared during discovery, so start itself fails and no browser is sent out.
      EXPECT_EQ(s.start["ok"], false) << c.what << s.start;
      EXPECT_NE(s.start["error"].get<std::string>().find("names another issuer"), std::string::npos) << c.what;
      EXPECT_TRUE(p.auth.requests_to("/authorize").empty()) << c.what;
    }
  }
}

// A token can be valid and still too narrow for one tool. The call must then fail with a request
// to sign in, the tokens must stay for the other tools, and the next sign-in must ask for the old
// and the new scope together.
TEST_F(ProtocolProcess, TooNarrowAGrantAsksForASignInThatWidensIt) {
  ProtectedServer p("", [](FakeMcpHttpServer::Options& o, FakeOAuthServer& a) {
    o.tools.push_back({{"name", "writeIssue"}, {"inputSchema", {{"type", "object"}}}});
    o.results["writeIssue"] = {{"content", text_block("written")}};
    // Just this tool demands "write"; the server learns what a presented token grants through
    // token_scope, so a token for "tools" still serves the discovery.
    o.tool_scopes = {{"writeIssue", "write"}};
    o.token_scope = [&a](const std::string& token) { return a.scope_of(token); };
  });
  configure(p.entry());
  SignIn first = sign_in(p.entry());
  ASSERT_EQ(first.status["status"], "ok") << first.status;
  EXPECT_EQ(mcp_auth::first_query_value(first.start["authorize_url"], "scope"), "tools");

  json r = execute(import_task("Write the issue", "writeIssue", json{{"title", "x"}}));
  EXPECT_EQ(r["task"]["status"], "failed") << r;
  EXPECT_EQ(r["result"]["needs_auth"], true) << r;
  EXPECT_EQ(r["result"]["server_id"], "remote") << r;
  // The tokens still serve the other tools.
  EXPECT_EQ(b->get("/config/mcp").json_body()["authenticated"]["remote"], true);
  // Counted after the failed call, so that just the second sign-in's requests enter the comparison
  // below.
  size_t token_requests = p.auth.requests_to("/token").size();

  SignIn second = sign_in(p.entry());
  ASSERT_EQ(second.status["status"], "ok") << second.status;
  EXPECT_EQ(mcp_auth::first_query_value(second.start["authorize_url"], "scope"), "tools write");
  // The one extra request is the code exchange. A refresh cannot widen a grant, so trying one
  // first would cost a request and gain nothing.
  EXPECT_EQ(p.auth.requests_to("/token").size(), token_requests + 1) << "a refresh was tried for the 403";

  json again = execute(import_task("Write the issue again", "writeIssue", json{{"title", "x"}}));
  EXPECT_EQ(again["task"]["status"], "executed") << again;
}

// A call may already have taken effect when its stream breaks off, so posting it again could
// create the item twice. The client has to fetch the rest of the stream instead.
TEST_F(ProtocolProcess, AStreamClosedEarlyIsResumedAndTheCallPostedOnce) {
  FakeMcpHttpServer::Options o;
  o.resume_call = true;
  o.tools = json::array({{{"name", "remoteCreate"}, {"inputSchema", {{"type", "object"}}}}});
  o.results = {{"remoteCreate", {{"content", text_block("made")}}}};
  FakeMcpHttpServer server(o);
  execute_on(server);
  // value() throws for a message that is not an object, so the type test comes first. A message
  // without a method reads as empty text and adds nothing to the count.
  int calls = 0;
  for (const auto& req : server.requests())
    calls += req.message.is_object() && req.message.value("method", "") == "tools/call";
  EXPECT_EQ(calls, 1);
  // Resuming means a GET that carries the id of the last event received, here "ev-1". A GET
  // without that header does not count.
  bool resumed = false;
  for (const auto& g : server.get_requests())
    resumed = resumed || (g.headers.count("last-event-id") && g.headers.at("last-event-id") == "ev-1");
  EXPECT_TRUE(resumed);
}

// A server can send a request of its own on the stream it keeps open to the client. One the client
// does not support still needs an answer under the same id, here JSON-RPC's "method not found",
// -32601.
TEST_F(ProtocolProcess, ARequestOnTheServersOwnStreamIsAnswered) {
  FakeMcpHttpServer::Options o;
  o.listen_request = true;
  o.tools = json::array({{{"name", "remoteCreate"}, {"inputSchema", {{"type", "object"}}}}});
  o.results = {{"remoteCreate", {{"content", text_block("made")}}}};
  FakeMcpHttpServer server(o);
  execute_on(server);
  // The id is compared first, so the error code is read just from the answer to the server's
  // request; an answer without an id counts as null and does not match.
  bool refused = false;
  for (const auto& a : server.client_answers())
    refused = refused || (a.value("id", json()) == "srv-elicit" && a["error"]["code"] == -32601);
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace brelvo::testing
