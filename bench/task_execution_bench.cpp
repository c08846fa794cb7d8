// The task execution routes on an application built in process, against the fake language-model
// server and the scripted stdio tool server: a prepare with three lookups (seven model exchanges,
// three tool calls) and a live execute (one tool call). The baselines make the same exchanges and
// calls directly, so the route's own time is the difference.
#include "fakes/fake_llm_provider.h"
#include "fakes/fake_llm_server.h"
#include "server/app.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

using brelvo::json;
namespace mcp = brelvo::mcp;
namespace oa = brelvo::testing::openai_replies;
using brelvo::testing::FakeLlmServer;

// Both fields are required, but the scripted draft supplies only the summary, so projectKey stays
// missing after every draft.
const json kSchema = json::parse(R"({"type": "object",
    "properties": {"summary": {"type": "string"}, "projectKey": {"type": "string"}},
    "required": ["summary", "projectKey"]})");

// The result content of a tool call: a list holding one text block. The explicit json::array keeps
// the outer level a list.
json text_content(const std::string& text) {
  return json::array({{{"type", "text"}, {"text", text}}});
}

// Every decision picks the first tool still offered; no re-draft finds the project, so all three
// lookups run.
void script_llm(FakeLlmServer& llm) {
  // The handler keeps no state: the reply depends only on the request, so each prepare in the loop
  // gets the same sequence of answers.
  llm.set_handler([](const brelvo::testing::RecordedRequest& req) {
    json body = req.json_body();
    const std::string system = body["messages"][0]["content"];
    // A decision request is recognised by this phrase in its system message. If the prompt's
    // wording changes, decisions fall through to the draft reply below and the count of three
    // lookups no longer holds.
    if (system.find("You may consult ONE") != std::string::npos) {
      std::string first = body["response_format"]["json_schema"]["schema"]["properties"]["tool"]["enum"][0];
      return oa::chat(json{{"tool", first}}.dump());
    }
    // Any other request gets a draft without projectKey.
    return oa::chat(R"({"summary": "Fix the login bug"})");
  });
}

// Member order matters: members are destroyed in reverse, so the app goes before the model server
// it talks to and the folder that holds its files.
struct Fixture {
  brelvo::testing::TempDir dir;
  FakeLlmServer llm{FakeLlmServer::Flavor::OpenAI};
  std::unique_ptr<brelvo::App> app;
  mcp::ServerEntry entry;
  int imported = 0;

  Fixture() {
    script_llm(llm);
    json results = json::object();
    // The lookup results name no project, in line with drafts that never fill in projectKey.
    for (const char* name : {"listAlpha", "listBeta", "listGamma"})
      results[name] = {{"content", text_content(std::string(name) + ": nothing about projects")}};
    results["createIssue"] = {{"content", text_content(R"({"key": "WEB-1"})")}};
    brelvo::testing::write_text(dir / "script.json", brelvo::dumps_compact(json{{"results", results}}));
    entry.id = "tracker";
    entry.name = "Tracker";
    entry.command = BRELVO_FAKE_MCP_STDIO;
    entry.args = {(dir / "script.json").string()};

    brelvo::AppConfig config;
    config.source_path = dir / "config.json";
    config.queue_path = (dir / "data" / "queue.json").string();
    config.output_dir = (dir / "out").string();
    // The same entry goes to the app and to the baselines' direct calls, so both sides run the
    // same command on the same script.
    config.mcp_servers = json::array({entry.to_json()});
    config.llm.provider = "openai_compatible";
    config.llm.model = "m";
    config.llm.base_url = llm.base_url();
    // With dry_run off, execute makes the real tool call, which BM_ExecuteLive confirms by the
    // "executed" status.
    config.dry_run = false;
    app = brelvo::create_app(brelvo::CreateOptions{
        .token = "t",
        .config = config,
        .secrets = std::make_shared<brelvo::TokenStore>(dir / "mcp-tokens.json", nullptr, "bench")});
    // The tool list is put into the app's state directly rather than asked of the server. Only
    // createIssue has required arguments; the three lookup tools accept an empty object.
    mcp::ToolMeta create;
    create.name = "createIssue";
    create.input_schema = kSchema;
    std::vector<mcp::ToolMeta> tools = {create};
    for (const char* name : {"listAlpha", "listBeta", "listGamma"}) {
      mcp::ToolMeta t;
      t.name = name;
      t.input_schema = json{{"type", "object"}};
      tools.push_back(t);
    }
    // The key must equal entry.id, which ties these tools to the configured server.
    app->state.mcp_tools->set_tools("tracker", tools);
  }
  // Shutdown runs in the destructor body, while all members are still alive.
  ~Fixture() { app->run_shutdown(); }

