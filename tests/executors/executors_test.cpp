/*
 * Drives tasks of a queue file on disk through claim and dispatch, then checks the returned record
 * or the error thrown. `QueueTest` owns the store and covers status refusal, tool lookup, stubs
 * and the merging of record keys. `McpExecution` extends it with a scripted tool server and a fake
 * model server, so argument building, the tool call and the link rewriting run for real between
 * two fakes. Its `registry` reads the fixture's server and plugins when called, so a test that
 * replaces either must do so first. Dispatch itself records nothing in the store; a test that
 * needs a final status records it.
 */
#include "executors/executors.h"
#include "fakes/fake_llm_provider.h"
#include "fakes/fake_llm_server.h"
#include "fakes/fake_mcp_http.h"
#include "llm/tool_args.h"
#include "mcp/mcp_test_util.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

namespace brelvo {
namespace {

using testing::FakeLlmServer;
using ::testing::HasSubstr;
using testing::TempDir;
namespace oa = testing::openai_replies;

// Stands both in the issue's `self` link and in the site list of `fake_script`; the two must
// agree, or the link could not be matched to its site.
const std::string kCloud = "1a2b3c4d-5e6f";

// Keys of a record in order.
std::vector<std::string> keys(const json& record) {
  // The expected lists in the tests follow insertion order, not the alphabet, so these checks rely
  // on `json` being an order-keeping type.
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items()) out.push_back(k);
  return out;
}

// A tool server's execution record has UTC whole seconds with "+00:00".
bool at_shape(const json& record) {
  // `regex_match` has to cover the whole text, so fractional seconds or a trailing "Z" fail. The
  // offset must be written out as "+00:00".
  static const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)");
  return record.contains("at") && record["at"].is_string() && std::regex_match(record["at"].get<std::string>(), shape);
}

// Counts what an executor was asked to do.
struct Probe : Executor {
  // In the initializers `live` and `preview_value` mean the parameters, which hide the members of
  // the same name, so each moves from the argument into the member.
  Probe(std::string tool, bool dry_run, json live = json{{"k", 1}}, json preview_value = json{{"p", 1}})
      : Executor(std::move(tool), dry_run), live(std::move(live)), preview_value(std::move(preview_value)) {}
  std::atomic<int> runs{0}, previews{0};
  json live, preview_value;

 protected:
  // Reached on a dry run, while `run` is reached on a live one. Separate counters let a test prove
  // that neither was entered.
  json preview(const Task&) override {
    ++previews;
    return preview_value;
  }
  json run(const Task&) override {
    ++runs;
    return live;
  }
};

class QueueTest : public ::testing::Test {
 protected:
  // A new task with `tool`, moved to `status`.
  Task add(const std::string& text, const std::string& tool, TaskStatus status = TaskStatus::approved,
           const json& tool_arguments = json()) {
    // The evidence line names OPS, which later lets a model-built project key "OPS" pass as
    // grounded while an invented one is refused. Callers give each task in a test its own text.
    auto added = store_.import_extraction(json::array({json{{"task", text},
                                                            {"owner", "Bo"},
                                                            {"suggested_action", "Create Jira ticket"},
                                                            {"suggested_tool", tool},
                                                            {"evidence", json::array({"Others: put it in OPS"})}}}));
    std::string id = added.at(0).id;
    // Null means no reviewed arguments, so the field is left alone. An empty object would still be
    // stored and count as given.
    if (!tool_arguments.is_null()) store_.update_fields(id, json{{"tool_arguments", tool_arguments}});
    if (status == TaskStatus::rejected) store_.set_status(id, TaskStatus::rejected);
    // Executed and failed tasks are approved first and then get a recorded outcome, the same route
    // a real execution takes. A pending task skips every step here.
    if (status != TaskStatus::pending && status != TaskStatus::rejected) store_.set_status(id, TaskStatus::approved);
    if (status == TaskStatus::executed) store_.record_execution(id, json::object(), true);
    if (status == TaskStatus::failed) store_.record_execution(id, json::object(), false);
    // Read again from the store, because the task returned by the import predates the updates
    // above.
    return *store_.get(id);
  }
  json run(const std::string& id, const ExecutorRegistry& registry) {
    // A named local keeps the claim alive until dispatch has returned or thrown. The outcome is
    // not recorded, so the task stays approved afterwards.
    auto claim = store_.claim_execution(id);
    return dispatch(store_, claim, registry);
  }

