// The executor registry of an execute request, the deferred provider of the field search, and the
// lookup deadline of prepare, on an application built in process.
#include "executors/graph_executors.h"
#include "executors/outlook_executors.h"
#include "fakes/fake_llm_server.h"
#include "llm/lazy_provider.h"
#include "server/app.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace brelvo::testing {
namespace {

namespace oa = openai_replies;

// The schema here is a bare object with no properties and nothing required, so such a tool can be
// called without arguments. Tests that need missing fields put their own schema in its place.
mcp::ToolMeta meta(const std::string& name) {
  mcp::ToolMeta t;
  t.name = name;
  t.input_schema = json{{"type", "object"}};
  return t;
}

// The tests using this entry fill the tool cache through set_tools, so the command never has to
// name a real program. Only the id and the enabled flag differ between entries; the name is
// derived from the id and shows up in the "would" text.
json server(const std::string& id, bool enabled) {
  return json{
      {"id", id}, {"name", "Server " + id}, {"transport", "stdio"}, {"command", "unused"}, {"enabled", enabled}};
}

// Runs the application without a socket or a child process: post() hands a request straight to the
// handler and returns its response. Each instance has its own temporary directory, so queue,
// output and tokens are not shared between cases.
struct InProcessApp {
  explicit InProcessApp(const json& mcp_servers, const json& llm = json(), std::function<double()> clock = {},
                        const std::function<void(AppConfig&)>& adjust = {}) {
    AppConfig config;
    config.source_path = dir / "config.json";
    config.queue_path = (dir / "data" / "queue.json").string();
    config.output_dir = (dir / "out").string();
    config.mcp_servers = mcp_servers;
    // The default argument is a null json, not an empty object, so leaving llm out keeps the
    // defaults of AppConfig. An object may be partial: with only base_url given, provider becomes
    // "openai_compatible" and model "m".
    if (llm.is_object()) {
      config.llm.provider = llm.value("provider", "openai_compatible");
      config.llm.model = llm.value("model", "m");
      config.llm.base_url = llm.value("base_url", "");
    }
    // Runs after the fields above are set, so it can override them, and before create_app, which
    // receives the finished config.
    if (adjust) adjust(config);
    // The token has to match the bearer header that post() sends.
    app = create_app(CreateOptions{.token = "t",
                                   .config = config,
                                   .secrets = std::make_shared<TokenStore>(dir / "mcp-tokens.json", nullptr, "tests"),
                                   .clock = std::move(clock)});
  }
  // Shutdown runs in the destructor body, before the members are destroyed, so the application and
  // its directory both still exist while it works.
  ~InProcessApp() { app->run_shutdown(); }

  Response post(const std::string& path, const std::string& body = "") const {
    Request req;
    req.method = "POST";
    req.path = path;
    req.headers["authorization"] = "Bearer t";
    req.body = body;
    return app->handle(req);
  }

