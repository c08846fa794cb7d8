/*
 * Runs one tools/list or tools/call request per connection and turns whatever happens into a
 * result record. discover_tools and both call_tool variants hand a lambda to with_connection,
 * which checks the entry, opens the transport, does the handshake and then runs the lambda with a
 * deadline. Failures travel as exceptions to the one catch there, where describe_current flattens
 * them into an Outcome that the callers copy into their results. The remaining code converts
 * entries, tools and results to and from JSON, reading leniently.
 */
#include "mcp_client/mcp_client.h"

#include "common/app_identity.h"
#include "common/secret_values.h"
#include "common/text.h"
#include "mcp_client/transport.h"

#include <cxxabi.h>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace brelvo::mcp {
namespace {

using detail::Clock;
using detail::Failure;

// Only an offer: the server may answer with another version, and initialize accepts it if
// kKnownVersions lists it.
constexpr const char* kOfferedVersion = "2025-06-18";
// The id of the one request after initialize (tools/list or tools/call).
constexpr int kRequestId = 2;
// How long the cancellation of a request we gave up on may take to send.
constexpr auto kCancelGrace = std::chrono::seconds(2);
constexpr std::array<const char*, 4> kKnownVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// Callers may pass any JSON value, even a bare number. An empty string is returned as such and
// stays distinct from nullopt, which means absent or not a string.
std::optional<std::string> string_member(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Non-string values are dropped singly: {"A": "x", "B": 1} yields just A.
std::map<std::string, std::string> string_map(const json& obj, const char* key) {
  std::map<std::string, std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// Replacement text for an exception whose what() is empty. __cxa_demangle returns malloc'ed
// memory, hence std::free as the deleter; if demangling fails, the raw type name is used.
std::string kind_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(e).name());
}

// What went wrong, as one text, and whether a sign-in would help. needs_auth comes from the
// transport's 401 and the auth provider only: a tool's text mentioning "401" is no sign-in problem.
struct Outcome {
  std::string error;
  bool needs_auth = false;
  bool insufficient_scope = false;
  bool timed_out = false;
  bool stopped = false;  // the process is quitting
};

// Call this only while an exception is being handled: the bare throw rethrows it to sort it by
// type, and with none in flight it would end the process. The two specific handlers must stay
// ahead of std::exception, which would catch their types as well and lose needs_auth.
Outcome describe_current(std::chrono::milliseconds timeout) {
  // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 200 ms reads as 1s
  // instead of 0s.
  std::string waited = "server did not respond within " + std::to_string((timeout.count() + 999) / 1000) + "s";
  try {
    throw;
  } catch (const Failure& f) {
    if (f.timed_out) return {waited, f.needs_auth, false, true};
    return {f.what()[0] ? std::string(f.what()) : kind_name(f), f.needs_auth, f.insufficient_scope, false, f.stopped};
  } catch (const InteractiveAuthRequired& e) {
    return {e.what()[0] ? std::string(e.what()) : kind_name(e), true};
  } catch (const std::exception& e) {
    return {e.what()[0] ? std::string(e.what()) : kind_name(e), false};
  } catch (...) {
    return {"unknown failure", false};
  }
}

json rpc_request(int id, const char* method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// The result of an answer, or Failure with the server's error message.
json result_of(const json& answer) {
  // An "error" member of any type, null included, makes the answer a failure, even beside a
  // "result". Without a usable message the integer code is shown, so {"code": -32601} gives
  // "server error -32601"; without that, plain "server error".
  if (auto it = answer.find("error"); it != answer.end()) {
    std::string message = it->is_object() ? string_member(*it, "message").value_or("") : "";
    if (message.empty()) {
      auto code = it->is_object() ? it->value("code", json()) : json();
      message = "server error" + (code.is_number_integer() ? " " + std::to_string(code.get<long long>()) : "");
    }
    throw Failure(message);
  }
  auto it = answer.find("result");
  if (it == answer.end() || !it->is_object()) throw Failure("server sent a malformed answer");
  return *it;
}

// Has to be the first exchange on a connection. The agreed version is given to the transport
// before the initialized notification is sent, so the transport knows it from that message on.
// Request id 1 is used here and must differ from kRequestId.
void initialize(detail::Transport& t, Clock::time_point deadline) {
  json params{{"protocolVersion", kOfferedVersion},
              {"capabilities", json::object()},
              {"clientInfo", {{"name", "brelvo"}, {"version", BACKEND_VERSION}}}};
  json result = result_of(t.request(rpc_request(1, "initialize", std::move(params)), deadline));
  auto version = string_member(result, "protocolVersion");
  if (!version) throw Failure("server did not name a protocol version");
  bool known = false;
  for (const char* v : kKnownVersions) known = known || *version == v;
  if (!known) throw Failure("server speaks protocol version '" + *version + "', which this client does not support");
  t.set_protocol_version(*version);
  t.notify(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, deadline);
}

// Runs `op` on a fresh, initialised connection and tears it down on every path. Early failures
// (bad entries) start nothing. Returns the failure as an Outcome, or nullopt when `op` succeeded.
// Initialize and `op` get `timeout` each, or share it when `one_limit`.
template <typename Op>
std::optional<Outcome> with_connection(const ServerEntry& server, std::chrono::milliseconds timeout, AuthProvider* auth,
                                       ServerKeeper* keeper, Op&& op, bool one_limit = false) {
  // Lowered for the comparisons only; the unknown-transport message quotes the entry's own
  // spelling.
  std::string transport = ascii_lower(server.transport);
  if (transport.empty()) transport = "stdio";
  if (transport == "stdio" && (!server.command || server.command->empty()))
    return Outcome{"stdio server needs a command"};
  if (transport == "http" && (!server.url || server.url->empty())) return Outcome{"http server needs a url"};
  if (transport != "stdio" && transport != "http") return Outcome{"unknown transport '" + server.transport + "'"};

  // Done before the transport opens, so the credentials are registered before any request can
  // carry them.
  for (const std::string& secret : header_secrets(server)) remember_secret(secret);
  // Declared outside the try so that the cancellation and the close below can still reach the
  // connection. It stays null when opening itself threw.
  std::unique_ptr<detail::Transport> t;
  std::optional<Outcome> failure;
  bool initialized = false;
  try {
    // With a 15 s timeout and a handshake that ends after 10 s, `op` still gets 15 s by default
    // but only the remaining 5 s under one_limit, where the time spent opening the transport
    // counts too.
    const auto started = Clock::now();
    t = transport == "stdio" ? detail::open_stdio(server, keeper) : detail::open_http(server, auth);
    initialize(*t, (one_limit ? started : Clock::now()) + timeout);
    // Set only once the handshake is through: if initialize fails, no request with kRequestId has
    // been sent, so there is nothing to cancel.
    initialized = true;
    t->listen();
    op(*t, (one_limit ? started : Clock::now()) + timeout);
  } catch (...) {
    failure = describe_current(timeout);
    // A server may quote what it was sent: the headers' credentials, a sign-in's tokens.
    failure->error = without_secrets(std::move(failure->error), header_secrets(server));
  }
  // A server is not told that a closed connection means we gave up (an HTTP server in particular
  // goes on with the call): the request we stopped waiting for is cancelled in so many words.
  if (t && initialized && failure && (failure->timed_out || failure->stopped)) {
    // The operation's deadline may already have passed, so the notification gets a fresh one of
    // its own. Whatever it throws is dropped, and `failure` keeps the original error.
    try {
      t->notify(json{{"jsonrpc", "2.0"},
                     {"method", "notifications/cancelled"},
                     {"params", {{"requestId", kRequestId}, {"reason", failure->error}}}},
                Clock::now() + kCancelGrace);
    } catch (...) {
      // The connection is closed next either way.
    }
  }
  if (t) t->close();
  return failure;
}

}  // namespace

void stop_waiting_calls() {
  detail::stop_http_waits();
}

// A value that is no object gives a default entry. with_connection later refuses that one for want
// of a command, because its empty transport means stdio.
ServerEntry ServerEntry::from_json(const json& value) {
  ServerEntry e;
  if (!value.is_object()) return e;
  e.id = string_member(value, "id").value_or("");
  e.name = string_member(value, "name").value_or("");
  e.transport = string_member(value, "transport").value_or("");
  e.command = string_member(value, "command");
  // Skipped elements leave no gap: ["-p", 80, "x"] becomes ["-p", "x"].
  if (auto it = value.find("args"); it != value.end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_string()) e.args.push_back(a.get<std::string>());
  e.env = string_map(value, "env");
  e.url = string_member(value, "url");
  e.headers = string_map(value, "headers");
  if (auto it = value.find("enabled"); it != value.end() && it->is_boolean()) e.enabled = it->get<bool>();
  return e;
}

// Both maps start as json::object() so that empty ones are written as {} and not null. An absent
// command or url is written as null, which from_json reads back as absent.
json ServerEntry::to_json() const {
  json env_obj = json::object(), headers_obj = json::object();
  for (const auto& [k, v] : env) env_obj[k] = v;
  for (const auto& [k, v] : headers) headers_obj[k] = v;
  return json{{"id", id},
              {"name", name},
              {"transport", transport},
              {"command", command ? json(*command) : json()},
              {"args", args},
              {"env", env_obj},
              {"url", url ? json(*url) : json()},
              {"headers", headers_obj},
              {"enabled", enabled}};
}

std::vector<std::string> header_secrets(const ServerEntry& server) {
  // Headers that carry a credential by their name; an "Accept" value is no secret, and masking
  // it would blank ordinary words.
  static constexpr std::array<std::string_view, 8> kCredentialParts = {"auth",   "key",      "token",      "secret",
                                                                       "cookie", "password", "credential", "session"};
  std::vector<std::string> out;
  for (const auto& [name, value] : server.headers) {
    // The match is on any part of the lowered name, so "X-Api-Key" counts through "key".
    const std::string lowered = ascii_lower(name);
    const bool credential = std::any_of(kCredentialParts.begin(), kCredentialParts.end(),
                                        [&](std::string_view part) { return lowered.find(part) != std::string::npos; });
    const std::string whole = trim(value);
    if (!credential || whole.empty()) continue;
    out.push_back(whole);
    // "Bearer abc123" adds both the whole value and "abc123", so a text quoting the token without
    // its scheme is covered too. A value without a blank is added once.
    if (auto blank = whole.find_last_of(" \t"); blank != std::string::npos)
      out.push_back(trim(whole.substr(blank + 1)));
  }
  return out;
}

// Incomplete entries are kept and refused only when with_connection is asked to use them. Entries
// with enabled false are returned as well.
std::vector<ServerEntry> server_entries(const json& list) {
  std::vector<ServerEntry> out;
  if (!list.is_array()) return out;
  for (const auto& item : list)
    if (item.is_object()) out.push_back(ServerEntry::from_json(item));
  return out;
}

// A null read_only means undeclared, which is not the same as false. from_json restores it as
// nullopt, so is_lookup_tool still judges such a tool by its name after a round trip.
json ToolMeta::to_json() const {
  return json{{"name", name},
              {"description", description},
              {"input_schema", input_schema.is_object() ? input_schema : json()},
              {"read_only", read_only ? json(*read_only) : json()}};
}

// Reads the keys that to_json writes; the protocol's own spelling, inputSchema and annotations, is
// read in discover_tools. Once a name was found, `value` is known to be an object.
std::optional<ToolMeta> ToolMeta::from_json(const json& value) {
  auto name = string_member(value, "name");
  if (!name || name->empty()) return std::nullopt;
  ToolMeta t;
  t.name = *name;
  t.description = string_member(value, "description").value_or("");
  if (auto it = value.find("input_schema"); it != value.end() && it->is_object()) t.input_schema = *it;
  if (auto it = value.find("read_only"); it != value.end() && it->is_boolean()) t.read_only = it->get<bool>();
  return t;
}

// The error form writes an empty array whatever `tools` holds. insufficient_scope is not part of
// either form.
json DiscoveryResult::to_json() const {
  json list = json::array();
  for (const auto& t : tools) list.push_back(t.to_json());
  if (ok) return json{{"ok", true}, {"tools", std::move(list)}};
  return json{{"ok", false}, {"error", error}, {"tools", json::array()}, {"needs_auth", needs_auth}};
}

// A tool that reported its own error still takes the first form, with is_error true. timed_out and
// insufficient_scope are available to C++ callers only.
json CallResult::to_json() const {
  if (ok) return json{{"ok", true}, {"content", content}, {"structured", structured}, {"is_error", is_error}};
  return json{{"ok", false}, {"error", error}, {"needs_auth", needs_auth}};
}

DiscoveryResult discover_tools(const ServerEntry& server, std::chrono::milliseconds timeout, AuthProvider* auth,
                               ServerKeeper* keeper) {
  DiscoveryResult out;
  auto failure = with_connection(server, timeout, auth, keeper, [&](detail::Transport& t, Clock::time_point deadline) {
    json result = result_of(t.request(rpc_request(kRequestId, "tools/list", json::object()), deadline));
    auto it = result.find("tools");
    if (it == result.end() || !it->is_array()) throw Failure("server sent no tool list");
    for (const auto& tool : *it) {
      auto name = string_member(tool, "name");
      // One nameless tool is left out without failing the whole list. Past this check `tool` is
      // known to be an object.
      if (!name) continue;
      ToolMeta meta;
      meta.name = *name;
      meta.description = string_member(tool, "description").value_or("");
      if (auto s = tool.find("inputSchema"); s != tool.end() && s->is_object()) meta.input_schema = *s;
      // Keeps three states: true, false, and nullopt when the hint is missing or not a boolean.
      if (auto a = tool.find("annotations"); a != tool.end() && a->is_object())
        if (auto h = a->find("readOnlyHint"); h != a->end() && h->is_boolean()) meta.read_only = h->get<bool>();
      out.tools.push_back(std::move(meta));
    }
  });
  if (failure) {
    // The lambda fills `out` directly, so an exception partway through the loop could leave a
    // partial list behind.
    out.tools.clear();
    out.error = failure->error;
    out.needs_auth = failure->needs_auth;
    out.insufficient_scope = failure->insufficient_scope;
    return out;
  }
  out.ok = true;
  return out;
}

namespace {

CallResult call_with(const ServerEntry& server, const std::string& tool, const json& arguments,
                     std::chrono::milliseconds timeout, AuthProvider* auth, ServerKeeper* keeper, bool one_limit) {
  CallResult out;
  // Arrays, strings and numbers are sent as {} too, not just null.
  json args = arguments.is_object() ? arguments : json::object();
  auto failure = with_connection(
      server, timeout, auth, keeper,
      [&](detail::Transport& t, Clock::time_point deadline) {
        json result = result_of(
            t.request(rpc_request(kRequestId, "tools/call", json{{"name", tool}, {"arguments", args}}), deadline));
        if (auto it = result.find("content"); it != result.end() && it->is_array()) {
          // Every block gives one entry, in order: a text block "hi" followed by an image block
          // becomes "hi", "[image content]". A string `text` member wins whatever the type says,
          // and a block with neither becomes "[non-text content]".
          for (const auto& block : *it) {
            if (auto text = string_member(block, "text")) {
              out.content.push_back(*text);
              continue;
            }
            auto type = string_member(block, "type");
            out.content.push_back("[" + (type && !type->empty() ? *type : std::string("non-text")) + " content]");
          }
        }
        if (auto it = result.find("structuredContent"); it != result.end() && it->is_object()) out.structured = *it;
        // The flag does not throw: the call still ends with ok true, and the tool's explanation
        // stays in `content`.
        if (auto it = result.find("isError"); it != result.end() && it->is_boolean()) out.is_error = it->get<bool>();
      },
      one_limit);
  if (failure) {
    // Starts from a blank record so that nothing read before the exception survives. Outcome's
    // `stopped` has no counterpart here; a call given up at quitting shows only through its error
    // text.
    out = CallResult{};
    out.error = failure->error;
    out.needs_auth = failure->needs_auth;
    out.insufficient_scope = failure->insufficient_scope;
    out.timed_out = failure->timed_out;
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace

CallResult call_tool(const ServerEntry& server, const std::string& tool, const json& arguments,
                     std::chrono::milliseconds timeout, AuthProvider* auth, ServerKeeper* keeper) {
  // Separate limits: with the default of 15 s, initialize and the request may take up to 15 s
  // each.
  return call_with(server, tool, arguments, timeout, auth, keeper, false);
}

CallResult call_tool_within(const ServerEntry& server, const std::string& tool, const json& arguments,
                            std::chrono::milliseconds total, AuthProvider* auth, ServerKeeper* keeper) {
  // One shared limit: with a total of 20 s and 5 s spent on opening and initialize, the request
  // has 15 s left.
  return call_with(server, tool, arguments, total, auth, keeper, true);
}

}  // namespace brelvo::mcp
