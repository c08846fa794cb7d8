// The real backend stopped (SIGTERM) or killed (SIGKILL) while tool servers run: no process of a
// stdio server's group outlives it, and a stop that abandons requests says which.
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <sstream>

namespace brelvo::testing {
namespace {

// The session bus address is blanked and the runtime folder is an empty one under `dir`, so the
// backend finds no desktop session through either variable. The folder is created first because
// the variable must name one that exists.
std::map<std::string, std::string> keyring_free_env(const TempDir& dir) {
  fs::create_directories(dir / "runtime");
  return {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", (dir / "runtime").string()}};
}

struct Marked {
  pid_t pid;
  std::string comm;
};

// The live processes whose environment holds BRELVO_TEST_MARK=`mark`.
std::vector<Marked> marked_processes(const std::string& mark) {
  const std::string wanted = "BRELVO_TEST_MARK=" + mark;
  std::vector<Marked> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders are the all-digit names in /proc; skipping the rest, such as `self` or
    // `meminfo`, also keeps std::stoi below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environ, comm;
    try {
      // Empty for a zombie; gone for a process that ended meanwhile.
      environ = read_file(entry.path() / "environ").value_or("");
      comm = read_file(entry.path() / "comm").value_or("");
    } catch (const FileError&) {
      continue;
    }
    std::istringstream vars(environ);
    bool found = false;
    // environ holds NUL-separated entries, and each is compared whole. A substring search would
    // let the mark `4321-1` match a process marked `4321-15`.
    for (std::string var; std::getline(vars, var, '\0');) found = found || var == wanted;
    if (!found) continue;
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out.push_back({static_cast<pid_t>(std::stoi(name)), comm});
  }
  return out;
}

std::size_t count_named(const std::vector<Marked>& processes, const std::string& comm) {
  std::size_t n = 0;
  for (const auto& p : processes) n += p.comm == comm;
  return n;
}

// Returns the backend's diagnostics records for one event, in the order they were logged; an empty
// result means the event was not logged.
std::vector<json> logged(const BackendProcess& backend, const std::string& event) {
  std::vector<json> out;
  for (auto& l : backend.diagnostics_lines())
    if (l["event"] == event) out.push_back(std::move(l));
  return out;
}

// A server that never answers and leaves a second process in its group, held in a discovery
// when the backend goes: however it goes, the whole group goes with it.
TEST(BackendStop, NoProcessOfAStdioServersGroupOutlivesTheBackend) {
  // SIGTERM lets the backend run its own stop, while SIGKILL cannot be caught, so in that round
  // the cleanup cannot depend on code the backend runs at its end.
  for (int sig : {SIGTERM, SIGKILL}) {
    TempDir env;
    // Test process id plus signal number, for example `4321-15` and `4321-9`, so that neither the
    // other round nor a parallel test run is counted.
    const std::string mark = std::to_string(::getpid()) + "-" + std::to_string(sig);
    BackendProcess backend({.env = keyring_free_env(env)});
    // The shell puts one sleep in the background and runs another, and neither speaks the
    // protocol, so discovery keeps waiting. The mark is set on the shell and inherited by both
    // sleeps.
    json server{{"id", "sleepy"},
                {"name", "Sleepy"},
                {"transport", "stdio"},
                {"command", "/bin/sh"},
                {"args", {"-c", "sleep 600 & sleep 600"}},
                {"env", {{"BRELVO_TEST_MARK", mark}}}};
    auto discovery = std::async(std::launch::async, [&] { return backend.post("/config/mcp/discover", server); });
    // Counting by the name `sleep` leaves the shell out, since some shells replace themselves with
    // their last command and others stay as a third process.
    ASSERT_TRUE(wait_until([&] { return count_named(marked_processes(mark), "sleep") == 2; }, std::chrono::seconds(60)))
        << sig;

    backend.process().signal(sig);
    auto status = backend.process().wait(std::chrono::seconds(20));
    if (sig == SIGTERM) {
      EXPECT_EQ(status, 0);
    }
    // The reply is ignored, as the backend went away during the request. Getting it ends the
    // thread that still uses `backend` and `server`.
    discovery.get();
    EXPECT_TRUE(wait_until([&] { return marked_processes(mark).empty(); }, std::chrono::seconds(20)))
        << "signal " << sig << ": " << marked_processes(mark).size() << " left";
    // Reached with survivors only after the check above has failed; it keeps them from sleeping on
    // for ten minutes.
    for (const auto& p : marked_processes(mark)) ::kill(p.pid, SIGKILL);

    // A killed backend has no chance to write this record, so it is expected after SIGTERM alone.
    // A discovery belongs to no task, hence the empty task_ids.
    if (sig == SIGTERM) {
      auto abandoned = logged(backend, "stop_requests_abandoned");
      ASSERT_EQ(abandoned.size(), 1u);
      EXPECT_EQ(abandoned[0]["fields"],
                json({{"count", 1}, {"routes", {"POST /config/mcp/discover"}}, {"task_ids", json::array()}}));
    }
  }
}

// A stop with an execute held inside its tool call names the task; a stop with nothing running
// warns of nothing.
TEST(BackendStop, TheStopNamesTheExecuteItAbandons) {
  TempDir env;
  const std::string gate = (env / "gate").string();
  // Opening one end of a FIFO blocks until the other end is opened, and this test opens neither,
  // so the createSlow call stays held.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  json script{{"log", (env / "tracker.jsonl").string()},
              {"tools", json::array({{{"name", "createSlow"}, {"inputSchema", {{"type", "object"}}}}})},
              {"results", {{"createSlow", {{"content", json::array({{{"type", "text"}, {"text", "done"}}})}}}}},
              {"gates", {{"createSlow", gate}}}};
  write_text(env / "script.json", dumps_compact(script));
  json tracker{{"id", "tracker"},
               {"name", "Tracker"},
               {"transport", "stdio"},
               {"command", BRELVO_FAKE_MCP_STDIO},
               {"args", {(env / "script.json").string()}}};

