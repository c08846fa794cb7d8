// The task preparation and execution routes end to end: the real backend, the fake language-model
// server as an "openai_compatible" provider, the scripted stdio tool server as a real child
// process and a streamable-HTTP tool server, configured and discovered through the settings routes.
#include "fakes/fake_llm_server.h"
#include "fakes/fake_mcp_http.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

namespace brelvo::testing {
namespace {

namespace oa = openai_replies;

// Builds the content array of a tool result: one block of type "text". JSON passed in stays a
// string inside that block, so a reader of the result has to parse it a second time.
json text_content(const std::string& text) {
  return json::array({{{"type", "text"}, {"text", text}}});
}

// Three fields are required and priority is optional. The prepare tests depend on that split: a
// draft without projectKey or assigneeId is incomplete, one without priority is not. Replies are
// compared with this whole object, descriptions included.
const json kIssueSchema = json::parse(R"({"type": "object",
  "properties": {"summary": {"type": "string"},
                 "projectKey": {"type": "string", "description": "Key of the project"},
                 "assigneeId": {"type": "string"},
                 "priority": {"type": "string"}},
  "required": ["summary", "projectKey", "assigneeId"]})");

// Each row offers three candidates for a project: a numeric id, a short key and a name. The
// field-options test expects the key as value and the name as label, so the second row becomes
// "WEB" / "Website" and the id 8 does not appear.
const std::string kProjects =
    R"([{"id": 7, "key": "OPS", "name": "Operations"}, {"id": 8, "key": "WEB", "name": "Website"}])";

json tool(const std::string& name, const json& schema = json::object(), const std::string& description = "") {
  return json{{"name", name}, {"description", description}, {"inputSchema", schema}};
}

// The tracker's tools, chosen to fall on both sides of the lookup rule. searchProjects and
// getServerInfo are the two the tests expect in lookup_tools, in this order; the create and delete
// tools must stay out. The optional cloudId of searchProjects lets a test see whether unsaved
// dialog values reach a lookup.
json tracker_tools() {
  json any_object = json::parse(R"({"type": "object", "properties": {"summary": {"type": "string"}}})");
  return json::array({
      tool("createIssue", kIssueSchema, "Create an issue in the tracker"),
      tool("searchProjects",
           json::parse(
               R"({"type": "object", "properties": {"query": {"type": "string"}, "cloudId": {"type": "string"}}})"),
           "Search projects"),
      tool("getServerInfo", json::parse(R"({"type": "object", "properties": {}})"), "Server version"),
      tool("deleteIssue", any_object, "Delete an issue"),
      tool("createFailing", any_object, "Always refused"),
      tool("createSlow", any_object, "Takes its time"),
  });
}

// Points XDG_RUNTIME_DIR at a folder under the suite's temp dir, so the backend does not work with
// the runtime folder of whoever runs the tests. The folder is created before its path is handed
// out.
std::map<std::string, std::string> file_mode_env(const TempDir& dir) {
  fs::create_directories(dir / "runtime");
  return {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", (dir / "runtime").string()}};
}

// One backend and two fake tool servers serve the whole suite; SetUp resets tasks, dry-run mode
// and the fakes between tests. The tracker log, audit log, diagnostics, usage counter and saved
// lookup decisions keep growing. Tests therefore compare against a count taken beforehand, filter
// by task id or look at the last entry. A test that changes prompts, the model key or the server
// list puts them back itself.
class ExecutionRoutes : public ::testing::Test {
 protected:
  // The order matters: the pipe and the script file must exist before the backend can launch the
  // tracker with them, and both HTTP fakes must be up before their URLs go into the configuration,
  // since servers() reads remote_->url().
  static void SetUpTestSuite() {
    env_dir_ = new TempDir();
    gate_path_ = (*env_dir_ / "slow-gate").string();
    // The gate is a named pipe: opening it for reading blocks until someone opens it for writing,
    // and the other way round. That holds a createSlow call for as long as a test wants, without
    // timed sleeps.
    ASSERT_EQ(::mkfifo(gate_path_.c_str(), 0600), 0);
    write_script();
    llm_ = new FakeLlmServer(FakeLlmServer::Flavor::OpenAI);
    // The callback reads the flag at each check, so a test can turn the server from accepting to
    // refusing without restarting it. The flag is atomic because the callback may run on another
    // thread than the test's.
    remote_ = new FakeMcpHttpServer({.accept_bearer = [](const std::string&) { return remote_allows_.load(); },
                                     .tools = json::array({tool("remoteCreate", json::parse(R"({"type": "object"})"))}),
                                     .results = json{{"remoteCreate", {{"content", text_content("made")}}}}});
    // Usage statistics are switched on because executed_count() reads the counter file they
    // produce.
    json config{{"llm", {{"provider", "openai_compatible"}, {"model", "m"}, {"base_url", llm_->base_url()}}},
                {"diagnostics", {{"usage_stats_enabled", true}}}};
    backend_ = new BackendProcess({.env = file_mode_env(*env_dir_), .config_json = dumps_pretty(config)});
    // Saving the servers and discovering their tools are separate requests. Discovery runs once
    // here; later tests rely on the tool lists it left behind, and the first test checks that
    // reading a schema starts no new tracker process.
    ASSERT_EQ(backend_->request("PUT", "/config/mcp", dumps_compact(json{{"servers", servers()}})).status, 200);
    for (const auto& server : servers()) {
      json found = backend_->post("/config/mcp/discover", server).json_body();
      ASSERT_EQ(found["ok"], true) << found;
    }
  }
  // The backend goes first, while the servers it talks to are still up. The folder goes last,
  // because it holds the script, the pipe and the log that the tracker process uses.
  static void TearDownTestSuite() {
    backend_->stop();
    delete backend_;
    delete remote_;
    delete llm_;
    delete env_dir_;
  }
  // Runs before each test and returns the shared backend to a known state: no tasks, dry run on, a
  // remote server that accepts, and a model that answers "[]" unless a test says otherwise.
  void SetUp() override {
    // The board is copied into a local value first, so deleting tasks on the backend does not
    // disturb the loop.
    const json board = backend_->get("/tasks").json_body();
    for (const auto& t : board["tasks"])
      ASSERT_EQ(backend_->request("DELETE", "/tasks/" + t["id"].get<std::string>()).status, 200);
    ASSERT_EQ(backend_->request("PUT", "/config/execution", R"({"dry_run": true})").status, 200);
    llm_->set_handler({});
    llm_->set_key_echo_refusal(false);
    llm_->set_default_reply(oa::chat("[]"));
    // Several tests expect exact totals, such as 0 or 1 model requests, so the record has to be
    // empty when the test body starts.
    llm_->clear_requests();
    remote_allows_ = true;
  }

  // With false, the same list comes back with the tracker switched off; everything else stays
  // equal, so a test can toggle that one property and restore it by calling servers() again. Needs
  // env_dir_ and remote_ to be set.
  static json servers(bool tracker_enabled = true) {
    json tracker{{"id", "tracker"},
                 {"name", "Tracker"},
                 {"transport", "stdio"},
                 {"command", BRELVO_FAKE_MCP_STDIO},
                 {"args", {(*env_dir_ / "script.json").string()}},
                 {"enabled", tracker_enabled}};
    json remote{{"id", "remote"},
                {"name", "Remote"},
                {"transport", "http"},
                {"url", remote_->url()},
                {"headers", {{"Authorization", "Bearer fixed"}}}};
    return json::array({tracker, remote});
  }
  // Fixes the tracker's behaviour for the whole suite. createIssue gives its key both as JSON text
  // and as structured content, with the link named "self" in one and "url" in the other.
  // createFailing sets isError, which makes it a refusal by the tool rather than a transport
  // failure. createSlow is tied to the pipe.
  static void write_script() {
    json issue_result{{"content", text_content(R"({"key": "WEB-12", "self": "http://tracker.test/browse/WEB-12"})")},
                      {"structuredContent", {{"key", "WEB-12"}, {"url", "http://tracker.test/browse/WEB-12"}}}};
    json script{{"log", (*env_dir_ / "tracker.jsonl").string()},
                {"tools", tracker_tools()},
                {"results",
                 {{"createIssue", issue_result},
                  {"createSlow", {{"content", text_content("slow done")}}},
                  {"createFailing", {{"content", text_content("project is archived")}, {"isError", true}}},
                  {"searchProjects", {{"content", text_content(kProjects)}}}}},
                {"gates", {{"createSlow", gate_path_}}}};
    write_text(*env_dir_ / "script.json", dumps_compact(script));
  }

  // The tracker's events so far.
  static std::vector<json> tracker_log() {
    std::vector<json> out;
    // A log that does not exist yet reads as empty text and gives no events. The whole file is
    // read again on each call, so polling with wait_until sees new lines.
    std::istringstream in(read_file(*env_dir_ / "tracker.jsonl").value_or(""));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(parse_json(line));
    return out;
  }
  static std::size_t tracker_starts() {
    std::size_t n = 0;
    // Adds 1 for each "start" event, since a true comparison converts to 1. An unchanged total
    // proves that a request did not launch the tracker again.
    for (const auto& e : tracker_log()) n += e["event"] == "start";
    return n;
  }
  // The params of every tools/call of `name` the tracker received.
  static std::vector<json> calls_of(const std::string& name) {
    std::vector<json> out;
    // The order of the conditions matters: "message" is read once the event is known to be one,
    // and "params" once the method is tools/call. Other messages may lack these keys, and [] on a
    // const json needs the key to exist. value() turns a missing method or name into "".
    for (const auto& e : tracker_log())
      if (e["event"] == "message" && e["message"].value("method", "") == "tools/call" &&
          e["message"]["params"].value("name", "") == name)
        out.push_back(e["message"]["params"]);
    return out;
  }

  // Puts one task on the board and returns it as the backend sent it: pending after the import, or
  // the approved version from the status reply. The result is a snapshot that later changes do not
  // touch; stored_task() fetches the current state.
  static json import_task(const std::string& text, const std::string& tool, bool approve) {
    json added =
        backend_
            ->post(
                "/tasks/import",
                json::array({{{"task", text}, {"context", "Bo raised it in the standup"}, {"suggested_tool", tool}}}))
            .json_body()["added"];
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and so do not
    // compile in a function that returns json.
    EXPECT_EQ(added.size(), 1u);
    json task = added[0];
    if (approve) {
      auto r = backend_->post("/tasks/" + task["id"].get<std::string>() + "/status", json{{"status", "approved"}});
      EXPECT_EQ(r.status, 200) << r.body;
      task = r.json_body();
    }
    return task;
  }
  // Takes nothing but the id from the task, so a bare object with an "id" is enough to address a
  // task that does not exist.
  static HttpResult route(const std::string& method, const json& task, const std::string& what,
                          const std::string& body = "") {
    return backend_->request(method, "/tasks/" + task["id"].get<std::string>() + "/" + what, body);
  }
  // Returns after the backend has answered, so a live call held at the gate blocks the calling
  // thread. Tests that need to act meanwhile run it through std::async.
  static HttpResult execute(const json& task) { return route("POST", task, "execute"); }
  static HttpResult field_options(const json& task, const json& body) {
    return route("POST", task, "field-options", dumps_compact(body));
  }
  static json stored_task(const json& task) {
    return backend_->get("/tasks/" + task["id"].get<std::string>()).json_body();
  }
  // Collects matching lines from the whole suite, not just the current test, so callers use back()
  // for the latest. back() needs at least one match, which the request made just before has to
  // have logged.
  static std::vector<json> diag(const std::string& event) {
    std::vector<json> out;
    for (auto& l : backend_->diagnostics_lines())
      if (l["event"] == event) out.push_back(std::move(l));
    return out;
  }
  static json usage() {
    // Without a statistics file the result is an empty object, which executed_count() reads as 0.
    auto text = read_file(backend_->config_path().parent_path() / "usage-stats.json");
    return text ? parse_json(*text) : json::object();
  }
  static std::int64_t executed_count() {
    json u = usage();
    // Accepts the counter either inside a "counters" object or at the top level, and gives 0 when
    // it is absent.
    return u.contains("counters") ? u["counters"].value("tasks_executed", 0) : u.value("tasks_executed", 0);
  }
  static fs::path decisions_path() { return backend_->config_path().parent_path() / "field-options-decisions.json"; }
  // The three exchanges of a prepare: a draft without the project and with an invented assignee,
  // the decision to search projects, a re-draft that takes the project from the result.
  static void script_prepare_replies() {
    // The replies are used in the order they are pushed. "u-999" occurs neither in the task nor in
    // the project list, which is what makes it an invented value.
    llm_->push_reply(oa::chat(R"({"summary": "Fix the login bug", "assigneeId": "u-999"})"));
    llm_->push_reply(oa::chat(R"({"tool": "searchProjects", "arguments": {"query": "web"}})"));
    // The re-draft repeats "u-999" on purpose: the assignee must be dropped from the final
    // arguments as well, not just from the first draft. "WEB" is a key in kProjects, so it can be
    // traced to the lookup.
    llm_->push_reply(oa::chat(R"({"summary": "Fix the login bug", "projectKey": "WEB", "assigneeId": "u-999"})"));
  }

  // Static because the suite-wide setup and teardown are static functions. The fixture owns what
  // these pointers refer to: SetUpTestSuite creates the objects and TearDownTestSuite deletes
  // them.
  static TempDir* env_dir_;
  static std::string gate_path_;
  static FakeLlmServer* llm_;
  static FakeMcpHttpServer* remote_;
  static std::atomic<bool> remote_allows_;
  static BackendProcess* backend_;
};

TempDir* ExecutionRoutes::env_dir_ = nullptr;
std::string ExecutionRoutes::gate_path_;
FakeLlmServer* ExecutionRoutes::llm_ = nullptr;
FakeMcpHttpServer* ExecutionRoutes::remote_ = nullptr;
std::atomic<bool> ExecutionRoutes::remote_allows_{true};
BackendProcess* ExecutionRoutes::backend_ = nullptr;

// The steps build on each other: the arguments reviewed in step 3 are the ones previewed in step 4
// and sent in step 5. The task is imported with the tool written "createissue" while the server
// offers "createIssue", so each step also covers finding a tool regardless of case.
TEST_F(ExecutionRoutes, ApprovedTaskPreparedReviewedPreviewedThenExecutedLive) {
  // 1. Imported and approved on the board; the schema comes from the cache alone.
  json task = import_task("Fix the login bug on the website", "createissue", true);
  std::string audit = read_text(backend_->data_dir() / "audit.log");
  EXPECT_NE(audit.find("\"task_status\""), std::string::npos);
  // Taken before the schema request, so the comparison below shows that this request alone started
  // no process.
  const std::size_t starts = tracker_starts();
  auto schema = route("GET", task, "tool-schema");
  ASSERT_EQ(schema.status, 200) << schema.body;
  EXPECT_EQ(schema.json_body(),
            json({{"ok", true}, {"tool", "createIssue"}, {"schema", kIssueSchema}, {"server_id", "tracker"}}));
  EXPECT_EQ(llm_->request_count(), 0u);
  EXPECT_EQ(tracker_starts(), starts);

  // 2. Prepare: one lookup fills the project, the invented assignee is dropped.
  script_prepare_replies();
  auto prepared = route("POST", task, "prepare");
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  json p = prepared.json_body();
  EXPECT_EQ(p["ok"], true) << p;
  // The first draft has summary and "u-999"; the lookup leads to projectKey "WEB"; "u-999" is then
  // removed. Two of the three required fields remain, and assigneeId is reported both as missing
  // and as unverified.
  EXPECT_EQ(p["arguments"], json({{"summary", "Fix the login bug"}, {"projectKey", "WEB"}}));
  EXPECT_EQ(p["missing"], json({"assigneeId"}));
  EXPECT_EQ(p["unverified"], json({"assigneeId"}));
  EXPECT_EQ(p["lookups"], json::parse(R"([{"tool": "searchProjects", "ok": true}])"));
  EXPECT_EQ(p["schema"], kIssueSchema);
  EXPECT_EQ(p["tool"], "createIssue");
  EXPECT_EQ(p["server_id"], "tracker");
  EXPECT_EQ(p["task"]["tool_arguments"], p["arguments"]);
  ASSERT_EQ(calls_of("searchProjects").size(), 1u);
  EXPECT_EQ(calls_of("searchProjects")[0]["arguments"], json({{"query", "web"}}));
  // One request each for the draft, the choice of lookup and the re-draft.
  EXPECT_EQ(llm_->completion_requests().size(), 3u);
  // Reads the queue file itself rather than asking a route, to show that the prepared arguments
  // reached the disk. user_edited is already true here, before the user has patched anything.
  json queued;
  for (const auto& t : parse_json(read_text(backend_->data_dir() / "queue.json")))
    if (t["id"] == task["id"]) queued = t;
  EXPECT_EQ(queued["tool_arguments"], p["arguments"]);
  EXPECT_EQ(queued["user_edited"], true);
  json info = diag("tool_prepare").back();
  EXPECT_EQ(info["level"], "info");
  // The log keeps the task's own spelling "createissue", while the reply above uses the server's
  // "createIssue". It also records lookups and unverified as counts, not as lists. The pool of 2
  // is searchProjects and getServerInfo.
  EXPECT_EQ(info["fields"], json({{"id", task["id"]},
                                  {"tool", "createissue"},
                                  {"ok", true},
                                  {"missing", {"assigneeId"}},
                                  {"lookups", 1},
                                  {"lookup_pool", 2},
                                  {"unverified", 1}}));

  // 3. Review: the user fills the assignee and leaves an empty priority.
  json reviewed{{"summary", "Fix the login bug"}, {"projectKey", "WEB"}, {"assigneeId", "u-42"}, {"priority", nullptr}};
  auto patched = backend_->request("PATCH", "/tasks/" + task["id"].get<std::string>(),
                                   dumps_compact(json{{"tool_arguments", reviewed}}));
  ASSERT_EQ(patched.status, 200) << patched.body;

  // Candidate values on the deterministic path: no model request; the dialog's unsaved cloudId
  // reaches the lookup.
  const std::size_t exchanges = llm_->request_count();
  // The blanks around the field name are deliberate: the answer must carry the trimmed
  // "projectKey".
  auto options = field_options(task, {{"field", " projectKey "}, {"values", {{"cloudId", "c-1"}}}});
  ASSERT_EQ(options.status, 200) << options.body;
  EXPECT_EQ(options.json_body(), json::parse(R"({"ok": true, "field": "projectKey",
      "options": [{"value": "OPS", "label": "Operations"}, {"value": "WEB", "label": "Website"}],
      "tool": "searchProjects", "error": null, "needs_auth": false,
      "lookup_tools": ["searchProjects", "getServerInfo"], "manual": false})"));
  EXPECT_EQ(llm_->request_count(), exchanges);
  EXPECT_EQ(calls_of("searchProjects").back()["arguments"], json({{"cloudId", "c-1"}}));
  ASSERT_TRUE(fs::exists(decisions_path()));
  // Masking with perms::all leaves the ordinary permission bits, which must be exactly read and
  // write for the owner (0600).
  EXPECT_EQ(fs::status(decisions_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A decision is stored per server, tool and field, joined by "|" and using the server's spelling
  // of the tool.
  const std::string key = "tracker|createIssue|projectKey";
  EXPECT_EQ(parse_json(read_text(decisions_path()))[key]["tool"], "searchProjects");

  // A repeat uses the cached decision and leaves the file alone: a blank line added by hand would
  // be gone after any save.
  const std::string saved = read_text(decisions_path());
  {
    std::ofstream out(decisions_path(), std::ios::app);
    out << "\n";
  }
  ASSERT_EQ(field_options(task, {{"field", "projectKey"}}).json_body()["ok"], true);
  EXPECT_EQ(read_text(decisions_path()), saved + "\n");

  // Reset forgets it first; the search settles on it again.
  auto reset = field_options(task, {{"field", "projectKey"}, {"reset", true}});
  EXPECT_EQ(reset.json_body()["ok"], true);
  // Equal to the text from before the blank line was added, so the file really was written again,
  // with the same decision in it.
  EXPECT_EQ(read_text(decisions_path()), saved);
  EXPECT_EQ(parse_json(read_text(decisions_path()))[key]["tool"], "searchProjects");

  // Only a lookup tool can be picked by hand.
  for (const char* forced : {"deleteIssue", "createIssue", "searchprojects"}) {
    EXPECT_EQ(field_options(task, {{"field", "projectKey"}, {"tool", forced}}).json_body(),
              json::parse(R"({"ok": false, "field": "projectKey", "options": [], "tool": null,
                  "error": "that tool is not an available lookup tool here", "needs_auth": false,
                  "lookup_tools": ["searchProjects", "getServerInfo"], "manual": false})"))
        << forced;
  }
  EXPECT_EQ(llm_->request_count(), exchanges);

  // 4. Dry run (the default): a preview, still approved, nothing called, nothing counted.
  const std::int64_t counted = executed_count();
  auto preview = execute(task);
  ASSERT_EQ(preview.status, 200) << preview.body;
  json pv = preview.json_body();
  EXPECT_EQ(pv["task"]["status"], "approved");
  EXPECT_EQ(pv["result"]["status"], "dry_run");
  // Still includes the null priority: the preview shows the arguments as reviewed, before pruning.
  EXPECT_EQ(pv["result"]["arguments"], reviewed);
  // The same result must appear in the reply, in the task inside the reply and in the task fetched
  // afresh.
  EXPECT_EQ(pv["task"]["execution_result"], pv["result"]);
  EXPECT_EQ(stored_task(task)["execution_result"], pv["result"]);
  EXPECT_TRUE(calls_of("createIssue").empty());
  EXPECT_EQ(executed_count(), counted);

  // 5. Live: one call with the reviewed arguments, nulls pruned.
  ASSERT_EQ(backend_->request("PUT", "/config/execution", R"({"dry_run": false})").status, 200);
  auto live = execute(task);
  ASSERT_EQ(live.status, 200) << live.body;
  json lv = live.json_body();
  EXPECT_EQ(lv["task"]["status"], "executed") << lv;
  EXPECT_EQ(lv["result"]["status"], "done");
  EXPECT_EQ(lv["result"]["dry_run"], false);
  // The headline, link and fields are derived from the tool's answer: key "WEB-12" gives "Created
  // WEB-12" and the "Key" entry.
  EXPECT_EQ(lv["result"]["result"]["headline"], "Created WEB-12");
  EXPECT_EQ(lv["result"]["result"]["url"], "http://tracker.test/browse/WEB-12");
  EXPECT_EQ(lv["result"]["result"]["fields"]["Key"], "WEB-12");
  EXPECT_EQ(stored_task(task)["execution_result"], lv["result"]);
  auto calls = calls_of("createIssue");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["arguments"],
            json({{"summary", "Fix the login bug"}, {"projectKey", "WEB"}, {"assigneeId", "u-42"}}));
  EXPECT_EQ(executed_count(), counted + 1);
  json dispatched = diag("tool_dispatch").back();
  EXPECT_EQ(dispatched["fields"], json({{"id", task["id"]}, {"tool", "createissue"}, {"dry_run", false}}));

  // An executed task is not dispatched again.
  auto again = execute(task);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json_body()["detail"],
            "task " + task["id"].get<std::string>() + " is 'executed', must be 'approved' to dispatch");
  EXPECT_EQ(calls_of("createIssue").size(), 1u);
}

// Three ways an execution can go wrong: the tool refuses, the server refuses the sign-in, or the
// task is not approved. The first two end in "failed" with the reason on the task; the third
// changes nothing. The executed counter stays put for all of them.
TEST_F(ExecutionRoutes, ExecutionFailuresAreRecordedOnTheTask) {
  ASSERT_EQ(backend_->request("PUT", "/config/execution", R"({"dry_run": false})").status, 200);
  const std::int64_t counted = executed_count();

  // The tool's own error.
  json failing = import_task("Archive the old project", "createFailing", true);
  // Storing arguments first keeps the model out of this test: with none stored, a live execution
  // would ask it to build them.
  ASSERT_EQ(
      backend_
          ->request("PATCH", "/tasks/" + failing["id"].get<std::string>(), R"({"tool_arguments": {"summary": "old"}})")
          .status,
      200);
  json f = execute(failing).json_body();
  EXPECT_EQ(f["task"]["status"], "failed");
  EXPECT_EQ(f["result"], json({{"error", "MCP tool 'createFailing' returned an error: project is archived"}}));
  EXPECT_EQ(f["task"]["execution_result"], f["result"]);
  json warned = diag("tool_failed").back();
  EXPECT_EQ(warned["level"], "warn");
  EXPECT_EQ(warned["fields"], json({{"id", failing["id"]},
                                    {"tool", "createfailing"},
                                    {"dry_run", false},
                                    {"error", "MCP tool 'createFailing' returned an error: project is archived"},
                                    {"needs_auth", false}}));

  // An HTTP server refusing the sign-in.
  json remote = import_task("Create it remotely", "remoteCreate", true);
  ASSERT_EQ(
      backend_->request("PATCH", "/tasks/" + remote["id"].get<std::string>(), R"({"tool_arguments": {"title": "x"}})")
          .status,
      200);
  // Flipped after setup has discovered the server, so the tool is known and the refusal is met at
  // the call itself. SetUp turns it back on for the next test.
  remote_allows_ = false;
  json r = execute(remote).json_body();
  EXPECT_EQ(r["task"]["status"], "failed");
  EXPECT_EQ(r["result"]["needs_auth"], true);
  EXPECT_EQ(r["result"]["server_id"], "remote");
  // The message for the user names the server by its display name, "Remote"; server_id carries the
  // id, "remote".
  EXPECT_NE(r["result"]["error"].get<std::string>().find("sign in to 'Remote' again"), std::string::npos);
  EXPECT_EQ(diag("tool_failed").back()["fields"]["needs_auth"], true);

  // A pending task is refused and stays as it was.
  json pending = import_task("Not yet approved", "createIssue", false);
  auto refused = execute(pending);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json_body()["detail"],
            "task " + pending["id"].get<std::string>() + " is 'pending', must be 'approved' to dispatch");
  // Compares the entire task with its snapshot from the import, so any changed or added field
  // would show.
  EXPECT_EQ(stored_task(pending), pending);
  EXPECT_EQ(executed_count(), counted);
}

// With no server behind the tool there is nothing to preview, so even a dry run closes the task as
// "executed" and counts it. A tool that is offered behaves differently: its dry run leaves the
// task approved and uncounted.
TEST_F(ExecutionRoutes, AToolWithoutAnExecutorIsNotedInBothModes) {
  for (bool dry_run : {true, false}) {
    ASSERT_EQ(backend_->request("PUT", "/config/execution", dumps_compact(json{{"dry_run", dry_run}})).status, 200);
    // Read again on each pass, because the pass before has already raised the counter by one.
    const std::int64_t counted = executed_count();
    json task = import_task(std::string("Call the vendor ") + (dry_run ? "today" : "tomorrow"), "phonebook", true);
    json out = execute(task).json_body();
    EXPECT_EQ(out["task"]["status"], "executed") << dry_run;
    EXPECT_EQ(out["result"]["status"], "noted") << dry_run;
    EXPECT_EQ(out["result"]["dry_run"], dry_run);
    EXPECT_EQ(out["result"]["note"], "no tool server offers 'phonebook'; kept for manual handling") << dry_run;
    EXPECT_EQ(executed_count(), counted + 1) << dry_run;
  }
}

// A mistyped tool runs nothing and says which name nobody offers; the stored task keeps the note
// for the card.
TEST_F(ExecutionRoutes, AMistypedToolIsNamedInTheResult) {
  ASSERT_EQ(backend_->request("PUT", "/config/execution", R"({"dry_run": false})").status, 200);
  const std::size_t calls = calls_of("createIssue").size();
  json task = import_task("File the login bug", "creatissue", true);
  json out = execute(task).json_body();
  // The result's tool is "none"; the name as typed survives in the note, which is why the note has
  // to quote it.
  EXPECT_EQ(out["result"]["tool"], "none");
  EXPECT_EQ(out["result"]["note"], "no tool server offers 'creatissue'; kept for manual handling");
  EXPECT_EQ(stored_task(task)["execution_result"]["note"], out["result"]["note"]);
  EXPECT_EQ(stored_task(task)["status"], "executed") << "kept for manual handling, never dropped";
  EXPECT_EQ(calls_of("createIssue").size(), calls);
}

// While a live call runs, nothing else may change its task: the outcome is recorded on the task
// as it was, once, with one audit line.
TEST_F(ExecutionRoutes, AnExecutingTaskRefusesChangesUntilItsOutcomeIsRecorded) {
  ASSERT_EQ(backend_->request("PUT", "/config/execution", R"({"dry_run": false})").status, 200);
  json task = import_task("Run the slow export", "createSlow", true);
  const std::string id = task["id"].get<std::string>();
  ASSERT_EQ(backend_->request("PATCH", "/tasks/" + id, R"({"tool_arguments": {"summary": "s"}})").status, 200);
  const std::size_t held = calls_of("createSlow").size();
  // launch::async forces a separate thread. A deferred call would not start until get(), and the
  // wait below would never see the tool being called.
  auto running = std::async(std::launch::async, [&] { return execute(task); });
  // The tracker's log is the proof that the call is in progress. Sending the changes before that
  // point could reach a task that is not yet executing. The 60 seconds are an upper limit, not a
  // delay.
  ASSERT_TRUE(wait_until([&] { return calls_of("createSlow").size() == held + 1; }, std::chrono::seconds(60)));

  // Covers the ways a user could alter the task meanwhile: reject it, send it back to pending,
  // edit its text or delete it. Each must be refused with 409 and the same text.
  const struct {
    std::string method, path, body;
  } changes[] = {
      {"POST", "/tasks/" + id + "/status", R"({"status": "rejected"})"},
      {"POST", "/tasks/" + id + "/status", R"({"status": "pending"})"},
      {"PATCH", "/tasks/" + id, R"({"task": "Something else"})"},
      {"DELETE", "/tasks/" + id, ""},
  };
  for (const auto& c : changes) {
    auto r = backend_->request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 409) << c.method << " " << c.path << " " << r.body;
    EXPECT_EQ(r.json_body()["detail"], "task " + id + " is already executing") << c.method << " " << c.path;
  }
  json during = stored_task(task);
  // Being executed is not a stored status: the task still reads "approved" while the call runs.
  EXPECT_EQ(during["status"], "approved");
  EXPECT_EQ(during["task"], "Run the slow export");
  {
    // The inner block is needed: leaving it closes the stream, which flushes "go" into the pipe.
    // With the stream still open, the text could sit in its buffer while get() waits for a call
    // that cannot finish.
    std::ofstream gate(gate_path_);
    gate << "go\n";
  }
  auto done = running.get();
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json_body()["task"]["status"], "executed");
  EXPECT_EQ(stored_task(task)["execution_result"]["content"], json::array({"slow done"}));

  std::vector<json> executed;
  std::istringstream audit(read_text(backend_->data_dir() / "audit.log"));
  for (std::string line; std::getline(audit, line);) {
    json entry = parse_json(line);
    // The audit log covers the whole suite, so entries are matched by task id as well as by event.
    if (entry["event"] == "task_executed" && entry["id"] == id) executed.push_back(entry);
  }
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0]["tool"], "createslow");
  EXPECT_EQ(executed[0]["status"], "executed");

  // Released, the task is the user's again.
  EXPECT_EQ(backend_->request("DELETE", "/tasks/" + id).status, 200);
}

