// Live executions that do not end normally, on the real backend: a quit in the middle of a tool
// call, a call the backend gives up on, and tool calls held by their servers while the model is
// wanted elsewhere. The tool servers are the scripted stdio server (a child per call) and the
// streamable-HTTP fake, both holding the call until the test releases it.
#include "fakes/fake_llm_server.h"
#include "fakes/fake_mcp_http.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <sstream>

// A namespace of its own: the area's files are compiled as one unit.
namespace brelvo::testing::interrupted {
namespace {

constexpr auto kCeiling = std::chrono::seconds(60);

std::map<std::string, std::string> file_mode_env(const TempDir& dir) {
  fs::create_directories(dir / "runtime");
  return {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", (dir / "runtime").string()}};
}

json text_content(const std::string& text) {
  return json::array({{{"type", "text"}, {"text", text}}});
}

const json kSchema = json::parse(R"({"type": "object", "properties": {"summary": {"type": "string"}}})");

// The stdio server's script: "createHeld" is held until the file "release" exists.
struct StdioTracker {
  const TempDir& dir;
  json entry() const {
    return json{{"id", "tracker"},
                {"name", "Tracker"},
                {"transport", "stdio"},
                {"command", BRELVO_FAKE_MCP_STDIO},
                {"args", {(dir / "script.json").string()}}};
  }
  explicit StdioTracker(const TempDir& d) : dir(d) {
    json script{{"log", (dir / "tracker.jsonl").string()},
                {"tools", json::array({{{"name", "createHeld"}, {"inputSchema", kSchema}}})},
                {"results", {{"createHeld", {{"content", text_content("created")}}}}},
                {"holds", {{"createHeld", (dir / "release").string()}}}};
    write_text(dir / "script.json", dumps_compact(script));
  }
  // The tracker's events; a line still being written is not one yet.
  std::vector<json> events() const {
    std::vector<json> out;
    std::istringstream in(read_file(dir / "tracker.jsonl").value_or(""));
    for (std::string line; std::getline(in, line);) {
      try {
        out.push_back(parse_json(line));
      } catch (const json::exception&) {
        // The last line, still being appended.
      }
    }
    return out;
  }
  std::vector<json> messages(const std::string& method) const {
    std::vector<json> out;
    for (const auto& e : events())
      if (e["event"] == "message" && e["message"].value("method", "") == method) out.push_back(e["message"]);
    return out;
  }
  std::size_t held() const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e["event"] == "held";
    return n;
  }
  void release() const { write_text(dir / "release", ""); }
};

// Servers configured and discovered, live execution on; one approved task per tool, its
// arguments reviewed (so no model is needed to run it).
std::vector<std::string> set_up(const BackendProcess& backend, const json& servers,
                                const std::vector<std::string>& tools) {
  EXPECT_EQ(backend.request("PUT", "/config/mcp", dumps_compact(json{{"servers", servers}})).status, 200);
  for (const auto& s : servers) EXPECT_EQ(backend.post("/config/mcp/discover", s).json_body()["ok"], true);
  EXPECT_EQ(backend.request("PUT", "/config/execution", R"({"dry_run": false})").status, 200);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    json added =
        backend
            .post("/tasks/import",
                  json::array({{{"task", "Export report " + std::to_string(i)}, {"suggested_tool", tools[i]}}}))
            .json_body()["added"];
    EXPECT_EQ(added.size(), 1u);
    const std::string id = added[0]["id"].get<std::string>();
    EXPECT_EQ(backend.request("PATCH", "/tasks/" + id, R"({"tool_arguments": {"summary": "s"}})").status, 200);
    EXPECT_EQ(backend.post("/tasks/" + id + "/status", json{{"status", "approved"}}).status, 200);
    ids.push_back(id);
  }
  return ids;
}

std::vector<json> audit_lines(const BackendProcess& backend, const std::string& event) {
  std::vector<json> out;
  for (auto& l : json_lines(backend.data_dir() / "audit.log"))
    if (l["event"] == event) out.push_back(std::move(l));
  return out;
}

// A quit while the tool holds the call: the start was on disk before the call went out, and after
// the restart the card says that the outcome is unknown instead of offering the run again.
TEST(InterruptedExecution, AQuitMidCallLeavesTheOutcomeUnknownOnTheCard) {
  TempDir env;
  StdioTracker tracker(env);
  BackendProcess backend({.env = file_mode_env(env)});
  const std::string id = set_up(backend, json::array({tracker.entry()}), {"createHeld"})[0];

  auto execute = std::async(std::launch::async, [&] { return backend.request("POST", "/tasks/" + id + "/execute"); });
  ASSERT_TRUE(wait_until([&] { return tracker.held() == 1; }, kCeiling));
  auto started = audit_lines(backend, "task_execute_started");
  ASSERT_EQ(started.size(), 1u) << "written before the call went out";
  EXPECT_EQ(started[0]["id"], id);
  EXPECT_EQ(started[0]["tool"], "createheld");

  EXPECT_EQ(backend.stop(std::chrono::seconds(20)), 0);
  execute.get();
  backend.start_again();

  json task = backend.get("/tasks/" + id).json_body();
  EXPECT_EQ(task["status"], "failed");
  EXPECT_EQ(task["execution_result"]["error"], "the app quit while this ran; check the tool before running it again");
  EXPECT_EQ(task["execution_result"]["outcome_unknown"], true);
  EXPECT_EQ(audit_lines(backend, "task_execute_started").size(), 1u);
  EXPECT_EQ(tracker.messages("tools/call").size(), 1u) << "nothing ran it again";

  // Settled once: a second start leaves the card as it is.
  EXPECT_EQ(backend.stop(), 0);
  backend.start_again();
  EXPECT_EQ(backend.get("/tasks/" + id).json_body(), task);
}

// Six live calls held by their server take no model place: the model test still runs.
TEST(InterruptedExecution, HeldToolCallsLeaveTheModelFree) {
  TempDir env;
  StdioTracker tracker(env);
  FakeLlmServer llm(FakeLlmServer::Flavor::OpenAI);
  llm.set_default_reply(openai_replies::chat("ok"));
  json config{{"llm", {{"provider", "openai_compatible"}, {"model", "m"}, {"base_url", llm.base_url()}}}};
  BackendProcess backend({.env = file_mode_env(env), .config_json = dumps_pretty(config)});
  auto ids = set_up(backend, json::array({tracker.entry()}), std::vector<std::string>(6, "createHeld"));

  std::vector<std::future<HttpResult>> executes;
  for (const auto& id : ids)
    executes.push_back(
        std::async(std::launch::async, [&, id] { return backend.request("POST", "/tasks/" + id + "/execute"); }));
  ASSERT_TRUE(wait_until([&] { return tracker.held() == 6; }, kCeiling));

  HttpResult probe = backend.request("POST", "/config/llm/test");
  EXPECT_EQ(probe.status, 200) << probe.body;
  EXPECT_EQ(probe.json_body()["ok"], true) << probe.body;

  tracker.release();
  for (auto& e : executes) {
    HttpResult r = e.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body()["task"]["status"], "executed") << r.body;
  }
  EXPECT_EQ(backend.stop(), 0);
}

