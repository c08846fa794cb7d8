// The tasks-and-execution service on its own, without the HTTP layer or the application object:
// built over a real queue file, configuration, logs and secret file in a temporary folder, with
// the fake language-model server and the scripted stdio tool server as the outside services.
#include "services/task_service.h"
#include "fakes/fake_llm_server.h"
#include "server/http.h"
#include "support/facilities_parts.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

namespace brelvo::testing::service_test {
namespace {

namespace oa = openai_replies;

// The three required fields take different paths: a model can draft the summary from the task,
// searchProjects can supply projectKey, and no tool here supplies assigneeId.
const json kIssueSchema = json::parse(R"({"type": "object",
  "properties": {"summary": {"type": "string"},
                 "projectKey": {"type": "string", "description": "Key of the project"},
                 "assigneeId": {"type": "string"}},
  "required": ["summary", "projectKey", "assigneeId"]})");

// Nothing is required, so a search can run with either parameter alone: one test sends just
// `query`, another just `cloudId`.
const json kSearchSchema =
    json::parse(R"({"type": "object", "properties": {"query": {"type": "string"}, "cloudId": {"type": "string"}}})");

// The reply of searchProjects, a JSON array carried as text. Field options take `key` as the value
// and `name` as the label; the numeric ids appear in no expected result.
const std::string kProjects =
    R"([{"id": 7, "key": "OPS", "name": "Operations"}, {"id": 8, "key": "WEB", "name": "Website"}])";

json text_content(const std::string& text) {
  return json::array({{{"type", "text"}, {"text", text}}});
}

// The default schema describes an object without naming any property, which is enough for
// deleteIssue, whose arguments these tests pass through as given.
mcp::ToolMeta tool(const std::string& name, const json& schema = json{{"type", "object"}}) {
  mcp::ToolMeta t;
  t.name = name;
  t.input_schema = schema;
  return t;
}

// Every part the two services refer to, each real and kept in `dir`.
struct Services : FacilitiesParts {
  // Members are destroyed in reverse order, so `tasks` goes first, then `mcp`, and then the tools
  // cache and store they were built over. Keep that order when adding a member. The base class,
  // with the folder and configuration, outlives them all.
  FakeLlmServer llm{FakeLlmServer::Flavor::OpenAI};
  std::unique_ptr<QueueStore> store;
  mcp::ToolsCache tools;
  std::atomic<int> port{0};
  std::unique_ptr<McpService> mcp;
  std::unique_ptr<TaskService> tasks;

  // Builds the whole set in dependency order: the script file and configuration first, then the
  // store and tools cache, then the MCP service, and last the task service that is handed all of
  // them. With `dry_run` left true, an execute calls no tool.
  explicit Services(bool dry_run = true) {
    write_script();
    config.update_in_memory([&](AppConfig& c) {
      c.queue_path = (dir / "data" / "queue.json").string();
      c.dry_run = dry_run;
      c.llm.provider = "openai_compatible";
      c.llm.model = "m";
      c.llm.base_url = llm.base_url();
      c.mcp_servers = json::array({{{"id", "tracker"},
                                    {"name", "Tracker"},
                                    {"command", BRELVO_FAKE_MCP_STDIO},
                                    {"args", {(dir / "script.json").string()}}}});
    });
    // The same path as `queue_path` in the configuration above; the two have to stay equal.
    store = std::make_unique<QueueStore>(dir / "data" / "queue.json");
    // Filling the cache by hand spares each test a discovery. The id must match the configured
    // server, and the names must match the results in write_script(). Of the three tools,
    // searchProjects is the one the service accepts as a lookup.
    tools.set_tools("tracker",
                    {tool("createIssue", kIssueSchema), tool("searchProjects", kSearchSchema), tool("deleteIssue")});
    mcp = std::make_unique<McpService>(facilities,
                                       McpServiceParts{.tools = tools,
                                                       .sign_ins = std::make_unique<mcp_auth::FlowManager>(secrets),
                                                       .keeper = nullptr,
                                                       .public_port = port,
                                                       .after_tools_saved = {}});
    auto owned_decisions = std::make_unique<FieldOptionDecisions>(dir / "decisions.json");
    // The pointer is taken before ownership moves into the task service. Moving a unique_ptr
    // leaves the object where it is, so `decisions` stays valid for as long as `tasks` lives.
    decisions = owned_decisions.get();
    tasks = std::make_unique<TaskService>(facilities,
                                          TaskServiceParts{.store = *store,
                                                           .tools = tools,
                                                           .decisions = std::move(owned_decisions),
                                                           .mcp = *mcp,
                                                           .graph_auth = std::make_shared<GraphAuthSlot>(),
                                                           .atlassian_sites = std::make_shared<AtlassianSiteCache>()});
  }
  // A destructor's body runs before any member is destroyed, so the sign-in flows are shut down
  // while the services and facilities still exist.
  ~Services() { mcp->sign_ins().shutdown(); }