  TempDir dir_;
  // Declared after `dir_` because its path comes from there; destruction runs in reverse, so the
  // store goes before its directory.
  QueueStore store_{dir_ / "queue.json"};
};

TEST_F(QueueTest, OnlyApprovedTasksAreDispatched) {
  auto probe = std::make_shared<Probe>("jira", false);
  ExecutorRegistry registry = ExecutorRegistry::defaults(false);
  // Takes the place of the default "jira" stub, which would throw on a live run and hide whether
  // the probe was reached.
  registry.register_executor(probe);
  const std::vector<std::pair<TaskStatus, std::string>> refused = {
      {TaskStatus::pending, "pending"},
      {TaskStatus::rejected, "rejected"},
      {TaskStatus::executed, "executed"},
      {TaskStatus::failed, "failed"},
  };
  for (const auto& [status, text] : refused) {
    Task t = add("Refused " + text, "jira", status);
    try {
      run(t.id, registry);
      // Reached when dispatch accepted a task it had to refuse. It marks the failure without
      // leaving the loop, so the remaining statuses are still checked.
      ADD_FAILURE() << text;
    } catch (const NotApproved& e) {
      EXPECT_EQ(std::string(e.what()), "task " + t.id + " is '" + text + "', must be 'approved' to dispatch");
    }
  }
  EXPECT_EQ(probe->runs, 0);
  EXPECT_EQ(probe->previews, 0);
  // The upper-case tool name must find the probe registered as "jira", so lookup through dispatch
  // ignores case as well.
  Task ok = add("Approved one", "JIRA");
  EXPECT_EQ(run(ok.id, registry)["k"], 1);
  EXPECT_EQ(probe->runs, 1);
  // The store is not changed by dispatch.
  EXPECT_EQ(store_.get(ok.id)->status, TaskStatus::approved);
  EXPECT_TRUE(store_.get(ok.id)->execution_result.is_null());
}

TEST_F(QueueTest, RegistryLookupsAndTheNoneFallback) {
  ExecutorRegistry registry = ExecutorRegistry::defaults(true);
  EXPECT_EQ(registry.get("JIRA")->tool(), "jira");
  EXPECT_EQ(registry.get("")->tool(), "none");
  // A plain lookup gives null for an unknown name. Falling back to "none" is the work of dispatch,
  // as the cases below show; an empty name already maps to "none" in the lookup.
  EXPECT_EQ(registry.get("nobody"), nullptr);
  auto first = std::make_shared<Probe>("Custom.Tool", true);
  auto second = std::make_shared<Probe>("custom.tool", true);
  registry.register_executor(first);
  registry.register_executor(second);
  // Names that differ just in case share one entry, and the later registration replaces the
  // earlier one.
  EXPECT_EQ(registry.get("CUSTOM.TOOL"), second);

  // The note is what tells an unknown tool from a missing one: both end at the "none" executor,
  // but just the first names the tool that was asked for.
  const struct {
    std::string tool;
    std::string note;
  } fallbacks[] = {
      {"whatever_tool", "no tool server offers 'whatever_tool'; kept for manual handling"},
      {"", "no tool suggested; tracked for manual handling"},
      {"none", "no tool suggested; tracked for manual handling"},
  };
  for (const auto& fallback : fallbacks) {
    // The fallback has no outside effect, so dry and live runs must both give "noted"; only the
    // `dry_run` flag differs.
    for (bool dry : {true, false}) {
      Task t = add("Fallback " + fallback.tool + (dry ? " dry" : " live"), fallback.tool);
      json record = run(t.id, ExecutorRegistry::defaults(dry));
      EXPECT_EQ(keys(record), (std::vector<std::string>{"tool", "dry_run", "task_id", "at", "status", "note"}));
      EXPECT_EQ(record["tool"], "none");
      EXPECT_EQ(record["dry_run"], dry);
      EXPECT_EQ(record["task_id"], t.id);
      EXPECT_EQ(record["status"], "noted");
      EXPECT_EQ(record["note"], fallback.note) << fallback.tool;
      EXPECT_TRUE(at_shape(record)) << record["at"];
    }
  }

  // Built without `defaults`, so there is no "none" entry to fall back on, and dispatch has to
  // throw rather than return an empty record.
  ExecutorRegistry bare;
  bare.register_executor(std::make_shared<StubExecutor>("jira", true));
  Task orphan = add("Orphan", "whatever_tool");
  try {
    run(orphan.id, bare);
    ADD_FAILURE();
  } catch (const ExecutionError& e) {
    EXPECT_STREQ(e.what(), "no executor for tool 'whatever_tool' and no fallback");
  }
}

