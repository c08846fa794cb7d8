/*
 * Runs requests through the router without a socket: each test builds a Request by hand, passes it
 * to router.handle and checks both the answer and the JSON lines the diagnostics log left on disk.
 * Together the tests pin the order of the steps: a preflight is answered first, then the path and
 * method are matched, then the token is checked, and only then does a handler run and read the
 * body. The fixture gives each test its own folder, log and routes, so counts of log lines start
 * at zero. The tests after the fixture's check helper functions directly, with no request
 * involved.
 */
#include "server/app.h"
#include "server/http.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace brelvo {
namespace {

const std::string kToken = "t0ken-abcdefghijklmnopqrstuvwxyz0123456789AB";

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    diag = std::make_unique<DiagLog>(dir.path());
    // The false as last argument opens the route to callers without a token; the routes below
    // leave it out and so require one.
    router.get(
        "/health",
        [](const Request&) {
          return Response::json_body(json{{"ok", true}});
        },
        false);
    // Has to be registered before the pattern below, which matches the same path: the first match
    // wins, and the other way round "special" would be taken for an item_id.
    router.get("/items/special", [](const Request&) { return Response::json_body("literal"); });
    router.get("/items/{item_id}", [](const Request& r) { return Response::json_body(r.param("item_id")); });
    // Exercises the three kinds of field: name must be there, while count and flag fall back to 1
    // and false when they are missing.
    router.post("/items", [this](const Request& r) {
      ++calls;
      auto body = FieldsReader::body(r);
      std::string name = body.required_string("name");
      std::int64_t count = body.int_or("count", 1);
      bool flag = body.bool_or("flag", false);
      body.finish();
      return Response::json_body(json{{"name", name}, {"count", count}, {"flag", flag}});
    });
    // The return type must be spelled out here and below, since a lambda that only throws would be
    // deduced to return void.
    router.get("/boom", [](const Request&) -> Response { throw std::logic_error("kaput"); });
    // An HttpError carries its own status to the client, whereas the plain exception above ends as
    // a 500.
    router.get("/refuse", [](const Request&) -> Response { throw HttpError(409, "busy"); });
  }

  // Header names must be given in lower case, the form the head parser produces, because no parser
  // runs here to fold them.
  Response send(std::string method, std::string path, std::map<std::string, std::string> headers = {},
                std::string body = "") {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.headers = std::move(headers);
    req.body = std::move(body);
    // No RefusalLog is passed, so the rate limit takes no part in the tests that go through send;
    // the test of the limit calls the router itself.
    return router.handle(req, PipelineOptions{kToken, {"brelvo://localhost", "https://brelvo.localhost"}, diag.get()});
  }

  // Reads the folder afresh on each call, so the result covers everything logged since the test
  // began. Lines of one file come in the order they were written, which lets a test take the last
  // one as the newest.
  std::vector<json> lines() {
    std::vector<json> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      std::istringstream in(testing::read_text(e.path()));
      std::string line;
      while (std::getline(in, line)) out.push_back(parse_json(line));
    }
    return out;
  }

  // Declared before diag, and so destroyed after it: the log is gone before its folder is.
  testing::TempDir dir;
  std::unique_ptr<DiagLog> diag;
  Router router;
  int calls = 0;
};