// Without reviewed arguments the live call builds them now, with the user's "tool_args" prompt.
TEST_F(ExecutionRoutes, UnreviewedArgumentsAreBuiltAtExecution) {
  // The prompt is a backend setting that SetUp does not reset, so the last line of this test
  // clears it again.
  ASSERT_EQ(
      backend_->request("PUT", "/config/prompts", R"({"prompts": {"tool_args": "Prefer short summaries."}})").status,
      200);
  ASSERT_EQ(backend_->request("PUT", "/config/execution", R"({"dry_run": false})").status, 200);
  // The text itself contains "WEB" and "u-42", so both identifiers in the scripted reply can be
  // traced to the task and pass the check. In the second half "u-777" cannot.
  json task = import_task("Fix the signup bug in WEB for u-42", "createIssue", true);
  llm_->push_reply(oa::chat(R"({"summary": "Signup bug", "projectKey": "WEB", "assigneeId": "u-42"})"));
  const std::size_t before = calls_of("createIssue").size();
  json out = execute(task).json_body();
  EXPECT_EQ(out["task"]["status"], "executed") << out;
  EXPECT_EQ(out["result"]["arguments_reviewed"], false);
  auto calls = calls_of("createIssue");
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back()["arguments"],
            json({{"summary", "Signup bug"}, {"projectKey", "WEB"}, {"assigneeId", "u-42"}}));
  auto exchanges = llm_->completion_requests();
  // One request is enough: the draft is complete, so no lookup has to be chosen.
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_NE(exchanges[0].json_body()["messages"][0]["content"].get<std::string>().find("Prefer short summaries."),
            std::string::npos);

  // An invented identifier stops the call.
  json invented = import_task("Fix the footer in WEB", "createIssue", true);
  llm_->push_reply(oa::chat(R"({"summary": "Footer", "projectKey": "WEB", "assigneeId": "u-777"})"));
  json failed = execute(invented).json_body();
  EXPECT_EQ(failed["task"]["status"], "failed");
  EXPECT_NE(failed["result"]["error"].get<std::string>().find("could not determine assigneeId"), std::string::npos)
      << failed;
  // The failure comes before the tool is reached, so the total still includes just the first
  // task's call.
  EXPECT_EQ(calls_of("createIssue").size(), before + 1);
  ASSERT_EQ(backend_->request("PUT", "/config/prompts", R"({"prompts": {"tool_args": ""}})").status, 200);
}