  // Declared before app on purpose: members are destroyed in reverse order, so the application
  // goes first and its files stay in place until then. The constructor also needs the directory
  // before it builds the application.
  TempDir dir;
  std::unique_ptr<App> app;
};

// The would-be call of an MCP executor names its tool and server.
std::string would(const Executor& executor) {
  Task task;
  task.task = "t";
  // The cast is there because callers hold a const reference. A result without a "would" text
  // gives an empty string, which matches no MCP case in the table, so a missing text fails the
  // comparison.
  return const_cast<Executor&>(executor).execute(task).value("would", "");
}

TEST(ExecutorRegistryBuild, DefaultsThenEnabledServersFirstNameWins) {
  InProcessApp a(json::array({server("one", true), server("off", false), server("two", true)}));
  AppState& st = a.app->state;
  // Two names differ only in case and one is empty. The first spelling, "Create_Issue", has to win
  // over the later one here and over "CREATE_ISSUE" of server two, and the empty name must not
  // take the place of the none executor.
  st.mcp_tools->set_tools("one", {meta("Email"), meta("Create_Issue"), meta("create_issue"), meta("")});
  // Tools are cached for the disabled server as well, so it is the enabled flag and not an empty
  // cache that keeps them out of the registry.
  st.mcp_tools->set_tools("off", {meta("notion"), meta("offOnly")});
  st.mcp_tools->set_tools("two", {meta("CREATE_ISSUE"), meta("linear"), meta("twoOnly")});

  for (bool dry_run : {true, false}) {
    ExecutorRegistry registry = st.tasks->build_executor_registry(dry_run);
    struct Case {
      std::string name;
      std::string kind;  // "mcp", "stub", "none", "local mail", "graph", "absent"
      std::string would;
    };
    // Lookups ignore case, but the "would" text keeps the spelling of the server's tool: "TwoOnly"
    // finds 'twoOnly'. The would column is filled for the mcp rows alone, as the other kinds are
    // checked by type.
    const std::vector<Case> cases = {
        {"none", "none", ""},
        {"", "none", ""},
        {"jira", "stub", ""},
        {"calendar", "stub", ""},
        {"notion", "stub", ""},  // the disabled server's tool does not replace it
        {"email", "mcp", "call MCP tool 'Email' on server 'Server one'"},
        {"create_issue", "mcp", "call MCP tool 'Create_Issue' on server 'Server one'"},
        {"linear", "mcp", "call MCP tool 'linear' on server 'Server two'"},
        {"TwoOnly", "mcp", "call MCP tool 'twoOnly' on server 'Server two'"},
        {"offonly", "absent", ""},
        {"outlook.email", "local mail", ""},
        {"Outlook.Calendar", "local mail", ""},
        {"graph.email", "graph", ""},
        {"graph.calendar", "graph", ""},
    };
    for (const auto& c : cases) {
      auto executor = registry.get(c.name);
      // An unknown name gives a null pointer and not a stub, so this row has to leave the loop
      // before the checks that dereference the executor.
      if (c.kind == "absent") {
        EXPECT_EQ(executor, nullptr) << c.name;
        continue;
      }
      ASSERT_NE(executor, nullptr) << c.name;
      EXPECT_EQ(executor->dry_run(), dry_run) << c.name;
      if (c.kind == "mcp") {
        ASSERT_NE(dynamic_cast<McpToolExecutor*>(executor.get()), nullptr) << c.name;
        // Execute is tried in dry run only. A live executor would go on to call the tool, and
        // these entries have no server behind them.
        if (dry_run) {
          EXPECT_EQ(would(*executor), c.would) << c.name;
        }
      } else if (c.kind == "local mail") {
        EXPECT_TRUE(dynamic_cast<OutlookEmailExecutor*>(executor.get()) ||
                    dynamic_cast<OutlookCalendarExecutor*>(executor.get()))
            << c.name;
      } else if (c.kind == "graph") {
        EXPECT_TRUE(dynamic_cast<GraphEmailExecutor*>(executor.get()) ||
                    dynamic_cast<GraphCalendarExecutor*>(executor.get()))
            << c.name;
      } else if (c.kind == "stub") {
        EXPECT_NE(dynamic_cast<StubExecutor*>(executor.get()), nullptr) << c.name;
      } else {
        EXPECT_NE(dynamic_cast<NoneExecutor*>(executor.get()), nullptr) << c.name;
      }
    }
  }
}

// The same name goes from stub to MCP tool and back to stub as the cache is filled and emptied.
// Each step builds a new registry, because one built earlier is not what this test asks about.
TEST(ExecutorRegistryBuild, EachRequestGetsItsOwnRegistryFromTheCurrentCache) {
  InProcessApp a(json::array({server("one", true)}));
  AppState& st = a.app->state;
  EXPECT_NE(dynamic_cast<StubExecutor*>(st.tasks->build_executor_registry(true).get("email").get()), nullptr);
  st.mcp_tools->set_tools("one", {meta("email")});
  EXPECT_NE(dynamic_cast<McpToolExecutor*>(st.tasks->build_executor_registry(true).get("email").get()), nullptr);
  st.mcp_tools->set_tools("one", {});
  EXPECT_NE(dynamic_cast<StubExecutor*>(st.tasks->build_executor_registry(true).get("email").get()), nullptr);
}

TEST(LazyProviderTest, BuildsAtTheFirstCompleteOnlyAndKeepsIt) {
  FakeLlmServer llm(FakeLlmServer::Flavor::OpenAI);
  llm.set_default_reply(oa::chat("hello"));
  int builds = 0;
  // Captured by reference in the factory below, so clearing it later makes the next build succeed
  // on the same provider object.
  bool fail = true;
  LazyProvider provider(
      [&]() -> std::unique_ptr<LLMProvider> {
        ++builds;
        if (fail) throw ProviderError("provider 'openai_compatible' requires a base_url in config");
        LLMConfig c;
        c.provider = "openai_compatible";
        c.model = "m";
        c.base_url = llm.base_url();
        return build_provider(c, nullptr);
      },
      "openai_compatible", "");
  EXPECT_EQ(builds, 0);
  EXPECT_FALSE(provider.built());
  // The empty model name passed above is reported as "unset". Asking for it must not trigger a
  // build, which the final count of builds confirms.
  EXPECT_EQ(provider.model(), "unset");
  EXPECT_THROW(provider.complete({{"user", "hi"}}), ProviderError);
  EXPECT_FALSE(provider.built());
  fail = false;
  EXPECT_EQ(provider.complete({{"user", "hi"}}).text, "hello");
  EXPECT_EQ(provider.complete({{"user", "again"}}).text, "hello");
  // One failed build and one that was kept: the failure is not remembered, so the second
  // complete() builds again, and the third reuses that provider. Had model() or built() started a
  // build, the count would be higher.
  EXPECT_EQ(builds, 2);
  EXPECT_TRUE(provider.built());
  // Three calls to complete() but two requests, since the first threw before there was a provider
  // to send anything.
  EXPECT_EQ(llm.completion_requests().size(), 2u);
}

// Prepare's draft, its retry and its lookups share one 55 s deadline from the request's start on
// the application's clock (moved here by the fake model while it answers): no exchange starts
// after it, a lookup gets only the time left, and an answer past it stores nothing.
TEST(PrepareDeadline, OneDeadlineOverDraftRetryAndLookups) {
  const json schema = json::parse(R"({"type": "object",
      "properties": {"summary": {"type": "string"}, "projectKey": {"type": "string"}},
      "required": ["summary", "projectKey"]})");
  // Valid JSON that lacks the required projectKey, which is what sends prepare on to the lookups
  // instead of finishing with the draft.
  const std::string partial = R"({"summary": "Fix it"})";
  const std::string choose = R"({"tool": "listProjects"})";
  const std::string full = R"({"summary": "Fix it", "projectKey": "OPS"})";
  struct Exchange {
    double seconds;  // the clock moves on this much while the model answers
    std::string reply;
  };
  // A case passes only if the model is asked exactly as often as it has exchanges. The number of
  // lookups is compared for the cases that succeed.
  struct Case {
    const char* name;
    std::vector<Exchange> exchanges;
    bool ok;
    std::size_t lookups;
    bool lookup_hangs = false;  // the tool server never answers the call
  };
  // The clock starts at 1000, so the deadline is 1055. A draft of 39 s ends at 1039 and leaves 16
  // s; one of 55 s ends at exactly 1055 and already counts as late. With 10 s and then 50 s the
  // lookup choice arrives at 1060, so its answer is dropped.
  const std::vector<Case> cases = {
      {"in time", {{39, partial}, {0, choose}, {0, full}}, true, 1},
      // The lookup's call gets the 10 s left in real time.
      {"lookups 10 s before the deadline", {{45, partial}, {0, choose}, {0, full}}, true, 1},
      {"draft ends at the deadline", {{55, partial}}, false, 0},
      {"draft ends long after", {{300, partial}}, false, 0},
      {"the retry would start after it", {{56, "not json"}}, false, 0},
      {"a lookup exchange ends after it", {{10, partial}, {50, choose}}, false, 1},
      // 50 ms are left when the lookup starts: it is cut short then, not after its own 15 s.
      {"a hung lookup gets the time left", {{10, partial}, {44.95, choose}}, false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared between the handler, which moves it, and the application's clock, which reads it. It
    // is atomic because the two may run on different threads, and each closure holds its own
    // pointer to it.
    auto now = std::make_shared<std::atomic<double>>(1000.0);
    FakeLlmServer llm(FakeLlmServer::Flavor::OpenAI);
    auto exchanges = std::make_shared<std::atomic<std::size_t>>(0);
    llm.set_handler([now, exchanges, script = c.exchanges](const RecordedRequest&) {
      std::size_t k = (*exchanges)++;
      // An exchange beyond the script gets a complete, acceptable answer, so asking once too often
      // cannot pass as a model failure: the request count is off, and "LATE" would appear in the
      // stored arguments.
      if (k >= script.size()) return oa::chat(R"({"summary": "Fix it", "projectKey": "LATE"})");
      // The clock moves before the reply is returned, so the application finds the time already
      // spent when the answer reaches it.
      now->store(now->load() + script[k].seconds);
      return oa::chat(script[k].reply);
    });
    TempDir tools_dir;
    json script{{"tools", json::array()},
                {"results", {{"listProjects", {{"content", json::array({{{"type", "text"}, {"text", "OPS"}}})}}}}}};
    if (c.lookup_hangs) script["hang"] = "tools/call";
    write_text(tools_dir / "script.json", dumps_compact(script));
    json entry{{"id", "tracker"},
               {"name", "Tracker"},
               {"command", BRELVO_FAKE_MCP_STDIO},
               {"args", {(tools_dir / "script.json").string()}}};
    InProcessApp a(json::array({entry}), json{{"base_url", llm.base_url()}}, [now] { return now->load(); });
    AppState& st = a.app->state;
    mcp::ToolMeta create = meta("createIssue");
    create.input_schema = schema;
    // The cache is filled by hand, which is why the script's own tool list can stay empty.
    // listProjects must be cached here for the model's choice to name a known tool.
    st.mcp_tools->set_tools("tracker", {create, meta("listProjects")});
    Task added = st.store->import_extraction(
        json::array({{{"task", "Fix it in OPS"}, {"suggested_tool", "createIssue"}}}), std::string("api"))[0];
    Response res = a.post("/tasks/" + added.id + "/prepare");
    // Running out of time is still a 200; the outcome is in the body's "ok" and "error".
    ASSERT_EQ(res.status, 200) << res.body;
    json body = parse_json(res.body);
    EXPECT_EQ(body["ok"], c.ok) << res.body;
    EXPECT_EQ(llm.completion_requests().size(), c.exchanges.size());
    // Read back from the store and not from the response, since the rule under test is about what
    // gets saved.
    const json stored = st.store->get(added.id)->tool_arguments;
    if (c.ok) {
      EXPECT_EQ(body["lookups"].size(), c.lookups);
      EXPECT_EQ(body["missing"], json::array());
      EXPECT_EQ(stored, json::parse(full));
    } else {
      EXPECT_EQ(body["error"],
                "preparing took longer than 55 seconds, so nothing was saved \u2014 try again or fill in the "
                "fields yourself");
      EXPECT_TRUE(stored.is_null() || stored.empty()) << stored.dump();
    }
  }
}

// The schema-less retry of a draft keeps to the deadline of its request, prepare's 55 s and a
// live execute's 50 s, on the application's clock (moved here by the fake model while it
// answers): it gets only the time left, none once that is gone, and a time-out is not retried.
TEST(PrepareDeadline, TheSchemaRetryGetsOnlyTheTimeLeft) {
  const json schema = json::parse(R"({"type": "object",
      "properties": {"summary": {"type": "string"}, "projectKey": {"type": "string"}},
      "required": ["summary", "projectKey"]})");
  const std::string full = R"({"summary": "Fix it", "projectKey": "OPS"})";
  // A refusal of the response format is what leads to a second request without the schema. The
  // cases vary how much time is left when it arrives.
  const FakeReply refused = oa::error(400, "response_format is not supported");
  struct Exchange {
    double seconds;  // the clock moves on this much while the model answers
    FakeReply reply;
    bool hold_next = false;  // the next exchange is held until the request has been answered
  };
  // The number of requests is written out because it can exceed the scripted exchanges: in the
  // time-out case one is scripted, and the held one after it makes two.
  struct Case {
    const char* name;
    bool execute;  // a live execute with unreviewed arguments; else prepare
    std::vector<Exchange> exchanges;
    std::size_t requests;
    bool ok;
  };
  // Counted from 1000, prepare ends at 1055 and execute at 1050. A refusal after 30 s leaves
  // prepare 25 s to ask again, while one after 56 s comes too late. For execute, 20 s leaves 30 s,
  // and exactly 50 s leaves nothing.
  const std::vector<Case> cases = {
      {"prepare: refused with time left, asked again", false, {{30, refused}, {0, oa::chat(full)}}, 2, true},
      {"prepare: refused at the deadline, not again", false, {{56, refused}}, 1, false},
      // The corrective retry gets the 200 ms left and times out; that is not asked again.
      {"prepare: a time-out is not retried", false, {{54.8, oa::chat("not json"), true}}, 2, false},
      {"execute: refused with time left, asked again", true, {{20, refused}, {0, oa::chat(full)}}, 2, true},
      {"execute: refused at the limit, not again", true, {{50, refused}}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::make_shared<std::atomic<double>>(1000.0);
    FakeLlmServer llm(FakeLlmServer::Flavor::OpenAI);
    auto exchanges = std::make_shared<std::atomic<std::size_t>>(0);
    llm.set_handler([&llm, now, exchanges, script = c.exchanges](const RecordedRequest&) {
      std::size_t k = (*exchanges)++;
      if (k >= script.size()) return oa::chat(R"({"summary": "Fix it", "projectKey": "LATE"})");
      now->store(now->load() + script[k].seconds);
      // Armed before this reply goes out, so the application cannot send its next request ahead of
      // the hold.
      if (script[k].hold_next) llm.hold_next_completion();
      return script[k].reply;
    });
    TempDir tools_dir;
    const fs::path calls = tools_dir / "calls.jsonl";
    json script{{"tools", json::array()},
                {"log", calls.string()},
                {"results", {{"createIssue", {{"content", json::array({{{"type", "text"}, {"text", "OPS-1"}}})}}}}}};
    write_text(tools_dir / "script.json", dumps_compact(script));
    json entry{{"id", "tracker"},
               {"name", "Tracker"},
               {"command", BRELVO_FAKE_MCP_STDIO},
               {"args", {(tools_dir / "script.json").string()}}};
    // Live mode is set in the config so that an execute case really reaches the tool server, whose
    // log is counted below.
    InProcessApp a(
        json::array({entry}), json{{"base_url", llm.base_url()}}, [now] { return now->load(); },
        [](AppConfig& config) { config.dry_run = false; });
    AppState& st = a.app->state;
    mcp::ToolMeta create = meta("createIssue");
    create.input_schema = schema;
    // Only createIssue is cached, with no second tool to look things up with, so the requests
    // counted are the draft and its retry.
    st.mcp_tools->set_tools("tracker", {create});
    Task added = st.store->import_extraction(
        json::array({{{"task", "Fix it in OPS"}, {"suggested_tool", "createIssue"}}}), std::string("api"))[0];
    Response res;
    if (c.execute) {
      // The task is approved but its arguments are left unset, so execute has to have the model
      // draft them first.
      st.store->set_status(added.id, TaskStatus::approved);
      res = a.post("/tasks/" + added.id + "/execute");
    } else {
      res = a.post("/tasks/" + added.id + "/prepare");
    }
    // post() has returned by now, so the released answer can no longer affect the result; the
    // time-out was settled while it was still held.
    llm.release_held();
    ASSERT_EQ(res.status, 200) << res.body;
    const json body = parse_json(res.body);
    EXPECT_EQ(llm.completion_requests().size(), c.requests);
    if (c.execute) {
      EXPECT_EQ(body["task"]["status"], c.ok ? "executed" : "failed") << res.body;
      // The log also holds other events and protocol messages, so only received tools/call
      // messages count. A failed draft must leave the count at zero.
      std::size_t tool_calls = 0;
      for (const json& line : json_lines(calls))
        if (line.value("event", "") == "message" && line["message"].value("method", "") == "tools/call") ++tool_calls;
      EXPECT_EQ(tool_calls, c.ok ? 1u : 0u) << "the tool is called only with arguments";
    } else {
      EXPECT_EQ(body["ok"], c.ok) << res.body;
      if (c.ok) {
        EXPECT_EQ(st.store->get(added.id)->tool_arguments, json::parse(full));
      }
    }
  }
}

}  // namespace
}  // namespace brelvo::testing