TEST_F(Pipeline, RefusalsBeforeAHandlerAreRateLimitedOnTheirClock) {
  auto now = std::chrono::steady_clock::time_point{};
  // The clock is a callback that reads now by reference, so the test moves time by adding to the
  // variable and never sleeps.
  RefusalLog refusals(diag.get(), [&now] { return now; });
  PipelineOptions options{kToken, {}, diag.get(), &refusals};
  // Sends no token and an unknown path, so each request is refused with 404 before a handler is
  // reached, which is the kind of failure the limiter counts.
  auto refuse = [&](int n, const std::string& path) {
    Request req;
    req.method = "GET";
    req.path = path;
    for (int i = 0; i < n; ++i) EXPECT_EQ(router.handle(req, options).status, 404);
  };
  auto count = [&](const std::string& event) {
    auto all = lines();
    return std::count_if(all.begin(), all.end(), [&](const json& l) { return l["event"] == event; });
  };
  // Ten of the 25 are logged and 15 only counted. The note about them is not written yet, because
  // it waits for the first refusal of a later second.
  refuse(25, "/nowhere");
  EXPECT_EQ(count("request_failed"), 10);
  EXPECT_EQ(count("requests_refused_suppressed"), 0);
  // At 999 ms the first second is still running, so these five are held back too and the count
  // rises to 20.
  now += std::chrono::milliseconds(999);
  refuse(5, "/nowhere");
  EXPECT_EQ(count("request_failed"), 10);
  // The next second: the count of the suppressed ones, then ten more at most.
  now += std::chrono::milliseconds(1);
  // At exactly 1000 ms a new second begins: the note is written, then ten of these twelve. The
  // long path serves the check of the cut further down.
  refuse(12, "/" + std::string(5000, 'p'));
  EXPECT_EQ(count("request_failed"), 20);
  auto all = lines();
  auto note =
      std::find_if(all.begin(), all.end(), [](const json& l) { return l["event"] == "requests_refused_suppressed"; });
  ASSERT_NE(note, all.end());
  // 15 from the first burst and 5 from the second; the two held back just now belong to the next
  // note.
  EXPECT_EQ((*note)["fields"]["suppressed"], 20);
  EXPECT_EQ((*note)["level"], "warn");
  const json& last = all.back();
  EXPECT_EQ(last["event"], "request_failed");
  // The leading slash counts as a character, so 199 letters and the ellipsis remain of the 5001.
  EXPECT_EQ(last["fields"]["path"], "/" + std::string(199, 'p') + "\u2026");

  // A handler's own failure is not a refusal: never limited.
  Request conflict;
  conflict.method = "GET";
  conflict.path = "/refuse";
  // Needed to get as far as the handler; without the token the answer would be a 401 from the
  // pipeline.
  conflict.headers = {{"authorization", "Bearer " + kToken}};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(router.handle(conflict, options).status, 409);
  // The clock has not moved and this second's ten are used up, yet all 15 are logged: 20 + 15.
  EXPECT_EQ(count("request_failed"), 35);
}