TEST_F(ExecutionRoutes, TwoExecutesAtOnceCallTheToolOnce) {
  ASSERT_EQ(backend_->request("PUT", "/config/execution", R"({"dry_run": false})").status, 200);
  json task = import_task("Run the slow job", "createSlow", true);
  ASSERT_EQ(
      backend_->request("PATCH", "/tasks/" + task["id"].get<std::string>(), R"({"tool_arguments": {"summary": "s"}})")
          .status,
      200);
  const std::size_t before = calls_of("createSlow").size();
  auto first = std::async(std::launch::async, [&] { return execute(task); });
  // The first request is inside the tool call, held at the gate.
  ASSERT_TRUE(wait_until([&] { return calls_of("createSlow").size() == before + 1; }, std::chrono::seconds(60)));
  // Runs on the test's own thread while the first call is held. It has to be refused at once: if
  // it waited for the first, the gate further down would never be opened.
  auto second = execute(task);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json_body()["detail"], "task " + task["id"].get<std::string>() + " is already executing");
  {
    std::ofstream gate(gate_path_);
    gate << "go\n";
  }
  auto done = first.get();
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json_body()["task"]["status"], "executed");
  // One more call than before, although two executions were requested.
  EXPECT_EQ(calls_of("createSlow").size(), before + 1);
}