  // This initialiser runs before the constructor's body, so the pointer assigned there is not
  // reset.
  FieldOptionDecisions* decisions = nullptr;  // the tasks' own

  // Scripts one fixed result per tool. createIssue answers with both text and structured content,
  // and deleteIssue sets isError, which is what drives the failed outcome in the execute test. The
  // log path is the file that calls_of() reads.
  void write_script() {
    json issue{{"content", text_content(R"({"key": "WEB-12"})")}, {"structuredContent", {{"key", "WEB-12"}}}};
    json script{{"log", (dir / "tracker.jsonl").string()},
                {"results",
                 {{"createIssue", issue},
                  {"searchProjects", {{"content", text_content(kProjects)}}},
                  {"deleteIssue", {{"content", text_content("project is archived")}, {"isError", true}}}}}};
    write_text(dir / "script.json", dumps_compact(script));
  }

  // Imports one task and returns it as stored. Approval is a separate step after the import, so
  // with `approve` false the task stays pending.
  Task add(const std::string& text, const std::string& tool_name, bool approve = true) {
    Task t = tasks->import_tasks(
        json::array({{{"task", text}, {"context", "Bo raised it in the standup"}, {"suggested_tool", tool_name}}}))[0];
    return approve ? tasks->set_status(t.id, TaskStatus::approved) : t;
  }

  // The params of every tools/call of `name` the tool server received.
  std::vector<json> calls_of(const std::string& name) const {
    // A log that does not exist yet reads as empty text, so a tool server that was never started
    // gives no calls rather than an error.
    std::vector<json> out;
    std::istringstream in(read_file(dir / "tracker.jsonl").value_or(""));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      json e = parse_json(line);
      // The event is tested first because value() throws on anything but an object; the short
      // circuit keeps records without a message away from it. The empty defaults cover messages
      // that have no method or no name.
      if (e["event"] == "message" && e["message"].value("method", "") == "tools/call" &&
          e["message"]["params"].value("name", "") == name)
        out.push_back(e["message"]["params"]);
    }
    return out;
  }

  // Accepts the counter either inside `counters` or at the top level of the statistics file. With
  // no file, or no such counter, the answer is 0, which is what the dry-run case expects.
  std::int64_t executed_count() const {
    auto text = read_file(dir / "usage-stats.json");
    json u = text ? parse_json(*text) : json::object();
    return u.contains("counters") ? u["counters"].value("tasks_executed", 0) : u.value("tasks_executed", 0);
  }

  // Looks at no more than 1000 records of the log's tail, far more than one of these tests writes.
  std::vector<json> logged(const std::string& event) const {
    std::vector<json> out;
    for (const auto& l : diag.tail({.limit = 1000}))
      if (l["event"] == event) out.push_back(l);
    return out;
  }
};