  BackendProcess backend({.env = keyring_free_env(env)});
  ASSERT_EQ(backend.request("PUT", "/config/mcp", dumps_compact(json{{"servers", {tracker}}})).status, 200);
  // Discovery makes createSlow known to the backend before a task names it. Dry run is then
  // switched off, because a dry run calls no tool.
  ASSERT_EQ(backend.post("/config/mcp/discover", tracker).json_body()["ok"], true);
  ASSERT_EQ(backend.request("PUT", "/config/execution", R"({"dry_run": false})").status, 200);
  json added = backend.post("/tasks/import", json::array({{{"task", "Export"}, {"suggested_tool", "createSlow"}}}))
                   .json_body()["added"];
  ASSERT_EQ(added.size(), 1u);
  const std::string id = added[0]["id"].get<std::string>();
  // With the arguments set by hand the execute needs no draft from a language model, which this
  // test does not provide.
  ASSERT_EQ(backend.request("PATCH", "/tasks/" + id, R"({"tool_arguments": {"summary": "s"}})").status, 200);
  ASSERT_EQ(backend.post("/tasks/" + id + "/status", json{{"status", "approved"}}).status, 200);

  auto execute = std::async(std::launch::async, [&] { return backend.request("POST", "/tasks/" + id + "/execute"); });
  // A signal sent before the tool server has logged the call could catch the execute at an earlier
  // stage and test something else.
  ASSERT_TRUE(wait_until(
      [&] { return read_file(env / "tracker.jsonl").value_or("").find("\"tools/call\"") != std::string::npos; },
      std::chrono::seconds(60)));
  backend.process().signal(SIGTERM);
  EXPECT_EQ(backend.process().wait(std::chrono::seconds(20)), 0) << "a stop is a normal end";
  execute.get();

  auto abandoned = logged(backend, "stop_requests_abandoned");
  ASSERT_EQ(abandoned.size(), 1u);
  // The route is logged as its template, with the task's id listed apart from it.
  EXPECT_EQ(abandoned[0]["fields"],
            json({{"count", 1}, {"routes", {"POST /tasks/{task_id}/execute"}}, {"task_ids", {id}}}));

  BackendProcess idle({.env = keyring_free_env(env)});
  EXPECT_EQ(idle.stop(), 0);
  EXPECT_TRUE(logged(idle, "stop_requests_abandoned").empty());
}

}  // namespace
}  // namespace brelvo::testing
