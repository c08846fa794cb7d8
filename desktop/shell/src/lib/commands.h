// The command surface offered to the page: one dispatcher that maps a command name and its JSON
// argument object to a JSON result or one plain error text. It knows nothing of windows; the
// window layer passes each invocation in and posts the reply back. Registration happens during
// start-up on the main thread; afterwards `mode`, `execute` and `dispatch` are safe from any
// thread.
#pragma once

#include "common/json_text.h"
#include "lib/host.h"

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace brelvo::shell {

// Sync commands run on the thread that delivers the call and answer when they return; async
// commands run their work on a thread of their own and answer from there.
enum class CommandMode { sync, async };

// The answer of one command: a JSON value (null for commands that return nothing) or one plain,
// human-readable error text (no object, no code).
struct CommandOutcome {
  bool ok = true;
  json value;
  std::string error;

  static CommandOutcome success(json value = nullptr) { return {true, std::move(value), {}}; }
  static CommandOutcome failure(std::string error) { return {false, nullptr, std::move(error)}; }
};

// The reply the bridge posts back to the page: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}, compact (no spaces), record fields in their own order, non-ASCII
// as UTF-8 and invalid UTF-8 replaced by U+FFFD.
// `reply_text` writes the text once, sized beforehand, without copying the value first; the
// rvalue form also frees the value before returning, so a large answer and its text are the
// only two copies alive.
json reply_json(const CommandOutcome& outcome);
std::string reply_text(const CommandOutcome& outcome);
std::string reply_text(CommandOutcome&& outcome);

// Compact JSON text in the desktop program's form (no spaces, UTF-8, keys in their stored
// order). Hosts use it to serialise event payloads and channel messages.
std::string compact_text(const json& value);

// Thrown by a handler for arguments of the wrong shape; the command then fails with the text,
// without a crash report.
struct ArgumentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Argument readers for handlers. They throw ArgumentError naming the command and the key.
std::string required_text(const std::string& command, const json& args, const std::string& key);
std::optional<std::string> optional_text(const std::string& command, const json& args, const std::string& key);

// What a running command may use besides its arguments.
struct CommandContext {
  ChannelSink* channels = nullptr;  // null when the host offers no channels
};

using CommandHandler = std::function<CommandOutcome(const json& args, const CommandContext& context)>;

class CommandDispatcher {
 public:
  // Registers `name` (replacing an earlier registration). When the handler throws anything but
  // ArgumentError, a crash report of kind "panic" is written and the command fails with
  // `panic_prefix` + ": " + the failure's text (default prefix: "<name> task panicked" for async
  // commands, "<name> panicked" for sync ones). Call during start-up only.
  void add(const std::string& name, CommandMode mode, CommandHandler handler, std::string panic_prefix = {});

  // The mode of a registered command, nullopt for any other name.
  std::optional<CommandMode> mode(const std::string& name) const;

  // Runs the command on the calling thread, an async one too (blocking for its whole work), and
  // returns the outcome. Never throws. `args` must be a JSON object (null counts as {}); an
  // unknown name fails with "unknown command: <name>".
  CommandOutcome execute(const std::string& name, const json& args, const CommandContext& context = {}) const;

  // The dispatcher of the window: a sync command runs on the calling thread and `reply` is called
  // before this returns; an async command's work starts on a new thread, this returns at once
  // and `reply` is called on that thread when the work ends. `reply` is called exactly once, in
  // every case, and may run after the window is gone: the host must marshal it to its UI thread
  // and tolerate a closed page.
  void dispatch(const std::string& name, const json& args, std::function<void(CommandOutcome)> reply,
                const CommandContext& context = {}) const;

 private:
  struct Entry {
    CommandMode mode;
    CommandHandler handler;
    std::string panic_prefix;
  };
  static CommandOutcome run_entry(const std::string& name, const Entry& entry, const json& args,
                                  const CommandContext& context);
  std::map<std::string, Entry> entries_;
};

}  // namespace brelvo::shell