// A call the backend stops waiting for (its 15 seconds) is cancelled on the wire, over both
// transports, and the card says that it failed.
TEST(InterruptedExecution, ACallGivenUpOnIsCancelledAtTheServer) {
  TempDir env;
  StdioTracker tracker(env);
  FakeMcpHttpServer remote({.tools = json::array({{{"name", "remoteHeld"}, {"inputSchema", kSchema}}}),
                            .results = json{{"remoteHeld", {{"content", text_content("made")}}}},
                            .holds = {"remoteHeld"}});
  json remote_entry{{"id", "remote"}, {"name", "Remote"}, {"transport", "http"}, {"url", remote.url()}};
  BackendProcess backend({.env = file_mode_env(env)});
  auto ids = set_up(backend, json::array({tracker.entry(), remote_entry}), {"createHeld", "remoteHeld"});

  std::vector<std::future<HttpResult>> executes;
  for (const auto& id : ids)
    executes.push_back(
        std::async(std::launch::async, [&, id] { return backend.request("POST", "/tasks/" + id + "/execute"); }));
  for (auto& e : executes) {
    HttpResult r = e.get();
    EXPECT_EQ(r.json_body()["task"]["status"], "failed") << r.body;
    EXPECT_NE(r.json_body()["result"]["error"].get<std::string>().find("server did not respond within 15s"),
              std::string::npos)
        << r.body;
  }

  auto calls = tracker.messages("tools/call");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(wait_until([&] { return !tracker.messages("notifications/cancelled").empty(); }, kCeiling));
  EXPECT_EQ(tracker.messages("notifications/cancelled")[0]["params"]["requestId"], calls[0]["id"]);

  json remote_call, remote_cancel;
  for (const auto& r : remote.requests()) {
    if (!r.message.is_object()) continue;
    if (r.message.value("method", "") == "tools/call") remote_call = r.message;
    if (r.message.value("method", "") == "notifications/cancelled") remote_cancel = r.message;
  }
  ASSERT_TRUE(remote_call.is_object());
  ASSERT_TRUE(remote_cancel.is_object()) << "the HTTP server was not told";
  EXPECT_EQ(remote_cancel["params"]["requestId"], remote_call["id"]);
  EXPECT_EQ(backend.stop(), 0);
}