TEST_F(QueueTest, StubsPreviewAndRefuseToRunLive) {
  Task t = add("File the bug", "jira");
  json record = run(t.id, ExecutorRegistry::defaults(true));
  EXPECT_EQ(keys(record),
            (std::vector<std::string>{"tool", "dry_run", "task_id", "at", "would", "summary", "owner", "status"}));
  // Joined from the tool name and the suggested action: "jira" and "Create Jira ticket" give
  // "jira: Create Jira ticket". The summary is the task text.
  EXPECT_EQ(record["would"], "jira: Create Jira ticket");
  EXPECT_EQ(record["summary"], "File the bug");
  EXPECT_EQ(record["owner"], "Bo");
  EXPECT_EQ(record["status"], "dry_run");
  EXPECT_EQ(record["dry_run"], true);

  // These tools exist in the default registry as placeholders. On a live run they must fail
  // loudly, so that a task cannot look done when nothing was sent.
  for (const char* name : {"jira", "linear", "notion", "calendar", "email"}) {
    Task live = add(std::string("Live ") + name, name);
    try {
      run(live.id, ExecutorRegistry::defaults(false));
      ADD_FAILURE() << name;
    } catch (const ExecutionError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("no live connector wired for tool '") + name +
                                           "'. Run in dry_run mode, or register a real Executor for '" + name + "'.");
      // Without extra information the details are an empty object and not null, so callers can
      // look up keys without a check first.
      EXPECT_EQ(e.details, json::object());
    }
  }
}

TEST_F(QueueTest, RecordsMergeInOrderAndStatusRules) {
  struct Case {
    bool dry_run;
    json live, preview;
    std::string expected;  // the record without `at`
  };
  // The common keys come first and the executor's keys are merged over them. A key that already
  // exists keeps its place, so `tool` "renamed" stays in front. On a live run the executor's own
  // status "queued" wins, and "done" is appended when it gave none. On a dry run the status is
  // forced: "ready" becomes "dry_run" in the position where the preview put it, ahead of `would`.
  const std::vector<Case> cases = {
      {false, json{{"k", 1}}, json::object(),
       R"({"tool": "probe", "dry_run": false, "task_id": "ID", "k": 1, "status": "done"})"},
      {false, json{{"status", "queued"}, {"tool", "renamed"}}, json::object(),
       R"({"tool": "renamed", "dry_run": false, "task_id": "ID", "status": "queued"})"},
      {true, json::object(), json{{"status", "ready"}, {"would", "x"}},
       R"({"tool": "probe", "dry_run": true, "task_id": "ID", "status": "dry_run", "would": "x"})"},
      {true, json::object(), json{{"would", "x"}},
       R"({"tool": "probe", "dry_run": true, "task_id": "ID", "would": "x", "status": "dry_run"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Task t = add("Record case " + std::to_string(n++), "probe");
    ExecutorRegistry registry;
    registry.register_executor(std::make_shared<Probe>("probe", c.dry_run, c.live, c.preview));
    json record = run(t.id, registry);
    EXPECT_TRUE(at_shape(record));
    // The time changes from run to run, so its shape is checked above and the key is removed
    // before the exact comparison.
    record.erase("at");
    std::string expected = c.expected;
    // The search is case-sensitive: it passes over the key `task_id` and lands on the upper-case
    // placeholder.
    expected.replace(expected.find("ID"), 2, t.id);
    // Comparing the serialized text checks key order along with the values, which the merge rules
    // depend on.
    EXPECT_EQ(dumps_compact(record), expected);
  }
}

json issue_schema() {
  // Two required and two optional properties: the required ones drive the refusals for missing or
  // ungrounded values, the optional ones show what becomes of nulls and empty lists.
  return json::parse(R"({"type": "object",
    "properties": {"projectKey": {"type": "string"}, "summary": {"type": "string"},
                   "priority": {"type": "string"}, "labels": {"type": "array"}},
    "required": ["projectKey", "summary"]})");
}