TEST_F(ExecutionRoutes, PrepareEdgeCases) {
  // Nothing missing: no lookup at all.
  json task = import_task("File the login bug for WEB, assignee u-42", "createIssue", true);
  llm_->push_reply(oa::chat(R"({"summary": "Login bug", "projectKey": "WEB", "assigneeId": "u-42"})"));
  const std::size_t searched = calls_of("searchProjects").size();
  json p = route("POST", task, "prepare").json_body();
  EXPECT_EQ(p["ok"], true) << p;
  EXPECT_EQ(p["arguments"], json({{"summary", "Login bug"}, {"projectKey", "WEB"}, {"assigneeId", "u-42"}}));
  EXPECT_EQ(p["missing"], json::array());
  EXPECT_EQ(p["lookups"], json::array());
  // The pool is 0 here although the tracker offers two lookup tools: with no field missing, none
  // are gathered.
  EXPECT_EQ(diag("tool_prepare").back()["fields"]["lookup_pool"], 0);
  EXPECT_EQ(calls_of("searchProjects").size(), searched);
  EXPECT_EQ(llm_->request_count(), 1u);

  // A broken provider: 200 with ok false, a warn line, the task unchanged.
  json before = stored_task(task);
  // Three errors are queued for a single prepare, so a repeated attempt meets the same 500 instead
  // of the default reply.
  llm_->push_reply(oa::error(500, "the model crashed", "server_error"));
  llm_->push_reply(oa::error(500, "the model crashed", "server_error"));
  llm_->push_reply(oa::error(500, "the model crashed", "server_error"));
  auto broken = route("POST", task, "prepare");
  EXPECT_EQ(broken.status, 200);
  json b = broken.json_body();
  EXPECT_EQ(b["ok"], false);
  EXPECT_TRUE(b["error"].is_string() && !b["error"].get<std::string>().empty()) << b;
  // Just "ok" and "error": a failed prepare returns no partial arguments or schema.
  EXPECT_EQ(b.size(), 2u);
  json warned = diag("tool_prepare").back();
  EXPECT_EQ(warned["level"], "warn");
  EXPECT_EQ(warned["fields"]["ok"], false);
  EXPECT_EQ(warned["fields"]["error"], b["error"]);
  EXPECT_EQ(stored_task(task), before);

  // An unusable reply is a drafting failure too.
  llm_->set_default_reply(oa::chat("I cannot help with that"));
  json unusable = route("POST", task, "prepare").json_body();
  EXPECT_EQ(unusable["ok"], false);
  EXPECT_EQ(stored_task(task), before);
}

