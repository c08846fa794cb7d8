// Helpers of the tool-client tests: stdio entries that run the scripted fake server, its event
// log, tool results and listings, and whether a process still runs.
#pragma once

#include "mcp_client/mcp_client.h"
#include "support/test_support.h"

#include <signal.h>
#include <sys/types.h>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace brelvo::testing {

// A stdio entry running the fake with `script` (its "log" set to `dir`/log.jsonl).
inline mcp::ServerEntry fake_stdio_entry(const TempDir& dir, json script) {
  script["log"] = (dir / "log.jsonl").string();
  write_text(dir / "script.json", dumps_compact(script));
  mcp::ServerEntry e;
  e.id = "fake";
  e.name = "Fake";
  e.command = BRELVO_FAKE_MCP_STDIO;
  e.args = {(dir / "script.json").string()};
  return e;
}

// The fake's events, in order.
inline std::vector<json> fake_log(const TempDir& dir) {
  std::vector<json> out;
  std::ifstream in(dir / "log.jsonl");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(parse_json(line));
  return out;
}

// The messages the fake read, in order.
inline std::vector<json> fake_messages(const TempDir& dir) {
  std::vector<json> out;
  for (const auto& e : fake_log(dir))
    if (e["event"] == "message") out.push_back(e["message"]);
  return out;
}

// A tool result of one text part.
inline json text_content(const std::string& text) {
  return json::array({{{"type", "text"}, {"text", text}}});
}

// A tool as a server lists it.
inline mcp::ToolMeta tool(const std::string& name, json schema = json(), const std::string& description = "") {
  mcp::ToolMeta t;
  t.name = name;
  t.description = description;
  t.input_schema = std::move(schema);
  return t;
}

// Whether `pid` is a live process (a zombie nobody reaped counts as gone).
inline bool process_running(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno != ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

}  // namespace brelvo::testing
