#include "lib/commands.h"

#include "common/json_text.h"
#include "common/text.h"
#include "shell_diagnostics/panic.h"

#include <thread>

namespace brelvo::shell {
namespace {

// The compact form written in one pass into a buffer sized by a first pass, so a large value is
// neither copied nor regrown on its way to text. The output is exactly `compact_text`'s.
std::size_t escaped_size(const std::string& s) {
  std::size_t n = 2;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      n += 2;
    else if (c < 0x20)
      n += 6;
    else
      n += 1;
  }
  return n;
}

std::size_t compact_size(const json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return utf8_valid(s) ? escaped_size(s) : compact_text(v).size();
  }
  if (v.is_object()) {
    std::size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
    for (const auto& [key, item] : v.items()) n += compact_size(json(key)) + 1 + compact_size(item);
    return n;
  }
  if (v.is_array()) {
    std::size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
    for (const auto& item : v) n += compact_size(item);
    return n;
  }
  return compact_text(v).size();
}

void append_compact(std::string& out, const json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (utf8_valid(s))
      append_json_string(out, s, false);
    else
      out += compact_text(v);
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out += ',';
      first = false;
      append_compact(out, json(key));
      out += ':';
      append_compact(out, item);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      append_compact(out, item);
    }
    out += ']';
  } else {
    out += compact_text(v);
  }
}

}  // namespace

json reply_json(const CommandOutcome& outcome) {
  json reply = json::object();
  reply["ok"] = outcome.ok;
  if (outcome.ok)
    reply["value"] = outcome.value;
  else
    reply["error"] = outcome.error;
  return reply;
}

std::string compact_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string reply_text(const CommandOutcome& outcome) {
  // Written from the outcome itself: building reply_json first would copy the value.
  const char* prefix = outcome.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  const json error = outcome.ok ? json() : json(outcome.error);
  const json& payload = outcome.ok ? outcome.value : error;
  std::string out;
  out.reserve(std::char_traits<char>::length(prefix) + compact_size(payload) + 1);
  out += prefix;
  append_compact(out, payload);
  out += '}';
  return out;
}

std::string reply_text(CommandOutcome&& outcome) {
  std::string text = reply_text(static_cast<const CommandOutcome&>(outcome));
  outcome.value = nullptr;
  return text;
}

std::string required_text(const std::string& command, const json& args, const std::string& key) {
  if (!args.is_object() || !args.contains(key))
    throw ArgumentError("command " + command + ": missing required argument `" + key + "`");
  const json& v = args.at(key);
  if (!v.is_string()) throw ArgumentError("command " + command + ": argument `" + key + "` must be a string");
  return v.get<std::string>();
}

std::optional<std::string> optional_text(const std::string& command, const json& args, const std::string& key) {
  if (!args.is_object() || !args.contains(key) || args.at(key).is_null()) return std::nullopt;
  const json& v = args.at(key);
  if (!v.is_string()) throw ArgumentError("command " + command + ": argument `" + key + "` must be a string or null");
  return v.get<std::string>();
}

void CommandDispatcher::add(const std::string& name, CommandMode mode, CommandHandler handler,
                            std::string panic_prefix) {
  if (panic_prefix.empty()) panic_prefix = name + (mode == CommandMode::async ? " task panicked" : " panicked");
  entries_[name] = Entry{mode, std::move(handler), std::move(panic_prefix)};
}

std::optional<CommandMode> CommandDispatcher::mode(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.mode;
}

CommandOutcome CommandDispatcher::run_entry(const std::string& name, const Entry& entry, const json& args,
                                            const CommandContext& context) {
  const json& given = args.is_null() ? json::object() : args;
  if (!given.is_object()) return CommandOutcome::failure("command " + name + ": arguments must be an object");
  try {
    return entry.handler(given, context);
  } catch (const ArgumentError& e) {
    return CommandOutcome::failure(e.what());
  } catch (...) {
    PanicInfo info;
    try {
      info = current_panic_info(std::source_location::current());
      report_panic(info);
    } catch (...) {
      // The command still fails below, with what was read of its message.
    }
    return CommandOutcome::failure(entry.panic_prefix + ": " + info.message);
  }
}

CommandOutcome CommandDispatcher::execute(const std::string& name, const json& args,
                                          const CommandContext& context) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return CommandOutcome::failure("unknown command: " + name);
  return run_entry(name, it->second, args, context);
}

void CommandDispatcher::dispatch(const std::string& name, const json& args, std::function<void(CommandOutcome)> reply,
                                 const CommandContext& context) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    reply(CommandOutcome::failure("unknown command: " + name));
    return;
  }
  if (it->second.mode == CommandMode::sync) {
    reply(run_entry(name, it->second, args, context));
    return;
  }
  // Each async call holds a thread of its own for its whole work; the entry is copied so the
  // thread owns everything it touches.
  Entry entry = it->second;
  auto work = [name, entry = std::move(entry), args, context, reply]() mutable {
    install_alternate_signal_stack();
    reply(run_entry(name, entry, args, context));
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    reply(CommandOutcome::failure(it->second.panic_prefix + ": failed to spawn thread"));
  }
}

}  // namespace brelvo::shell