json text_content(const json& value) {
  // A string goes in as it is, and any other value as its JSON text. The issue therefore arrives
  // as text that must be parsed before a link can be made from it.
  return json::array(
      {{{"type", "text"}, {"text", value.is_string() ? value.get<std::string>() : dumps_compact(value)}}});
}

json fake_script() {
  json issue = {{"id", "10001"},
                {"key", "OPS-7"},
                {"self", "https://api.atlassian.com/ex/jira/" + kCloud + "/rest/api/3/issue/10001"}};
  // The site address ends in a slash, while the expected link has a single one before "browse", so
  // joining the two must not double it.
  json sites = json::array({{{"id", kCloud}, {"url", "https://acme.atlassian.net/"}}});
  // Failures come in two kinds: `isError` results, where the call worked and the tool reports a
  // problem, and entries in `errors`, where the request itself is answered with an error.
  // `silentTool` has no text, which forces the default message.
  return json{
      {"tools", json::array({{{"name", "createJiraIssue"}, {"inputSchema", issue_schema()}},
                             {{"name", "getAccessibleAtlassianResources"}, {"inputSchema", json::object()}}})},
      {"results",
       {{"createJiraIssue", {{"content", text_content(issue)}}},
        {"getAccessibleAtlassianResources", {{"content", text_content(sites)}}},
        {"failingTool", {{"content", text_content("bad project")}, {"isError", true}}},
        {"silentTool", {{"content", json::array()}, {"isError", true}}}}},
      {"errors", {{"brokenTool", {{"code", -32000}, {"message", "kaput"}}}}},
  };
}

class McpExecution : public QueueTest {
 protected:
  McpExecution() {
    // The same directory is later read by `calls` and `server_started`, so entry and log belong
    // together.
    server_ = testing::fake_stdio_entry(fake_dir_, fake_script());
    server_.name = "Jira Cloud";
    server_.id = "jira-1";
  }

  std::unique_ptr<OpenAICompatibleProvider> provider() { return testing::fake_openai_provider(llm_); }

  McpToolExecutor::Options options(const std::string& tool, bool dry_run) {
    McpToolExecutor::Options o;
    o.tool = tool;
    o.server = server_;
    // Captures the fixture, which outlives the executors made inside a test body.
    o.argument_builder = [this](const json& task, const std::string& name, const std::string& description,
                                const json& schema) {
      ToolArgsRequest r;
      r.task = task;
      r.tool_name = name;
      r.description = description;
      r.input_schema = schema;
      // The temporary provider lives to the end of this full expression, which covers the whole
      // build call.
      return build_tool_arguments(r, *provider());
    };
    o.caller = [](const mcp::ServerEntry& server, const std::string& name, const json& arguments) {
      return mcp::call_tool(server, name, arguments, std::chrono::seconds(60));
    };
    o.description = "Create an issue";
    o.input_schema = issue_schema();
    o.dry_run = dry_run;
    o.plugins = plugins_;
    // Lists the site lookup as well as the issue tool, since a live run calls it second to make
    // the link.
    o.tools = std::make_shared<const std::vector<mcp::ToolMeta>>(
        std::vector<mcp::ToolMeta>{tool_meta("createJiraIssue"), tool_meta("getAccessibleAtlassianResources")});
    return o;
  }
  static mcp::ToolMeta tool_meta(const std::string& name) {
    mcp::ToolMeta t;
    t.name = name;
    return t;
  }
  ExecutorRegistry registry(const std::string& tool, bool dry_run) {
    ExecutorRegistry r = ExecutorRegistry::defaults(dry_run);
    // Registered on top of the defaults, so the "none" fallback and the other stubs remain
    // available.
    r.register_executor(std::make_shared<McpToolExecutor>(options(tool, dry_run)));
    return r;
  }
  // The tool calls the fake server received, as {name, arguments}.
  std::vector<json> calls() {
    std::vector<json> out;
    // Reads the log afresh on each call, and the handshake and other messages are filtered out by
    // method. The default "" covers messages without one.
    for (const auto& m : testing::fake_messages(fake_dir_))
      if (m.value("method", "") == "tools/call") out.push_back(m["params"]);
    return out;
  }
  bool server_started() {
    for (const auto& e : testing::fake_log(fake_dir_))
      if (e["event"] == "start") return true;
    return false;
  }
  ExecutionError failure(const std::string& id, const ExecutorRegistry& r) {
    try {
      run(id, r);
    } catch (const ExecutionError& e) {
      // Returns a copy, so message and details can be checked after the handler ends. Exceptions
      // of unrelated types pass through and fail the test.
      return e;
    }
    ADD_FAILURE() << "no execution error";
    // Gives the caller something to compare after the failure is marked; the empty message will
    // not match an expected one.
    return ExecutionError("");
  }

