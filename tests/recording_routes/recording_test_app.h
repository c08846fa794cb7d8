// The whole application built in this process over private folders, with a hand-set clock, a
// fake language model on loopback and readers for the diagnostics, audit and notes files, for
// the tests of the recording routes and handlers.
#pragma once

#include "fakes/fake_llm_server.h"
#include "server/app.h"
#include "support/test_support.h"

#include <atomic>
#include <sstream>

namespace brelvo::testing {

// Builds an application whose config, queue, output and tokens sit under one temporary folder, and
// hands requests straight to its handler. The constructor sets the token that request() then sends
// as its bearer header, so the two must stay equal. A test moves time by storing into the clock
// value, which the application's clock reads at every call. The log readers parse the files afresh
// each time, so a result is a snapshot that later events don't join.
struct TestApp {
  TempDir dir;
  FakeLlmServer llm{FakeLlmServer::Flavor::OpenAI};
  std::atomic<double> now{1'800'000'000.0};
  // Declared last, so it is destroyed first, while the folder, the fake model and the clock value
  // it uses still exist.
  std::unique_ptr<App> app;

  // `usable`: the language model points at the fake; else no model can be used.
  explicit TestApp(bool usable = true, const std::function<void(AppConfig&)>& adjust = {},
                   std::optional<recording::RecorderSetup> recorder = std::nullopt) {
    AppConfig c;
    c.source_path = dir / "config.json";
    c.queue_path = (dir / "data" / "queue.json").string();
    c.output_dir = (dir / "data").string();
    c.llm.provider = "openai_compatible";
    c.llm.model = "m";
    if (usable) c.llm.base_url = llm.base_url();
    // Runs after the defaults above, so a test can override any of them, the paths included.
    if (adjust) adjust(c);
    CreateOptions o;
    o.token = "t";
    o.config = c;
    o.secrets = std::make_shared<TokenStore>(dir / "tokens.json", nullptr, "test");
    o.recorder_setup = std::move(recorder);
    o.clock = [this] { return now.load(); };
    app = create_app(std::move(o));
  }
  ~TestApp() {
    // Shutdown runs here, before any member is destroyed.
    if (app) app->run_shutdown();
  }

  AppState& st() { return app->state; }
  fs::path data() const { return dir / "data"; }

  Response request(const std::string& method, const std::string& path_and_query, const std::string& body = "") {
    Request req;
    req.method = method;
    std::string path = path_and_query;
    if (auto q = path.find('?'); q != std::string::npos) {
      std::string query = path.substr(q + 1);
      path = path.substr(0, q);
      std::istringstream in(query);
      // Splits without percent-decoding: "/x?a=1&b" gives a = "1" and b = "", so callers pass
      // values as the handler should see them.
      for (std::string kv; std::getline(in, kv, '&');) {
        auto eq = kv.find('=');
        req.query.emplace(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
      }
    }
    req.path = path;
    req.headers["authorization"] = "Bearer t";
    req.body = body;
    return app->handle(std::move(req));
  }
  json answer(const std::string& method, const std::string& path, const std::string& body = "") {
    return parse_json(request(method, path, body).body);
  }

  std::vector<json> diag() const {
    std::vector<json> out;
    std::error_code ec;
    // With the error code, a missing logs folder gives an empty list instead of throwing. Files
    // come in no set order, so only lines within one file are sure to be in sequence.
    for (const auto& e : fs::directory_iterator(dir / "logs", ec))
      for (json& l : json_lines(e.path())) out.push_back(std::move(l));
    return out;
  }
  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (json& l : diag())
      if (l["event"] == name) out.push_back(std::move(l));
    return out;
  }
  std::vector<json> audit(const std::string& name) const {
    std::vector<json> out;
    for (json& l : json_lines(dir / "data" / "audit.log"))
      if (l["event"] == name) out.push_back(std::move(l));
    return out;
  }
  json notes() const { return st_notes(); }

 private:
  json st_notes() const { return app->state.notes->all(); }
};

}  // namespace brelvo::testing
