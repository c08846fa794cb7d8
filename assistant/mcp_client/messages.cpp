/*
 * Bounds and parses the JSON-RPC text a tool server sends, sorts the parsed messages, answers the
 * server's own requests and chooses a child process's environment. During a request,
 * StdioTransport parses a line, passes it to classify with the id it waits for, and sends what
 * answer_server_request builds when the server asked something. child_environment runs earlier,
 * before the child is spawned. No state is kept between calls.
 */
#include "mcp_client/transport.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace brelvo::mcp::detail {
namespace {

// Thrown by the parser callback to abandon a parse midway; being a type of its own, it cannot be
// mistaken for a syntax error.
struct TooDeep {};

// Exact names only: a prefix rule would let a secret named like a locale or folder variable through.
bool allowed_variable(std::string_view name) {
  // The comparison is case-sensitive, so the proxy names stand in both spellings.
  static const char* const kAllowed[] = {"PATH",
                                         "HOME",
                                         "USER",
                                         "LOGNAME",
                                         "SHELL",
                                         "TMPDIR",
                                         "TZ",
                                         "LANG",
                                         "LANGUAGE",
                                         "LC_ALL",
                                         "LC_CTYPE",
                                         "LC_COLLATE",
                                         "LC_MESSAGES",
                                         "LC_MONETARY",
                                         "LC_NUMERIC",
                                         "LC_TIME",
                                         "LC_ADDRESS",
                                         "LC_IDENTIFICATION",
                                         "LC_MEASUREMENT",
                                         "LC_NAME",
                                         "LC_PAPER",
                                         "LC_TELEPHONE",
                                         "XDG_CONFIG_HOME",
                                         "XDG_DATA_HOME",
                                         "XDG_CACHE_HOME",
                                         "XDG_STATE_HOME",
                                         "XDG_RUNTIME_DIR",
                                         "XDG_CONFIG_DIRS",
                                         "XDG_DATA_DIRS",
                                         "http_proxy",
                                         "https_proxy",
                                         "no_proxy",
                                         "all_proxy",
                                         "HTTP_PROXY",
                                         "HTTPS_PROXY",
                                         "NO_PROXY",
                                         "ALL_PROXY",
                                         "SSL_CERT_FILE",
                                         "SSL_CERT_DIR",
                                         "CURL_CA_BUNDLE",
                                         "REQUESTS_CA_BUNDLE",
                                         "NODE_EXTRA_CA_CERTS"};
  for (const char* n : kAllowed)
    if (name == n) return true;
  return false;
}

}  // namespace

json parse_message(const std::string& text) {
  // Checked before parsing, so an oversized text costs no parse. Malformed JSON still leaves as
  // json::exception, which StdioTransport::next_message skips as a log line.
  if (text.size() > MAX_MESSAGE_BYTES) throw Failure("server sent a message larger than 64 MiB");
  try {
    return json::parse(text, [](int depth, json::parse_event_t, json&) {
      if (depth > MAX_DEPTH) throw TooDeep{};
      return true;
    });
  } catch (const TooDeep&) {
    throw Failure("server sent a reply nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
  }
}

json answer_server_request(const json& request) {
  json id = request.value("id", json());
  // Compared as JSON values, so a method that is not a string is merely unequal to "ping" and gets
  // the error reply. The id is echoed with its type unchanged.
  if (request.value("method", json()) == "ping")
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object()}};
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}};
}

// The method is tested first, so a server request that happens to carry our id is not taken for
// the answer. Ids compare with their JSON type: while 7 is awaited, a reply with id "7" is other,
// and so is a late reply to an earlier request.
MessageKind classify(const json& message, const json& id) {
  if (!message.is_object()) return MessageKind::other;
  bool has_method = message.contains("method") && message["method"].is_string();
  auto it = message.find("id");
  bool has_id = it != message.end() && !it->is_null();
  if (has_method) return has_id ? MessageKind::server_request : MessageKind::other;
  if (has_id && *it == id && (message.contains("result") || message.contains("error"))) return MessageKind::answer;
  return MessageKind::other;
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& overlay) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    std::string_view name(*e, static_cast<size_t>(eq - *e));
    // Inherited entries that the overlay also names are left out here, so the child never sees
    // both values.
    if (allowed_variable(name) && !overlay.count(std::string(name))) env.emplace_back(*e);
  }
  // Overlay names bypass the allow list. A key containing '=' is dropped because "A=B" with value
  // "c" would become "A=B=c", which reads as A set to "B=c".
  for (const auto& [k, v] : overlay)
    if (!k.empty() && k.find('=') == std::string::npos) env.push_back(k + "=" + v);
  return env;
}

}  // namespace brelvo::mcp::detail