TEST(LoggedPath, CutsAtTwoHundredCharacters) {
  // The last row has 150 one-byte and 60 two-byte letters, 210 characters in 270 bytes. The cut
  // keeps 150 + 50 = 200 characters; counting bytes would have kept only 25 of the accented ones.
  const std::pair<std::string, std::string> cases[] = {
      {"/tasks/abc", "/tasks/abc"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "\u2026"},
      // Characters, not bytes: a two-byte letter is never split.
      {std::string(150, 'a') +
           [] {
             std::string e;
             for (int i = 0; i < 60; ++i) e += "\u00e9";
             return e;
           }(),
       std::string(150, 'a') +
           [] {
             std::string e;
             for (int i = 0; i < 50; ++i) e += "\u00e9";
             return e;
           }() +
           "\u2026"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(logged_path(in), out) << in.size();
}

TEST_F(Pipeline, TokenCheck) {
  struct Case {
    const char* name;
    // Empty means that the header is not sent at all, which is a different case from sending it
    // with a wrong value.
    std::optional<std::string> header;
    int status;
  };
  // The match is exact, scheme included. The wrong token has the right length, so length alone
  // cannot decide, and the non-ASCII one replaces the last character by two bytes, which makes it
  // one byte longer.
  const Case cases[] = {
      {"no header", std::nullopt, 401},
      {"right token", "Bearer " + kToken, 200},
      {"lower-case scheme", "bearer " + kToken, 401},
      {"trailing blank", "Bearer " + kToken + " ", 401},
      {"wrong token", "Bearer " + std::string(kToken.size(), 'x'), 401},
      {"short token", "Bearer abc", 401},
      {"non-ASCII", "Bearer " + kToken.substr(0, kToken.size() - 1) + "\xc3\xa9", 401},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    if (c.header) headers["authorization"] = *c.header;
    Response r = send("GET", "/items/7", headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 401) {
      // The same body for each cause, so the answer does not tell a missing header from a wrong
      // token.
      EXPECT_EQ(parse_json(r.body), json({{"detail", "unauthorized"}})) << c.name;
    }
  }
  EXPECT_EQ(send("GET", "/health").status, 200) << "open route needs no token";
}

TEST_F(Pipeline, RoutingFirstRegisteredWinsAndUnknownPathsNeedNoToken) {
  std::map<std::string, std::string> auth{{"authorization", "Bearer " + kToken}};
  EXPECT_EQ(parse_json(send("GET", "/items/special", auth).body), "literal");
  EXPECT_EQ(parse_json(send("GET", "/items/42", auth).body), "42");
  EXPECT_EQ(send("GET", "/nowhere").status, 404);
  // The path is known but not for this method, hence 405 and not 404; as with an unknown path, the
  // answer comes without a token.
  EXPECT_EQ(send("DELETE", "/items/42").status, 405);
  // An empty last segment does not match {item_id}.
  EXPECT_EQ(send("GET", "/items/").status, 404);
}

TEST_F(Pipeline, BodyValidationAnswers422WithDetailList) {
  std::map<std::string, std::string> auth{{"authorization", "Bearer " + kToken}};
  // The count given as the string "3" comes back as the number 3, and the unknown field is
  // ignored, not refused.
  Response ok = send("POST", "/items", auth, R"({"name": "a", "count": "3", "flag": true, "extra": 1})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(parse_json(ok.body), json({{"name", "a"}, {"count", 3}, {"flag", true}}));

  struct Case {
    const char* body;
    // Null when the body as a whole is at fault, either broken JSON or not an object; then there
    // is no field name to look for in loc.
    const char* field;
  };
  const Case cases[] = {{"{}", "name"},
                        {R"({"name": 5})", "name"},
                        {R"({"name": "a", "count": 1.5})", "count"},
                        {R"({"name": "a", "flag": "maybe"})", "flag"},
                        {"{broken", nullptr},
                        {"[1]", nullptr}};
  for (const auto& c : cases) {
    Response r = send("POST", "/items", auth, c.body);
    // Stops the test here, since the lines below index into a detail list that only a 422 carries.
    ASSERT_EQ(r.status, 422) << c.body;
    json detail = parse_json(r.body)["detail"];
    ASSERT_TRUE(detail.is_array() && !detail.empty()) << r.body;
    EXPECT_EQ(detail[0]["loc"][0], "body");
    if (c.field) {
      EXPECT_EQ(detail[0]["loc"][1], c.field) << c.body;
    }
  }
  Response unauth = send("POST", "/items", {}, "{broken");
  EXPECT_EQ(unauth.status, 401) << "the token is checked before the body is read";
  bool logged_422 = false;
  for (const auto& l : lines())
    if (l["event"] == "request_failed" && l["fields"]["status"] == 422) logged_422 = true;
  EXPECT_TRUE(logged_422);
}

TEST_F(Pipeline, UnexpectedFailureAnswers500AndLogsOnceWithStack) {
  std::map<std::string, std::string> auth{{"authorization", "Bearer " + kToken}};
  Response r = send("GET", "/boom", auth);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parse_json(r.body), json({{"detail", "internal error"}}));
  EXPECT_EQ(send("GET", "/refuse", auth).status, 409);
  // The 409 in between logs a request_failed of its own, so the lines are told apart by status.
  // For the 500 the unhandled_exception line stands alone; a second line would report one failure
  // twice.
  int unhandled = 0, failed_500 = 0;
  for (const auto& l : lines()) {
    if (l["event"] == "unhandled_exception") {
      ++unhandled;
      EXPECT_EQ(l["level"], "error");
      EXPECT_EQ(l["fields"]["error"], "std::logic_error: kaput");
      EXPECT_FALSE(l["fields"]["stack"].get<std::string>().empty());
    }
    if (l["event"] == "request_failed" && l["fields"]["status"] == 500) ++failed_500;
  }
  EXPECT_EQ(unhandled, 1);
  EXPECT_EQ(failed_500, 0);
}

TEST_F(Pipeline, CrossOriginOnlyForTheWebViewOrigins) {
  // Gives an empty string for a header that is absent, which the check for the foreign origin
  // below relies on.
  auto header = [](const Response& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return std::string();
  };
  // These two headers make an OPTIONS request a preflight. It is answered without a token, as
  // browsers send none with it, and although no OPTIONS route is registered.
  std::map<std::string, std::string> pre{{"origin", "brelvo://localhost"}, {"access-control-request-method", "POST"}};
  Response ok = send("OPTIONS", "/items", pre);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(header(ok, "Access-Control-Allow-Origin"), "brelvo://localhost");
  EXPECT_NE(header(ok, "Access-Control-Allow-Headers").find("Authorization"), std::string::npos);

  pre["origin"] = "https://evil.example";
  EXPECT_EQ(send("OPTIONS", "/items", pre).status, 400);
  // An ordinary request from a foreign origin is still answered; only the allow header is missing,
  // and that makes a browser withhold the answer from the page.
  Response plain = send("GET", "/health", {{"origin", "https://evil.example"}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(header(plain, "Access-Control-Allow-Origin"), "");
  Response same = send("GET", "/health", {{"origin", "https://brelvo.localhost"}});
  EXPECT_EQ(header(same, "Access-Control-Allow-Origin"), "https://brelvo.localhost");
}

TEST(AppHelpers, RecordLlmFoldsReachability) {
  AppState st;
  // The sign of a lost connection is found whatever its case, here "Connection REFUSED", and the
  // text is kept as it was given.
  st.facilities.llm_monitor.record(std::string("HTTP error: Connection REFUSED by peer"), 0);
  EXPECT_FALSE(st.facilities.llm_monitor.health().reachable);
  EXPECT_EQ(st.facilities.llm_monitor.health().error, "HTTP error: Connection REFUSED by peer");
  st.facilities.llm_monitor.record(std::string("bad request: model said no"), 0);
  EXPECT_FALSE(st.facilities.llm_monitor.health().reachable) << "an error without a sign keeps the record";
  st.facilities.llm_monitor.record(std::nullopt, 0);
  EXPECT_TRUE(st.facilities.llm_monitor.health().reachable);
  EXPECT_FALSE(st.facilities.llm_monitor.health().error.has_value());
  st.facilities.llm_monitor.record(std::string(""), 0);
  EXPECT_TRUE(st.facilities.llm_monitor.health().reachable);
}

TEST(AppHelpers, EngineLogTailKeepsLast25LinesAnd2000Characters) {
  testing::TempDir dir;
  EXPECT_FALSE(engine_log_tail(dir.path()).has_value());
  std::string log;
  for (int i = 0; i < 40; ++i) log += std::string(199, static_cast<char>('a' + i % 26)) + std::to_string(i % 10) + "\n";
  testing::write_text(dir / "engine.log", log);
  auto tail = engine_log_tail(dir.path());
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->size(), 2000u);
  EXPECT_EQ(tail->back(), '9');
}

TEST(AppHelpers, PromptOverride) {
  AppConfig c;
  c.session_summary_prompt = "mine";
  c.prompts = json{{"session_summary", "ignored"}, {"extract", "custom"}, {"empty", ""}};
  EXPECT_EQ(prompt_override(c, "session_summary"), "mine");
  EXPECT_EQ(prompt_override(c, "extract"), "custom");
  EXPECT_FALSE(prompt_override(c, "empty").has_value());
  EXPECT_FALSE(prompt_override(c, "other").has_value());
  // The dedicated field decides alone for this prompt: once it is empty there is no override, and
  // the "ignored" entry in prompts is not used in its place.
  c.session_summary_prompt = "";
  EXPECT_FALSE(prompt_override(c, "session_summary").has_value());
}

TEST(AppHelpers, ErrorDetailTexts) {
  // Only the opening is compared, as far as the inserted names, so the advice after it can be
  // reworded without touching the test.
  EXPECT_EQ(model_unavailable_detail("qwen", "qwen3moe").substr(0, 72),
            "the local engine couldn't load 'qwen' (architecture 'qwen3moe'). Its run");
  EXPECT_EQ(context_overflow_detail("summarize", "llama3.1").substr(0, 58),
            "can't summarize: this is longer than llama3.1's context wi");
}

}  // namespace
}  // namespace brelvo