std::vector<std::string> names(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

TEST(TaskServicePrepare, LookupsFillWhatTheDraftMissedAndInventedValuesAreDropped) {
  Services s;
  // The lower-case tool name still has to find createIssue. The text says nothing of an assignee,
  // so the model's `u-999` has no source, whereas `WEB` will turn up in the searchProjects reply.
  Task task = s.add("Fix the login bug on the website", "createissue");
  // The replies are used in this order: a draft without projectKey, a choice of lookup for the
  // gap, and a second draft written with the lookup's result. An extra model request would find no
  // reply queued, and the count of 3 below would fail.
  s.llm.push_reply(oa::chat(R"({"summary": "Fix the login bug", "assigneeId": "u-999"})"));
  s.llm.push_reply(oa::chat(R"({"tool": "searchProjects", "arguments": {"query": "web"}})"));
  s.llm.push_reply(oa::chat(R"({"summary": "Fix the login bug", "projectKey": "WEB", "assigneeId": "u-999"})"));

  Preparation p = s.tasks->prepare(task.id);
  ASSERT_TRUE(p.ok) << p.error;
  // The invented assignee is left out of what is saved and is reported twice instead: as missing,
  // since the schema requires it, and as unverified, since a value was offered and dropped.
  const json saved{{"summary", "Fix the login bug"}, {"projectKey", "WEB"}};
  EXPECT_EQ(p.task.tool_arguments, saved);
  EXPECT_EQ(p.missing, names({"assigneeId"}));
  EXPECT_EQ(p.unverified, names({"assigneeId"}));
  ASSERT_EQ(p.lookups.size(), 1u);
  EXPECT_EQ(p.lookups[0].tool, "searchProjects");
  EXPECT_TRUE(p.lookups[0].ok);
  EXPECT_EQ(p.tool, "createIssue");
  EXPECT_EQ(p.server_id, "tracker");
  EXPECT_EQ(p.schema, kIssueSchema);
  EXPECT_EQ(s.llm.completion_requests().size(), 3u);
  ASSERT_EQ(s.calls_of("searchProjects").size(), 1u);
  EXPECT_EQ(s.calls_of("searchProjects")[0]["arguments"], json({{"query", "web"}}));

  // Saved to the queue file: a store opened afresh reads the same arguments.
  EXPECT_EQ(QueueStore(s.dir / "data" / "queue.json").get(task.id)->tool_arguments, saved);
  auto lines = s.logged("tool_prepare");
  ASSERT_EQ(lines.size(), 1u);
  // The record keeps the tool name as the task holds it, `createissue`, while the result carries
  // the server's spelling. `missing` lists field names, but `unverified` is a count. `lookup_pool`
  // is 1 because one of the three listed tools can be used as a lookup.
  EXPECT_EQ(lines[0]["fields"], json({{"id", task.id},
                                      {"tool", "createissue"},
                                      {"ok", true},
                                      {"missing", {"assigneeId"}},
                                      {"lookups", 1},
                                      {"lookup_pool", 1},
                                      {"unverified", 1}}));
}

// A failed draft, or one answered after the deadline, is a result that changes nothing.
TEST(TaskServicePrepare, AFailedDraftSavesNothing) {
  struct Case {
    const char* name;
    FakeReply reply;
    double seconds;  // the clock moves on this much while the model answers
    // Empty means the wording is not checked; there just has to be some error text.
    std::string error;
  };
  const std::string late =
      "preparing took longer than 55 seconds, so nothing was saved \u2014 try again or fill in the fields yourself";
  // The second draft is complete, and its key and assignee both occur in the task's text, so the
  // clock is the one thing that can reject it: 56 seconds against a limit of 55.
  const std::vector<Case> cases = {
      {"a reply that is no object", oa::chat("I cannot help with that"), 0, ""},
      {"a draft after the deadline",
       oa::chat(R"({"summary": "Fix the login bug", "projectKey": "WEB", "assigneeId": "u-1"})"), 56, late},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services s;
    Task task = s.add("Fix the login bug for WEB, assignee u-1", "createIssue");
    // The shared test clock is moved forward while the model request is being answered, so the
    // service sees the deadline pass in the middle of its work without the test waiting.
    s.llm.set_handler([&s, &c](const RecordedRequest&) {
      s.now.store(s.now.load() + c.seconds);
      return c.reply;
    });
    Preparation p = s.tasks->prepare(task.id);
    EXPECT_FALSE(p.ok);
    EXPECT_FALSE(p.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(p.error, c.error);
    }
    EXPECT_TRUE(s.store->get(task.id)->tool_arguments.empty()) << s.store->get(task.id)->tool_arguments;
    auto lines = s.logged("tool_prepare");
    // A failed preparation is logged once as well, as a warning with the same text the caller
    // gets.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "warn");
    EXPECT_EQ(lines[0]["fields"]["error"], p.error);
  }
}

TEST(TaskServiceFieldOptions, SearchesTheLookupToolsAndKeepsTheDecisionPerField) {
  Services s;
  Task task = s.add("Fix the login bug on the website", "createIssue");
  // A saved value that the lookup must leave out: searchProjects has no `summary` parameter.
  s.tasks->update_task(task.id, json{{"tool_arguments", {{"summary", "Fix it"}}}});

  // The spaces around the field name are trimmed, as the answer's `field` shows. `values` stands
  // for what the user has typed but not saved.
  FieldOptionsAnswer a = s.tasks->field_options(task.id, {.field = " projectKey ", .values = json{{"cloudId", "c-1"}}});
  ASSERT_TRUE(a.ok) << a.error.value_or("");
  EXPECT_EQ(a.field, "projectKey");
  EXPECT_EQ(a.options, (std::vector<FieldOption>{{"OPS", "Operations"}, {"WEB", "Website"}}));
  EXPECT_EQ(a.tool, "searchProjects");
  EXPECT_EQ(a.lookup_tools, names({"searchProjects"}));
  EXPECT_FALSE(a.manual);
  // The dialog's unsaved value reaches the lookup beside the saved ones.
  EXPECT_EQ(s.calls_of("searchProjects").back()["arguments"], json({{"cloudId", "c-1"}}));
  // The decision is stored per server, tool and field. It is checked in memory and in the file, so
  // a later start can find it again.
  const std::string key = field_option_key("tracker", "createIssue", "projectKey");
  ASSERT_TRUE(s.decisions->get(key).has_value());
  EXPECT_EQ((*s.decisions->get(key))["tool"], "searchProjects");
  EXPECT_EQ(parse_json(read_text(s.dir / "decisions.json"))[key]["tool"], "searchProjects");

  // A tool picked by hand must be one of the lookups; the write tools are not.
  for (const char* forced : {"deleteIssue", "createIssue", "searchprojects"}) {
    // Names must match exactly here: `searchprojects` is refused, although a task's own suggested
    // tool is matched without regard to case. The refusal still lists the tools that can be
    // chosen.
    FieldOptionsAnswer refused = s.tasks->field_options(task.id, {.field = "projectKey", .tool = forced});
    EXPECT_FALSE(refused.ok) << forced;
    EXPECT_EQ(refused.error, "that tool is not an available lookup tool here") << forced;
    EXPECT_EQ(refused.lookup_tools, names({"searchProjects"})) << forced;
  }

  // A server without read-only tools has nothing to search.
  s.tools.set_tools("tracker", {tool("createIssue", kIssueSchema), tool("deleteIssue")});
  // The decision saved above still names searchProjects for this field, yet it does not bring the
  // tool back once the server no longer lists it.
  FieldOptionsAnswer none = s.tasks->field_options(task.id, {.field = "projectKey"});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, "no read-only lookup tools available on this server");
  EXPECT_TRUE(none.lookup_tools.empty());
  // Covers the whole test: neither the search nor the refusals asked the model anything.
  EXPECT_EQ(s.llm.completion_requests().size(), 0u);
}

