// The tool-result summary: a successful MCP call's payload distilled, with no knowledge of any
// server, into a headline ("Created OPS-123"), a link and up to four labelled details. Pure and
// total: any shape of input gives the three keys; never throws. Safe from any thread.
#pragma once

#include "common/json_text.h"

#include <string>
#include <string_view>

namespace brelvo {

// {"headline": text, "url": text or null, "fields": {"Key", "ID", "Status", "Title"}}.
// `content` is normally a list of texts; `structured` normally an object or null.
json summarize(const std::string& tool, const json& content, const json& structured);

// The verb of a tool name ("Created", "Updated", "Deleted", "Sent" or "Done").
std::string_view summary_verb(std::string_view tool);

// Surrounding white space removed; longer than `n` code points: the first n-1, trailing white
// space removed, then "…".
std::string cut_text(std::string_view text, std::size_t n);

// An upper-case ASCII letter, upper-case letters or digits, "-", digits: OPS-123.
bool is_issue_key(std::string_view text);

}  // namespace brelvo
