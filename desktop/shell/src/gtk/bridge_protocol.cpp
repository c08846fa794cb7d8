#include "gtk/bridge_protocol.h"

#include "common/ids.h"

#include <string_view>

namespace brelvo::shell {

namespace {

// The bridge script after its opening lines, which bind the token.
constexpr std::string_view BRIDGE_SCRIPT_BODY = R"JS(
  'use strict';
  if (window.__BRELVO_IPC__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brelvo;
  // Bound now, before any page script runs, so no later change to the handler can see the token.
  const post = handler ? handler.postMessage.bind(handler) : null;
  const listeners = new Map();
  const channels = new Map();
  let nextListener = 1;
  let nextChannel = 1;

  function errorText(reason) {
    if (typeof reason === 'string') return reason;
    if (reason && typeof reason.message === 'string') return reason.message;
    return String(reason);
  }

  function invoke(cmd, args) {
    if (!handler) return Promise.reject('the desktop bridge is not available');
    let posted;
    try {
      posted = post({ kind: 'invoke', cmd: String(cmd), args: args ?? {}, token });
    } catch (reason) {
      return Promise.reject(errorText(reason));
    }
    return Promise.resolve(posted).then(
      (text) => {
        let reply;
        try {
          reply = typeof text === 'string' ? JSON.parse(text) : text;
        } catch (reason) {
          throw 'invalid reply from the desktop program';
        }
        if (reply && reply.ok === true) return reply.value;
        throw reply && typeof reply.error === 'string' ? reply.error : 'invalid reply from the desktop program';
      },
      (reason) => {
        throw errorText(reason);
      },
    );
  }

  function listen(event, fn) {
    const id = nextListener++;
    let forEvent = listeners.get(event);
    if (!forEvent) {
      forEvent = new Map();
      listeners.set(event, forEvent);
    }
    forEvent.set(id, fn);
    return id;
  }

  function unlisten(event, id) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    forEvent.delete(id);
    if (forEvent.size === 0) listeners.delete(event);
  }

  function __dispatch(event, payload) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const fn of Array.from(forEvent.values())) {
      try {
        fn(payload);
      } catch (reason) {
        console.error('listener of ' + event + ' failed:', reason);
      }
    }
  }

  function channel(onmessage) {
    const id = nextChannel++;
    channels.set(id, { onmessage, next: 0, early: new Map() });
    return { id };
  }

  function __channel(id, index, message) {
    const ch = channels.get(id);
    if (!ch || index < ch.next) return;
    ch.early.set(index, message);
    while (ch.early.has(ch.next)) {
      const next = ch.early.get(ch.next);
      ch.early.delete(ch.next);
      ch.next += 1;
      try {
        ch.onmessage(next);
      } catch (reason) {
        console.error('channel ' + id + ' handler failed:', reason);
      }
    }
  }

  Object.defineProperty(window, '__BRELVO_IPC__', {
    value: Object.freeze({ invoke, listen, unlisten, channel, __dispatch, __channel }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

}  // namespace

std::string bridge_user_script(const std::string& token) {
  return "(function () {\n  const token = " + dumps_compact(json(token)) + ";" + std::string(BRIDGE_SCRIPT_BODY);
}

bool carries_bridge_token(const json& message, const std::string& token) {
  if (!message.is_object()) return false;
  const auto given = message.find("token");
  return given != message.end() && given->is_string() && constant_time_equals(given->get<std::string>(), token);
}

std::variant<InvokeMessage, std::string> parse_bridge_message(const json& message) {
  if (!message.is_object()) return std::string("invalid bridge message: not an object");
  const auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string() || kind->get<std::string>() != "invoke") {
    return std::string("invalid bridge message: unknown kind");
  }
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get<std::string>().empty()) {
    return std::string("invalid bridge message: no command name");
  }
  InvokeMessage out;
  out.cmd = cmd->get<std::string>();
  const auto args = message.find("args");
  if (args == message.end() || args->is_null()) {
    out.args = json::object();
  } else if (args->is_object()) {
    out.args = *args;
  } else {
    return "invalid arguments for command " + out.cmd + ": expected an object";
  }
  return out;
}

std::string dispatch_script(const std::string& event, const json& payload) {
  return "window.__BRELVO_IPC__ && window.__BRELVO_IPC__.__dispatch(" + dumps_compact(json(event)) + ", " +
         dumps_compact(payload) + ");";
}

std::string channel_script(std::uint64_t channel_id, std::uint64_t index, const json& message) {
  return "window.__BRELVO_IPC__ && window.__BRELVO_IPC__.__channel(" + std::to_string(channel_id) + ", " +
         std::to_string(index) + ", " + dumps_compact(message) + ");";
}

}  // namespace brelvo::shell