  TempDir fake_dir_;
  mcp::ServerEntry server_;
  FakeLlmServer llm_{FakeLlmServer::Flavor::OpenAI};
  // A new site cache for each test means the site lookup has to be made again, which the call
  // count of two in the first live test relies on.
  std::shared_ptr<const PluginRegistry> plugins_ =
      std::make_shared<PluginRegistry>(PluginRegistry::defaults(std::make_shared<AtlassianSiteCache>()));
};

TEST_F(McpExecution, ReviewedArgumentsAreSentWithoutNullsAndTheJiraLinkIsRewritten) {
  Task t = add("File the login bug in OPS", "createJiraIssue", TaskStatus::approved,
               json::parse(R"({"projectKey": "OPS", "summary": "Login bug", "priority": null, "labels": []})"));
  json record = run(t.id, registry("createJiraIssue", false));

  // The issue is created first, then the sites are fetched. This is an ASSERT because the lines
  // below index both entries.
  ASSERT_EQ(calls().size(), 2u);
  // The null `priority` is dropped, but the empty `labels` list stays, since a reviewer may have
  // meant it.
  EXPECT_EQ(dumps_compact(calls()[0]),
            R"({"name": "createJiraIssue", "arguments": {"projectKey": "OPS", "summary": "Login bug", "labels": []}})");
  EXPECT_EQ(calls()[1]["name"], "getAccessibleAtlassianResources");
  // Reviewed arguments bypass the model altogether.
  EXPECT_EQ(llm_.request_count(), 0u);

  EXPECT_EQ(keys(record),
            (std::vector<std::string>{"tool", "dry_run", "task_id", "at", "server_id", "arguments",
                                      "arguments_reviewed", "content", "structured", "result", "status"}));
  EXPECT_EQ(record["tool"], "createJiraIssue");
  EXPECT_EQ(record["server_id"], "jira-1");
  EXPECT_EQ(record["arguments"], calls()[0]["arguments"]);
  EXPECT_EQ(record["arguments_reviewed"], true);
  // The scripted result has no structured part; the key is still written, with null.
  EXPECT_EQ(record["structured"], nullptr);
  EXPECT_EQ(record["status"], "done");
  // The cloud id in the `self` link picks the site, and the issue key completes the address: the
  // site plus "/browse/OPS-7".
  EXPECT_EQ(dumps_compact(record["result"]),
            R"({"headline": "Created OPS-7", "url": "https://acme.atlassian.net/browse/OPS-7", )"
            R"("fields": {"Key": "OPS-7", "ID": "10001"}})");
}

TEST_F(McpExecution, IncompleteReviewedArgumentsFailBeforeAnyCall) {
  // A required argument set to null counts as missing, just as if the key were absent.
  Task t = add("File it", "createJiraIssue", TaskStatus::approved,
               json::parse(R"({"summary": "Login bug", "projectKey": null})"));
  ExecutionError e = failure(t.id, registry("createJiraIssue", false));
  EXPECT_STREQ(e.what(),
               "reviewed arguments for MCP tool 'createJiraIssue' are incomplete: missing required argument(s): "
               "projectKey. Edit them on the card (Review args) and try again.");
  EXPECT_FALSE(server_started());
  EXPECT_EQ(llm_.request_count(), 0u);
}

