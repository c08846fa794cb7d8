// The backend's CPU time and peak memory for one live execute against a tool server listing 250,
// 500 and 1,000 tools (the scripted stdio server; reviewed arguments, so no model is asked).
// Figures are the backend process's own, from /proc: CPU ticks around each execute, and its peak
// resident size (reset before each execute). Prints the figures; asserts nothing.
//   bench_execute_tool_count [--backend PATH] [--runs N]
// --backend runs another build's program (to set two builds side by side).
#include "support/test_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using brelvo::json;
using brelvo::testing::BackendProcess;
using brelvo::testing::TempDir;

// utime + stime of `pid`, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields 14 and 15 of the line; the first read here is field 3.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// A tool as a tracker server lists one: a description and a schema of eight described fields.
json listed_tool(int i) {
  json properties = json::object();
  for (const char* field :
       {"summary", "description", "projectKey", "issueType", "assignee", "priority", "labels", "dueDate"})
    properties[field] = {{"type", "string"},
                         {"description", std::string("The ") + field + " of the issue, as the tracker shows it"}};
  char name[32];
  std::snprintf(name, sizeof name, "tool%04d", i);
  return json{{"name", name},
              {"description", std::string("Creates or changes one thing in the tracker (") + name + ")"},
              {"inputSchema", {{"type", "object"}, {"properties", properties}, {"required", {"summary"}}}}};
}

struct Figures {
  double cpu_median_ms = 0, cpu_max_ms = 0;
  double peak_mb = 0, idle_mb = 0;
};

Figures measure(const std::string& binary, int tools, int runs) {
  TempDir dir;
  json listed = json::array();
  for (int i = 0; i < tools; ++i) listed.push_back(listed_tool(i));
  json script{{"tools", listed}, {"results", {{"tool0000", {{"content", {{{"type", "text"}, {"text", "ok"}}}}}}}}};
  brelvo::testing::write_text(dir / "script.json", brelvo::dumps_compact(script));
  std::filesystem::create_directories(dir / "runtime");
  BackendProcess backend(
      {.env = {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", (dir / "runtime").string()}}, .binary = binary});
  json server{{"id", "tracker"},
              {"name", "Tracker"},
              {"transport", "stdio"},
              {"command", BRELVO_FAKE_MCP_STDIO},
              {"args", {(dir / "script.json").string()}}};
  backend.request("PUT", "/config/mcp", brelvo::dumps_compact(json{{"servers", {server}}}));
  json found = backend.post("/config/mcp/discover", server).json_body();
  if (found.value("ok", false) != true || found["tools"].size() != static_cast<size_t>(tools))
    std::fprintf(stderr, "discovery failed: %s\n", brelvo::dumps_compact(found).c_str());
  backend.request("PUT", "/config/execution", R"({"dry_run": false})");

  const pid_t pid = backend.process().pid();
  std::vector<double> cpu_ms;
  Figures out;
  out.idle_mb = status_kib(pid, "VmRSS") / 1024.0;
  for (int run = 0; run < runs; ++run) {
    json added =
        backend
            .post("/tasks/import",
                  json::array({{{"task", "Export report " + std::to_string(run)}, {"suggested_tool", "tool0000"}}}))
            .json_body()["added"];
    const std::string id = added[0]["id"].get<std::string>();
    backend.request("PATCH", "/tasks/" + id, R"({"tool_arguments": {"summary": "s"}})");
    backend.post("/tasks/" + id + "/status", json{{"status", "approved"}});
    reset_peak(pid);
    const double before = cpu_seconds(pid);
    auto r = backend.request("POST", "/tasks/" + id + "/execute");
    cpu_ms.push_back((cpu_seconds(pid) - before) * 1000.0);
    out.peak_mb = std::max(out.peak_mb, status_kib(pid, "VmHWM") / 1024.0);
    if (r.status != 200 || r.json_body()["task"]["status"] != "executed")
      std::fprintf(stderr, "execute failed: %d %s\n", r.status, r.body.substr(0, 300).c_str());
  }
  std::sort(cpu_ms.begin(), cpu_ms.end());
  out.cpu_median_ms = cpu_ms[cpu_ms.size() / 2];
  out.cpu_max_ms = cpu_ms.back();
  backend.stop();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--backend") binary = argv[i + 1];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  std::printf("live execute, reviewed arguments, %d runs per size (CPU in %ld ms ticks)\n", runs,
              1000 / ::sysconf(_SC_CLK_TCK));
  std::printf("%6s  %14s  %11s  %13s  %12s\n", "tools", "CPU median ms", "CPU max ms", "peak RSS MB", "idle RSS MB");
  for (int tools : {250, 500, 1000}) {
    Figures f = measure(binary, tools, runs);
    std::printf("%6d  %14.0f  %11.0f  %13.1f  %12.1f\n", tools, f.cpu_median_ms, f.cpu_max_ms, f.peak_mb, f.idle_mb);
    std::fflush(stdout);
  }
  return 0;
}