// The tools/call messages and the cancellations the HTTP server received.
std::pair<std::vector<json>, std::vector<json>> calls_and_cancels(const FakeMcpHttpServer& remote) {
  std::vector<json> calls, cancels;
  for (const auto& r : remote.requests()) {
    if (!r.message.is_object()) continue;
    if (r.message.value("method", "") == "tools/call") calls.push_back(r.message);
    if (r.message.value("method", "") == "notifications/cancelled") cancels.push_back(r.message);
  }
  return {calls, cancels};
}

// A clean quit while an HTTP server holds the call: the server is told, in so many words, that
// the call it goes on with was given up.
TEST(InterruptedExecution, AQuitDuringAnHttpCallCancelsItAtTheServer) {
  TempDir env;
  FakeMcpHttpServer remote({.tools = json::array({{{"name", "remoteHeld"}, {"inputSchema", kSchema}}}),
                            .results = json{{"remoteHeld", {{"content", text_content("made")}}}},
                            .holds = {"remoteHeld"}});
  json remote_entry{{"id", "remote"}, {"name", "Remote"}, {"transport", "http"}, {"url", remote.url()}};
  BackendProcess backend({.env = file_mode_env(env)});
  const std::string id = set_up(backend, json::array({remote_entry}), {"remoteHeld"})[0];

  auto execute = std::async(std::launch::async, [&] { return backend.request("POST", "/tasks/" + id + "/execute"); });
  ASSERT_TRUE(wait_until([&] { return !calls_and_cancels(remote).first.empty(); }, kCeiling));
  EXPECT_EQ(backend.stop(std::chrono::seconds(20)), 0);
  execute.get();

  auto [calls, cancels] = calls_and_cancels(remote);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(cancels.size(), 1u) << "the HTTP server was not told";
  EXPECT_EQ(cancels[0]["params"]["requestId"], calls[0]["id"]);
}

// A quit while the model drafts the arguments: the tool was never called, so the card is left to
// run, not marked with an unknown outcome.
TEST(InterruptedExecution, AQuitWhileTheModelDraftsLeavesTheTaskToRun) {
  TempDir env;
  StdioTracker tracker(env);
  FakeLlmServer llm(FakeLlmServer::Flavor::OpenAI);
  llm.set_default_reply(openai_replies::chat(R"({"summary": "s"})"));
  json config{{"llm", {{"provider", "openai_compatible"}, {"model", "m"}, {"base_url", llm.base_url()}}}};
  BackendProcess backend({.env = file_mode_env(env), .config_json = dumps_pretty(config)});
  EXPECT_EQ(backend.request("PUT", "/config/mcp", dumps_compact(json{{"servers", {tracker.entry()}}})).status, 200);
  EXPECT_EQ(backend.post("/config/mcp/discover", tracker.entry()).json_body()["ok"], true);
  EXPECT_EQ(backend.request("PUT", "/config/execution", R"({"dry_run": false})").status, 200);
  json added =
      backend.post("/tasks/import", json::array({{{"task", "Export report"}, {"suggested_tool", "createHeld"}}}))
          .json_body()["added"];
  ASSERT_EQ(added.size(), 1u);
  const std::string id = added[0]["id"].get<std::string>();
  ASSERT_EQ(backend.post("/tasks/" + id + "/status", json{{"status", "approved"}}).status, 200);

  llm.hold_next_completion();
  auto execute = std::async(std::launch::async, [&] { return backend.request("POST", "/tasks/" + id + "/execute"); });
  ASSERT_TRUE(llm.wait_held(1, kCeiling)) << "the model drafts the arguments";
  EXPECT_EQ(backend.stop(std::chrono::seconds(20)), 0);
  llm.release_held();
  execute.get();
  backend.start_again();

  json task = backend.get("/tasks/" + id).json_body();
  EXPECT_EQ(task["status"], "approved") << task;
  EXPECT_TRUE(task["execution_result"].is_null()) << task;
  EXPECT_TRUE(audit_lines(backend, "task_execute_started").empty());
  EXPECT_TRUE(tracker.messages("tools/call").empty());
  EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace brelvo::testing::interrupted
