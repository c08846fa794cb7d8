// The HTTP side of Microsoft Graph: the bearer GET and the JSON POST, and the rule that keeps
// the token at home: it goes only to URLs under the Graph base (same scheme, host, port and
// path prefix), never through a redirect. Safe from any thread.
#pragma once

#include "common/json_text.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace brelvo {

// Form encoding: letters, digits and "_.-~" as they are, a blank as "+", everything else %XX.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// Whether `url` lies under `base`: same scheme, host and port, and a path equal to the base's
// or below it.
bool under_graph_base(const std::string& url, const std::string& base);
// Throws GraphError when `url` is not under `base`; nothing is sent then.
void require_under_graph_base(const std::string& url, const std::string& base);

// (url, token) → the parsed JSON answer.
using GraphGetter = std::function<json(const std::string& url, const std::string& token)>;
// (url, token, body) → the parsed JSON answer.
using GraphPoster = std::function<json(const std::string& url, const std::string& token, const json& body)>;

// The exact Prefer header of every Graph GET.
inline constexpr const char* GRAPH_PREFER = R"(outlook.body-content-type="text", outlook.timezone="UTC")";

// GET with the bearer token, 60-second time-out. 401/403: GraphAuthError; other error statuses:
// GraphError "Graph request failed (<status>)" with the status and any Retry-After; network:
// GraphError.
json default_graph_get(const std::string& url, const std::string& token);

// With `poster`, its answer; otherwise a JSON POST with the bearer token. 401/403:
// GraphAuthError; other error statuses: GraphError "Graph write failed (<status>) <body head>".
json graph_post(const std::string& url, const std::string& token, const json& body, const GraphPoster& poster = {});

}  // namespace brelvo
