// The read-only gate: which discovered tools the backend may call on its own (lookups while
// preparing a task, field options, plugin look-ups). Only the live execution of an approved task
// calls anything else. Pure; safe from any thread.
#pragma once

#include "mcp_client/mcp_client.h"

namespace brelvo::mcp {

// The server's declared read-only hint decides when present; otherwise the name must begin with
// a lower-case lookup verb (get, list, search, find, read, fetch, lookup, query, describe, browse)
// followed by "_" or an upper-case ASCII letter (getJiraIssue, list_projects).
bool is_lookup_tool(const ToolMeta& tool);

}  // namespace brelvo::mcp