// A model server that refuses the key and quotes it back: the prepare answer and its log line
// carry neither the key nor a piece of it.
TEST_F(ExecutionRoutes, AQuotedKeyStaysOutOfThePrepareAnswerAndLog) {
  const std::string key = "sk-live-Q7f3nL0pX9aZ2vB8wKc4";
  ASSERT_EQ(
      backend_
          ->request("PUT", "/config/llm/key", dumps_compact(json{{"provider", "openai_compatible"}, {"api_key", key}}))
          .status,
      200);
  llm_->set_key_echo_refusal(true);
  json task = import_task("File the login bug for WEB, assignee u-42", "createIssue", true);
  auto prepared = route("POST", task, "prepare");
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  json p = prepared.json_body();
  EXPECT_EQ(p["ok"], false);
  // The status and the server's own words stay readable; the quoted key alone is replaced.
  EXPECT_NE(p["error"].get<std::string>().find("HTTP 401: Incorrect API key provided: Bearer [redacted]"),
            std::string::npos)
      << p;
  // Shows that the real key was sent. Without this, the searches below would also pass if no key
  // had been used at all.
  EXPECT_EQ(llm_->completion_requests().at(0).header("authorization"), "Bearer " + key);
  json warned = diag("tool_prepare").back();
  EXPECT_EQ(warned["fields"]["error"], p["error"]);
  std::string logs;
  for (const auto& line : backend_->diagnostics_lines()) logs += line.dump() + "\n";
  // Checks the whole key, its first 12 characters and its last 4, so a shortened or partly masked
  // form is caught too.
  for (const std::string& piece : {key, key.substr(0, 12), key.substr(key.size() - 4)}) {
    EXPECT_EQ(prepared.body.find(piece), std::string::npos) << piece;
    EXPECT_EQ(logs.find(piece), std::string::npos) << piece;
  }
  // The stored key would otherwise stay in the shared backend for later tests, since SetUp does
  // not remove it.
  EXPECT_EQ(backend_->request("DELETE", "/config/llm/key?provider=openai_compatible").status, 200);
}

