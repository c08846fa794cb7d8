// Tool client figures: one discovery and one call on each fake server (connection, child process
// and teardown included), and the cache lookups over 50 servers of 100 tools.
#include "fakes/fake_mcp_http.h"
#include "mcp_client/tools_cache.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <filesystem>

namespace {

using brelvo::json;
namespace mcp = brelvo::mcp;

// Measures tool discovery and tool calls over a child process and over HTTP, and name lookups in a
// filled cache. The two fakes are fed the same tool list and the same canned results, so their
// figures can be set side by side. Fixtures and servers are built before the timed loop, and each
// remote operation reports its error text instead of passing off a quick failure as a good time.
json fake_tools() {
  return json::parse(R"([{"name": "lookup", "annotations": {"readOnlyHint": true},
                          "inputSchema": {"type": "object", "properties": {"q": {"type": "string"}}}},
                         {"name": "create", "description": "makes a thing"}])");
}

// Only "lookup" has a result here, and it is the tool that the call benchmarks name; rename it in
// both places.
json fake_results() {
  return json::parse(R"({"lookup": {"content": [{"type": "text", "text": "found"}]}})");
}

// Writes the tools and results to a script file and passes its path as the fake's only argument.
// The fixture owns the folder, so it has to outlive every operation that uses the entry.
struct StdioFixture {
  brelvo::testing::TempDir dir;
  mcp::ServerEntry entry;
  StdioFixture() {
    brelvo::testing::write_text(dir / "script.json",
                                brelvo::dumps_compact(json{{"tools", fake_tools()}, {"results", fake_results()}}));
    entry.id = "bench";
    entry.command = BRELVO_FAKE_MCP_STDIO;
    entry.args = {(dir / "script.json").string()};
  }
};

void BM_StdioDiscovery(benchmark::State& state) {
  StdioFixture f;
  for (auto _ : state) {
    auto r = mcp::discover_tools(f.entry);
    if (!r.ok) state.SkipWithError(r.error.c_str());
  }
}
BENCHMARK(BM_StdioDiscovery)->Unit(benchmark::kMillisecond);

void BM_StdioCall(benchmark::State& state) {
  StdioFixture f;
  for (auto _ : state) {
    auto r = mcp::call_tool(f.entry, "lookup", json{{"q", "x"}});
    if (!r.ok) state.SkipWithError(r.error.c_str());
  }
}
BENCHMARK(BM_StdioCall)->Unit(benchmark::kMillisecond);

brelvo::testing::FakeMcpHttpServer::Options http_options(bool sse) {
  brelvo::testing::FakeMcpHttpServer::Options o;
  o.sse = sse;
  o.tools = fake_tools();
  o.results = fake_results();
  return o;
}

// One operation per iteration against the HTTP fake (JSON answers, or event streams with arg 1).
template <typename Op>
void run_http(benchmark::State& state, Op op) {
  // Argument 0 selects JSON answers and 1 event streams. One server serves all iterations of a
  // run, so its start and stop are not timed.
  brelvo::testing::FakeMcpHttpServer server(http_options(state.range(0) != 0));
  mcp::ServerEntry entry;
  entry.transport = "http";
  entry.url = server.url();
  for (auto _ : state) {
    auto r = op(entry);
    if (!r.ok) state.SkipWithError(r.error.c_str());
  }
}

void BM_HttpDiscovery(benchmark::State& state) {
  run_http(state, [](const mcp::ServerEntry& e) { return mcp::discover_tools(e); });
}
// Registers two runs, reported with sse:0 and sse:1 in their names.
BENCHMARK(BM_HttpDiscovery)->ArgName("sse")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HttpCall(benchmark::State& state) {
  run_http(state, [](const mcp::ServerEntry& e) { return mcp::call_tool(e, "lookup", json{{"q", "x"}}); });
}
BENCHMARK(BM_HttpCall)->ArgName("sse")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Discovery against the published reference server on streamable HTTP (node, installed by
// scripts/install-deps.sh): its optional GET stream is opened and closed every time.
void BM_ReferenceHttpDiscovery(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path interop = BRELVO_MCP_INTEROP_DIR;
  const fs::path server = interop / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  // SkipWithError() only marks the run as failed and does not leave the function, hence the return
  // after it.
  if (!fs::exists(server)) {
    state.SkipWithError("reference server missing: run scripts/install-deps.sh");
    return;
  }
  brelvo::testing::TempDir dir;
  fs::path port_file = dir / "port";
  // Port 0 lets the system choose a free port. The number comes back through the file named in
  // BRELVO_PORT_FILE, which the code below waits for.
  brelvo::testing::ChildProcess node({.argv = {"/usr/bin/env", "node", "--require", (interop / "loopback.cjs").string(),
                                               server.string(), "streamableHttp"},
                                      .env = {{"PORT", "0"}, {"BRELVO_PORT_FILE", port_file.string()}},
                                      .log_dir = dir.path()});
  if (!brelvo::testing::wait_until([&] { return fs::exists(port_file); }, std::chrono::seconds(60))) {
    state.SkipWithError("the reference server did not start");
    return;
  }
  mcp::ServerEntry entry;
  entry.transport = "http";
  // The file's text goes into the URL as it is, so it must hold the bare port number.
  entry.url = "http://127.0.0.1:" + brelvo::testing::read_text(port_file) + "/mcp";
  for (auto _ : state) {
    auto r = mcp::discover_tools(entry);
    if (!r.ok) state.SkipWithError(r.error.c_str());
  }
  // Asks the server to end and gives it up to 30 seconds, outside the timed loop and before the
  // folder with its logs is removed.
  node.signal(SIGTERM);
  node.wait(std::chrono::seconds(30));
}
BENCHMARK(BM_ReferenceHttpDiscovery)->Unit(benchmark::kMillisecond);

// Holds 5,000 tools, from Tool_0_0 to Tool_49_99. The id in each entry is also the key its tools
// are cached under, so the two must stay equal for a lookup to get from server to tools.
struct LookupFixture {
  std::vector<mcp::ServerEntry> servers;
  mcp::ToolsCache cache;
  LookupFixture() {
    for (int s = 0; s < 50; ++s) {
      mcp::ServerEntry e;
      e.id = "server-" + std::to_string(s);
      servers.push_back(e);
      std::vector<mcp::ToolMeta> tools;
      for (int t = 0; t < 100; ++t)
        tools.push_back(mcp::ToolMeta{"Tool_" + std::to_string(s) + "_" + std::to_string(t), "", json(), true});
      cache.set_tools(e.id, std::move(tools));
    }
  }
};

// Asks for the last tool of the last server, in lower case although it was stored with a capital
// T, so the match has to bridge letter case.
void BM_FindToolLast(benchmark::State& state) {
  LookupFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.cache.find_tool(f.servers, "tool_49_99"));
}
BENCHMARK(BM_FindToolLast)->Unit(benchmark::kMicrosecond);

// The other end of the range: the first tool of the first server, this time asked for in upper
// case.
void BM_FindToolFirst(benchmark::State& state) {
  LookupFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.cache.find_tool(f.servers, "TOOL_0_0"));
}
BENCHMARK(BM_FindToolFirst)->Unit(benchmark::kMicrosecond);

// DoNotOptimize() keeps the compiler from dropping a result that nothing reads.
void BM_AvailableToolNames(benchmark::State& state) {
  LookupFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.cache.available_tool_names(f.servers));
}
BENCHMARK(BM_AvailableToolNames)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