TEST_F(McpExecution, BuiltArgumentsAreGroundedBeforeTheCall) {
  // An invented project key: refused with no call.
  llm_.push_reply(oa::chat(R"({"projectKey": "ZZTOP", "summary": "Login bug"})"));
  // Neither this text nor the evidence mentions ZZTOP, so the key has no source in the meeting.
  Task invented = add("File the login bug", "createJiraIssue");
  ExecutionError e = failure(invented.id, registry("createJiraIssue", false));
  EXPECT_STREQ(e.what(),
               "the AI could not determine projectKey for MCP tool 'createJiraIssue' from the meeting. Use 'Review "
               "args' on the card to set the correct value(s) before executing.");
  // Must come before the grounded run below, which starts the server and writes to the same log.
  EXPECT_FALSE(server_started());

  // A key that the task's evidence names: sent as built.
  llm_.push_reply(oa::chat(R"({"projectKey": "OPS", "summary": "Login bug", "labels": []})"));
  Task grounded = add("File the other login bug", "createJiraIssue");
  json record = run(grounded.id, registry("createJiraIssue", false));
  // Unlike the reviewed case, an empty optional list from the model is dropped before sending.
  EXPECT_EQ(record["arguments"], json::parse(R"({"projectKey": "OPS", "summary": "Login bug"})"));
  EXPECT_EQ(record["arguments_reviewed"], false);
  // At least one, because a site lookup may follow the create call.
  ASSERT_GE(calls().size(), 1u);
  EXPECT_EQ(calls()[0]["arguments"], record["arguments"]);

  // A builder that fails names the reason.
  llm_.push_reply(oa::chat("no idea"));
  // An unusable first reply leads to a second request, so two are queued. The error describes the
  // last one: "still no idea" has 13 characters, "no idea" just 7.
  llm_.push_reply(oa::chat("still no idea"));
  Task unusable = add("File a third bug", "createJiraIssue");
  EXPECT_STREQ(failure(unusable.id, registry("createJiraIssue", false)).what(),
               "could not build arguments for MCP tool 'createJiraIssue': model response contained no JSON object (13 "
               "chars)");
}

TEST_F(McpExecution, ToolErrorsBecomeExecutionErrors) {
  const json args = json::parse(R"({"projectKey": "OPS", "summary": "S"})");
  struct Case {
    std::string tool;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"failingTool", "MCP tool 'failingTool' returned an error: bad project"},
      {"silentTool", "MCP tool 'silentTool' returned an error: tool reported an error"},
      {"brokenTool", "MCP tool 'brokenTool' call failed: "},
  };
  for (const auto& c : cases) {
    Task t = add("Error case " + c.tool, c.tool, TaskStatus::approved, args);
    ExecutionError e = failure(t.id, registry(c.tool, false));
    // Compares the start alone, because the text after "call failed: " comes from the protocol
    // layer; the scripted "kaput" is looked for separately below.
    EXPECT_THAT(std::string(e.what()), ::testing::StartsWith(c.message)) << c.tool;
    EXPECT_EQ(e.details, json::object()) << c.tool;
  }
  Task broken = add("Error case again", "brokenTool", TaskStatus::approved, args);
  EXPECT_THAT(failure(broken.id, registry("brokenTool", false)).what(), HasSubstr("kaput"));
}

TEST_F(McpExecution, AnExpiredSignInCarriesItsDetails) {
  testing::FakeMcpHttpServer::Options refusing;
  refusing.unauthorized = true;
  testing::FakeMcpHttpServer remote(refusing);
  // Clears the whole entry, so nothing of the local process setup remains. With no name set, the
  // message refers to the server by its id.
  server_ = mcp::ServerEntry{};
  server_.id = "remote-1";
  server_.transport = "http";
  server_.url = remote.url();
  Task t = add("File it remotely", "createJiraIssue", TaskStatus::approved,
               json::parse(R"({"projectKey": "OPS", "summary": "S"})"));
  ExecutionError e = failure(t.id, registry("createJiraIssue", false));
  EXPECT_STREQ(e.what(),
               "MCP tool 'createJiraIssue' needs you to sign in to 'remote-1' again (its authorization "
               "expired)");
  // The details let a caller offer a sign-in for the right server without parsing the message.
  EXPECT_EQ(e.details, json::parse(R"({"needs_auth": true, "server_id": "remote-1"})"));
}

// A plugin that counts every hook call.
struct CountingPlugin : Plugin {
  // Mutable because `applies_to` is const. That is the one hook overridden, and it accepts every
  // tool, so being asked at all shows up in the count.
  mutable std::atomic<int> hooks{0};
  bool applies_to(const mcp::ServerEntry&, const std::string&) const override {
    ++hooks;
    return true;
  }
};