  // A fresh approved task with reviewed arguments.
  std::string approved_task() {
    // The counter gives each task its own text, "Fix the login bug 1", then 2, so no two imports
    // in a fixture are identical. The stored arguments satisfy both required fields of kSchema.
    auto& store = *app->state.store;
    std::string text = "Fix the login bug " + std::to_string(++imported);
    auto added =
        store.import_extraction(json::array({{{"task", text}, {"suggested_tool", "createIssue"}}}), std::string("api"));
    store.update_fields(added[0].id, json{{"tool_arguments", {{"summary", "Fix it"}, {"projectKey", "WEB"}}}});
    store.set_status(added[0].id, brelvo::TaskStatus::approved);
    return added[0].id;
  }

  // Calls the app's handler directly, so no socket or HTTP parsing is in the figure. The bearer
  // value must match the token given to create_app.
  brelvo::Response post(const std::string& path) {
    brelvo::Request req;
    req.method = "POST";
    req.path = path;
    req.headers["authorization"] = "Bearer t";
    return app->handle(req);
  }
};

// One task is prepared again and again. The check on three lookups guards the comparison: with
// fewer, the baseline's seven exchanges would no longer match.
void BM_PrepareThreeLookups(benchmark::State& state) {
  Fixture f;
  const std::string id = f.approved_task();
  for (auto _ : state) {
    auto res = f.post("/tasks/" + id + "/prepare");
    json body = json::parse(res.body);
    if (res.status != 200 || body["lookups"].size() != 3) state.SkipWithError(res.body.c_str());
  }
}
BENCHMARK(BM_PrepareThreeLookups)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same seven exchanges and three tool calls, made directly.
void BM_PrepareBaseline(benchmark::State& state) {
  Fixture f;
  auto provider = brelvo::testing::fake_openai_provider(f.llm);
  for (auto _ : state) {
    // Seven is one first draft plus a decision and a re-draft for each of three lookups: 1 + 3 *
    // 2.
    for (int i = 0; i < 7; ++i) provider->complete({{"user", "draft"}});
    for (const char* name : {"listAlpha", "listBeta", "listGamma"}) mcp::call_tool(f.entry, name, json::object());
  }
}
BENCHMARK(BM_PrepareBaseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Executing changes the task's status to executed, so each iteration needs a new approved task,
// created while the timer is paused.
void BM_ExecuteLive(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = f.approved_task();
    state.ResumeTiming();
    auto res = f.post("/tasks/" + id + "/execute");
    if (res.status != 200 || json::parse(res.body)["task"]["status"] != "executed")
      state.SkipWithError(res.body.c_str());
  }
}
BENCHMARK(BM_ExecuteLive)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The one tool call of a live execute, made directly.
void BM_ExecuteBaseline(benchmark::State& state) {
  // The arguments equal those approved_task stores, so the tool server receives the same call as
  // in the route.
  Fixture f;
  for (auto _ : state) mcp::call_tool(f.entry, "createIssue", json{{"summary", "Fix it"}, {"projectKey", "WEB"}});
}
BENCHMARK(BM_ExecuteBaseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
