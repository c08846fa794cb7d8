/*
 * Lets a server's own read-only hint decide, or else the tool's name, whether a tool counts as a
 * lookup.
 */
#include "mcp_client/lookup_gate.h"

#include <array>
#include <string_view>

namespace brelvo::mcp {

bool is_lookup_tool(const ToolMeta& tool) {
  if (tool.read_only) return *tool.read_only;
  static constexpr std::array<std::string_view, 10> verbs = {"get",   "list",   "search", "find",     "read",
                                                             "fetch", "lookup", "query",  "describe", "browse"};
  const std::string& name = tool.name;
  for (auto verb : verbs) {
    // A bare "get" is refused, which keeps name[verb.size()] in range; "getaway" fails on its 'a'
    // below.
    if (name.size() <= verb.size() || name.compare(0, verb.size(), verb) != 0) continue;
    char next = name[verb.size()];
    if (next == '_' || (next >= 'A' && next <= 'Z')) return true;
  }
  return false;
}

}  // namespace brelvo::mcp