TEST_F(McpExecution, DryRunTouchesNothingButThePreview) {
  auto counting = std::make_shared<CountingPlugin>();
  auto registry_with_probe = std::make_shared<PluginRegistry>();
  registry_with_probe->register_plugin(counting);
  // Set before `registry` is called, which hands the current plugins to the executor.
  plugins_ = registry_with_probe;

  Task bare = add("File the login bug", "createJiraIssue");
  json record = run(bare.id, registry("createJiraIssue", true));
  EXPECT_EQ(keys(record), (std::vector<std::string>{"tool", "dry_run", "task_id", "at", "would", "summary", "owner",
                                                    "note", "status"}));
  EXPECT_EQ(record["would"], "call MCP tool 'createJiraIssue' on server 'Jira Cloud'");
  // Here the summary is the suggested action, whereas the stubs use the task text.
  EXPECT_EQ(record["summary"], "Create Jira ticket");
  EXPECT_EQ(record["note"], "arguments will be AI-built at execution — use Review args to see and edit them first");
  EXPECT_EQ(record["status"], "dry_run");

  json reviewed_args = json::parse(R"({"projectKey": "OPS", "summary": "S"})");
  Task reviewed = add("File the other bug", "createJiraIssue", TaskStatus::approved, reviewed_args);
  record = run(reviewed.id, registry("createJiraIssue", true));
  // Reviewed arguments are shown in the preview and replace the note about building them later.
  EXPECT_EQ(record["arguments"], reviewed_args);
  EXPECT_FALSE(record.contains("note"));

  EXPECT_FALSE(fs::exists(fake_dir_ / "log.jsonl")) << "the tool server was started";
  EXPECT_EQ(llm_.request_count(), 0u);
  EXPECT_EQ(counting->hooks, 0);
}

TEST_F(McpExecution, SixteenDispatchersMakeExactlyOneCall) {
  const fs::path gate = dir_ / "gate";
  // Opening a FIFO blocks until the other end is opened too, which holds the tool call in progress
  // for as long as the test needs.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  json script = fake_script();
  script["gates"] = {{"createJiraIssue", gate.string()}};
  server_ = testing::fake_stdio_entry(fake_dir_, script);
  // The entry was rebuilt for the gated script, so the id from the constructor has to be set
  // again.
  server_.id = "jira-1";
  Task t = add("File the login bug in OPS", "createJiraIssue", TaskStatus::approved,
               json::parse(R"({"projectKey": "OPS", "summary": "Login bug"})"));
  ExecutorRegistry shared = registry("createJiraIssue", false);

  constexpr int kThreads = 16;
  std::atomic<int> finished{0}, in_progress{0}, succeeded{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      try {
        // The claim lives to the end of the try block and so covers the recording too. Released
        // earlier, it would let another thread dispatch a task that is still approved.
        auto claim = store_.claim_execution(t.id);
        json record = dispatch(store_, claim, shared);
        store_.record_execution(t.id, record, true);
        ++succeeded;
      } catch (const ExecutionInProgress&) {
        ++in_progress;
      } catch (...) {
        ++other;
      }
      ++finished;
    });
  }
  // While the one call waits at the gate, every other dispatcher is turned away.
  bool others_done = testing::wait_until([&] { return finished == kThreads - 1; }, std::chrono::seconds(60));
  // Copied before the gate opens, so the values describe the time when the call was still running.
  int refused_while_running = in_progress, succeeded_while_running = succeeded;
  {
    // Opened even if the wait timed out, since otherwise the waiting call could hold up the join.
    // Leaving the block closes the FIFO.
    std::ofstream open_gate(gate);
    open_gate << "go\n";
  }
  for (auto& th : threads) th.join();
  // Checked after the join, because leaving the test with joinable threads would terminate the
  // process.
  EXPECT_TRUE(others_done);
  EXPECT_EQ(refused_while_running, kThreads - 1);
  EXPECT_EQ(succeeded_while_running, 0);
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(other, 0);
  int creates = 0;
  // Filters by name, as the log also holds the site lookup; each true adds one.
  for (const auto& c : calls()) creates += c["name"] == "createJiraIssue";
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(store_.get(t.id)->status, TaskStatus::executed);

  // Once recorded, a further attempt is refused for its status.
  auto claim = store_.claim_execution(t.id);
  // The claim is free again and can be taken; it is the status check in dispatch that refuses.
  EXPECT_THROW(dispatch(store_, claim, shared), NotApproved);
}

}  // namespace
}  // namespace brelvo
