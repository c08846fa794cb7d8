// The bridge between the web interface and the native side: the user script the window injects
// and the JSON messages that cross it. Pure functions and constants; safe from any thread.
//
// The contract, shared with the web interface (desktop/ui/src/lib/bridge.ts is its one user):
//
// The window injects one user script at document start (main frame only, only for pages of the
// app's own origin brelvo://localhost) that defines `window.__BRELVO_IPC__`:
// - `invoke(cmd, args?)` posts {"kind": "invoke", "cmd": cmd, "args": args ?? {}, "token": <the
//   window's bridge token>} to the WebKit script-message handler `brelvo` (registered with reply,
//   so postMessage returns a promise). The handler is reachable from every frame, but only the
//   script of the top frame knows the token: a message without it is refused as not coming from
//   the app's own page.
//   The native reply is {"ok": true, "value": <any>} or {"ok": false, "error": "<message text>"};
//   invoke resolves with `value`, or rejects with the error text (a plain string, not an Error).
//   (The envelope crosses as its JSON text, which the script parses, so records keep their key
//   order.)
// - `listen(event, handler)` registers a handler locally and returns its id; `unlisten(event, id)`
//   removes it. Events are broadcast by the native side; listening needs no native round trip.
// - `__dispatch(event, payload)` is called by the native side (evaluate_javascript) to deliver an
//   event to every handler of that name.
// - `channel(onmessage)` creates an ordered channel and returns {id}; the id travels inside a
//   command's args (e.g. {channel: id}); the native side delivers `__channel(id, index, message)`
//   and the script hands messages to `onmessage` strictly in index order 0, 1, 2, ..., buffering
//   any that arrive early.
// Command names are the desktop program's (snake_case) and the plugin commands
// "plugin:<name>|<command>"; the manifest's permission list decides which plugin commands the
// page may invoke, and a refused command rejects with a plain error text.
#pragma once

#include "common/json_text.h"

#include <cstdint>
#include <string>
#include <variant>

namespace brelvo::shell {

// The name of the script-message handler the page posts to.
inline constexpr const char* BRIDGE_HANDLER_NAME = "brelvo";

// The user script that defines `window.__BRELVO_IPC__`, carrying `token` in its closure.
std::string bridge_user_script(const std::string& token);

// Whether a posted message carries the window's bridge token.
bool carries_bridge_token(const json& message, const std::string& token);

struct InvokeMessage {
  std::string cmd;
  json args;  // always an object
};

// Reads one posted message; answers the plain error text for anything that is not an invoke
// with a text `cmd` and an object `args`.
std::variant<InvokeMessage, std::string> parse_bridge_message(const json& message);

// Script texts that deliver an event, or one channel message, to the page. The values are
// embedded as JSON with every non-ASCII character escaped, so no text can break out of them.
std::string dispatch_script(const std::string& event, const json& payload);
std::string channel_script(std::uint64_t channel_id, std::uint64_t index, const json& message);

}  // namespace brelvo::shell