TEST_F(ExecutionRoutes, RefusalsAnswerTheirStatusAndText) {
  json none = import_task("Just remember this", "none", true);
  json elsewhere = import_task("Use a tool nobody has", "unknownTool", true);
  json issue = import_task("File the bug", "createIssue", true);
  // The task was imported with "unknownTool"; the message quotes it in lower case, the form kept
  // on the task.
  const std::string not_found_tool =
      "tool 'unknowntool' is not on any enabled MCP server (run Discover in Settings \u2192 MCP)";
  // One refused request and its expected answer. A null body means the request is sent without
  // one; status and detail must match exactly.
  struct Case {
    std::string method;
    json task;
    std::string what;
    json body;
    int status;
    std::string detail;
  };
  const std::string unknown_id = "0123456789abcdef";
  json ghost{{"id", unknown_id}};
  const json field{{"field", "projectKey"}};
  // The rows also fix the order of checks. An empty field on a task that does not exist gives 404,
  // not 400, so the task is looked up before the field is judged. A blank field on a real task
  // gives 400.
  const std::vector<Case> cases = {
      {"POST", ghost, "prepare", nullptr, 404, "no such task"},
      {"GET", ghost, "tool-schema", nullptr, 404, "no such task"},
      {"POST", ghost, "field-options", field, 404, "no such task"},
      {"POST", ghost, "execute", nullptr, 404, "no such task"},
      {"POST", none, "prepare", nullptr, 400, "task has no execution tool to prepare"},
      {"GET", none, "tool-schema", nullptr, 400, "task has no execution tool"},
      {"POST", none, "field-options", field, 400, "task has no execution tool"},
      {"POST", elsewhere, "prepare", nullptr, 400, not_found_tool},
      {"GET", elsewhere, "tool-schema", nullptr, 400, not_found_tool},
      {"POST", elsewhere, "field-options", field, 400, not_found_tool},
      {"POST", issue, "field-options", json{{"field", "  "}}, 400, "field is required"},
      {"POST", ghost, "field-options", json{{"field", ""}}, 404, "no such task"},
  };
  const std::string queue_before = read_text(backend_->data_dir() / "queue.json");
  for (const auto& c : cases) {
    auto r = route(c.method, c.task, c.what, c.body.is_null() ? "" : dumps_compact(c.body));
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    EXPECT_EQ(r.json_body(), json({{"detail", c.detail}})) << c.what;
  }

  // Wrong types: 422 naming the field.
  const std::vector<std::pair<json, std::string>> bad = {
      {json::object(), "field"},
      {json{{"field", 5}}, "field"},
      {json{{"field", "projectKey"}, {"query", 1}}, "query"},
      {json{{"field", "projectKey"}, {"tool", {"x"}}}, "tool"},
      {json{{"field", "projectKey"}, {"values", json::array()}}, "values"},
      {json{{"field", "projectKey"}, {"reset", "sometimes"}}, "reset"},
  };
  for (const auto& [body, name] : bad) {
    auto r = field_options(issue, body);
    EXPECT_EQ(r.status, 422) << body;
    json detail = r.json_body()["detail"];
    ASSERT_TRUE(detail.is_array()) << r.body;
    // Two plain strings make a JSON array here, not an object, so the expected location reads
    // ["body", "query"] for a wrong query.
    EXPECT_EQ(detail[0]["loc"], json({"body", name})) << body;
  }
  // None of the refused requests above, neither the table nor the wrong types, may change the
  // queue or reach the model.
  EXPECT_EQ(read_text(backend_->data_dir() / "queue.json"), queue_before);
  EXPECT_EQ(llm_->request_count(), 0u);

  // A server switched off no longer offers its tools.
  ASSERT_EQ(backend_->request("PUT", "/config/mcp", dumps_compact(json{{"servers", servers(false)}})).status, 200);
  auto off = route("POST", issue, "prepare");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.json_body()["detail"],
            "tool 'createissue' is not on any enabled MCP server (run Discover in Settings \u2192 MCP)");
  // Restores the list for the other tests. The schema is available again without a new discovery,
  // so the tools found in setup outlive the switch.
  ASSERT_EQ(backend_->request("PUT", "/config/mcp", dumps_compact(json{{"servers", servers()}})).status, 200);
  EXPECT_EQ(route("GET", issue, "tool-schema").status, 200);
}

TEST_F(ExecutionRoutes, FieldOptionsWithoutLookupToolsOnTheServer) {
  // The remote server offers one tool, remoteCreate, which is not a lookup. The tracker's lookup
  // tools must not be borrowed: candidates come from the task's own server.
  json task = import_task("Make it remotely", "remoteCreate", true);
  EXPECT_EQ(field_options(task, {{"field", "title"}}).json_body(),
            json::parse(R"({"ok": false, "field": "title", "options": [], "tool": null,
                "error": "no read-only lookup tools available on this server", "needs_auth": false,
                "lookup_tools": [], "manual": false})"));
  json line = diag("field_options").back();
  // This event logs the tool in the server's spelling, "remoteCreate", whereas tool_prepare logs
  // the lower-case form from the task.
  EXPECT_EQ(line["fields"], json({{"id", task["id"]},
                                  {"tool", "remoteCreate"},
                                  {"field", "title"},
                                  {"ok", false},
                                  {"options", 0},
                                  {"lookup_pool", 0}}));
}

}  // namespace
}  // namespace brelvo::testing