TEST(TaskServiceExecute, EachOutcomeIsRecordedOnTheTask) {
  struct Case {
    const char* name;
    bool dry_run;
    std::string tool;
    std::string status;  // the task's status afterwards
    std::size_t calls;   // of the tool
    std::int64_t counted;
  };
  // A dry run makes no call and leaves the task approved, so it can still be executed for real. A
  // call the tool refuses was made but is not counted as executed, so that row has 1 call and a
  // count of 0.
  const std::vector<Case> cases = {
      {"dry run", true, "createIssue", "approved", 0, 0},
      {"live", false, "createIssue", "executed", 1, 1},
      {"the tool refuses", false, "deleteIssue", "failed", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services s(c.dry_run);
    Task task = s.add("File the login bug", c.tool);
    // All three fields the schema requires are present, so the execute can send them exactly as
    // reviewed.
    const json reviewed{{"summary", "Fix the login bug"}, {"projectKey", "WEB"}, {"assigneeId", "u-42"}};
    s.tasks->update_task(task.id, json{{"tool_arguments", reviewed}});

    Execution done = s.tasks->execute(task.id);
    EXPECT_EQ(status_text(done.task.status), c.status) << done.result;
    // The result is the same in three places: the answer, the task inside the answer and the task
    // in the store.
    EXPECT_EQ(done.task.execution_result, done.result);
    EXPECT_EQ(s.store->get(task.id)->execution_result, done.result);
    auto calls = s.calls_of(c.tool);
    ASSERT_EQ(calls.size(), c.calls);
    if (c.calls) {
      EXPECT_EQ(calls[0]["arguments"], reviewed);
    }
    EXPECT_EQ(s.executed_count(), c.counted);
    const std::string audit = read_file(s.dir / "audit.log").value_or("");
    // Both sides are booleans: the audit entry must exist for each live execute, including the one
    // the tool refused, and must be absent after a dry run.
    EXPECT_EQ(audit.find("\"task_executed\"") != std::string::npos, !c.dry_run);
    EXPECT_EQ(s.llm.completion_requests().size(), 0u) << "reviewed arguments need no draft";
  }
}

// Each refusal is a typed failure whose text the route answers under its status.
TEST(TaskServiceRefusals, TypedFailuresWithTheirStatusAndText) {
  Services s;
  // `none` is the stored value for a task without a tool, so it leads to the refusals about having
  // no tool rather than to the one about an unlisted tool.
  Task none = s.add("Just remember this", "none");
  Task elsewhere = s.add("Use a tool nobody has", "unknownTool");
  Task issue = s.add("File the bug", "createIssue");
  Task pending = s.add("File the other bug", "createIssue", false);
  // The message quotes the tool name as stored, in lower case, although the task was added with
  // `unknownTool`.
  const std::string not_listed =
      "tool 'unknowntool' is not on any enabled MCP server (run Discover in Settings \u2192 MCP)";
  // The same mapping from failure types to statuses is used to judge every case, so a new failure
  // type must be registered there before it can pass here.
  ErrorMap errors;
  register_error_statuses(errors);
  struct Case {
    const char* name;
    std::function<void()> call;
    int status;
    std::string detail;
  };
  const std::string ghost = "0123456789abcdef";
  // The order of checks matters to the texts. An unknown task with a blank field answers 404 for
  // the task, and the complaint about the field appears once task and tool are both in order.
  const std::vector<Case> cases = {
      {"prepare, no task", [&] { s.tasks->prepare(ghost); }, 404, "no such task"},
      {"schema, no task", [&] { s.tasks->tool_schema(ghost); }, 404, "no such task"},
      {"options, no task", [&] { s.tasks->field_options(ghost, {.field = ""}); }, 404, "no such task"},
      {"execute, no task", [&] { s.tasks->execute(ghost); }, 404, "no such task"},
      {"get, no task", [&] { s.tasks->task(ghost); }, 404, "no such task"},
      {"delete, no task", [&] { s.tasks->delete_task(ghost); }, 404, "task not found"},
      {"prepare, no tool", [&] { s.tasks->prepare(none.id); }, 400, "task has no execution tool to prepare"},
      {"schema, no tool", [&] { s.tasks->tool_schema(none.id); }, 400, "task has no execution tool"},
      {"options, no tool", [&] { s.tasks->field_options(none.id, {.field = "x"}); }, 400, "task has no execution tool"},
      {"prepare, unlisted", [&] { s.tasks->prepare(elsewhere.id); }, 400, not_listed},
      {"schema, unlisted", [&] { s.tasks->tool_schema(elsewhere.id); }, 400, not_listed},
      {"options, no field", [&] { s.tasks->field_options(issue.id, {.field = "  "}); }, 400, "field is required"},
      {"execute, not approved", [&] { s.tasks->execute(pending.id); }, 409,
       "task " + pending.id + " is 'pending', must be 'approved' to dispatch"},
      {"save, reserved id",
       [&] {
         s.mcp->save_servers({mcp::ServerEntry::from_json({{"id", "store-content-key"}})});
       },
       400, "server id 'store-content-key' is reserved; choose another id"},
      {"save, shared id",
       [&] {
         // The first entry has no id, so one is made from its name: `Jira` becomes `jira` and
         // collides with the second entry's explicit id.
         s.mcp->save_servers(
             {mcp::ServerEntry::from_json({{"name", "Jira"}}), mcp::ServerEntry::from_json({{"id", "jira"}})});
       },
       400, "two MCP servers share the id 'jira'; rename one of them"},
  };
  // Taken after the setup, so the comparison at the end covers just the refused calls.
  const std::string queue_before = read_text(s.dir / "data" / "queue.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // ADD_FAILURE records the failure without throwing, so the loop goes on to the remaining
      // cases.
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      auto answer = errors.answer(e);
      // There is no value for a failure whose type has no registered status, and reading the
      // answer would then be invalid, so the test stops here.
      ASSERT_TRUE(answer.has_value()) << e.what();
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(parse_json(answer->body), json({{"detail", c.detail}}));
    }
  }
  EXPECT_EQ(read_text(s.dir / "data" / "queue.json"), queue_before);
  // The tracker is still the one configured server, so neither refused save replaced the list.
  EXPECT_EQ(s.config.read([](const AppConfig& c) { return c.mcp_servers; }).size(), 1u);
  EXPECT_TRUE(s.calls_of("createIssue").empty());
  EXPECT_EQ(s.llm.completion_requests().size(), 0u);
}

}  // namespace
}  // namespace brelvo::testing::service_test
