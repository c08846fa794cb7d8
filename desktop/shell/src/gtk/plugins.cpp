#include "gtk/plugins.h"

#include "gtk/permissions.h"
#include "lib/publisher.h"
#include "shell_diagnostics/crash.h"

#include <filesystem>
#include <system_error>

namespace brelvo::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* OPEN_URL = "plugin:opener|open_url";

// Event names stay within what a listener can name and a log can show.
bool valid_event_name(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

std::string event_argument(const std::string& command, const json& args) {
  std::string event = required_text(command, args, "event");
  if (!valid_event_name(event)) throw ArgumentError("command " + command + ": invalid event name `" + event + "`");
  return event;
}

json payload_argument(const json& args) {
  return args.contains("payload") ? args.at("payload") : json(nullptr);
}

// The label an emit_to target names: a text, or an object with a text `label`.
std::optional<std::string> target_label(const std::string& command, const json& args) {
  if (!args.contains("target")) throw ArgumentError("command " + command + ": missing required argument `target`");
  const json& target = args.at("target");
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object() && target.contains("label") && target.at("label").is_string()) {
    return target.at("label").get<std::string>();
  }
  if (target.is_object() && target.value("kind", "") == "Any") return std::nullopt;
  throw ArgumentError("command " + command + ": argument `target` must name a window");
}

// The chords of a global-shortcut command: `shortcuts` (a list) or `shortcut` (one text).
std::vector<std::pair<std::string, Accelerator>> chord_arguments(const std::string& command, const json& args) {
  std::vector<std::string> texts;
  if (args.contains("shortcuts")) {
    const json& list = args.at("shortcuts");
    if (!list.is_array())
      throw ArgumentError("command " + command + ": argument `shortcuts` must be a list of strings");
    for (const auto& item : list) {
      if (!item.is_string())
        throw ArgumentError("command " + command + ": argument `shortcuts` must be a list of strings");
      texts.push_back(item.get<std::string>());
    }
  } else {
    texts.push_back(required_text(command, args, "shortcut"));
  }
  std::vector<std::pair<std::string, Accelerator>> chords;
  for (const auto& text : texts) {
    const auto chord = parse_accelerator(text);
    if (!chord) throw ArgumentError("invalid shortcut: " + text);
    chords.emplace_back(text, *chord);
  }
  return chords;
}

std::vector<std::string> reveal_paths(const std::string& command, const json& args) {
  std::vector<std::string> paths;
  if (args.contains("paths")) {
    if (!args.at("paths").is_array() || args.at("paths").empty()) {
      throw ArgumentError("command " + command + ": argument `paths` must be a list of strings");
    }
    for (const auto& item : args.at("paths")) {
      if (!item.is_string()) throw ArgumentError("command " + command + ": argument `paths` must be a list of strings");
      paths.push_back(item.get<std::string>());
    }
  } else {
    paths.push_back(required_text(command, args, "path"));
  }
  return paths;
}

void add_constant(CommandDispatcher& commands, const std::string& name, json value) {
  commands.add(name, CommandMode::sync,
               [value](const json&, const CommandContext&) { return CommandOutcome::success(value); });
}

void register_app_commands(CommandDispatcher& commands, const AppManifest& manifest) {
  add_constant(commands, "plugin:app|version", manifest.version);
  add_constant(commands, "plugin:app|name", manifest.product_name);
  add_constant(commands, "plugin:app|identifier", manifest.identifier);
  add_constant(commands, "plugin:app|shell_version", APP_VERSION);
  add_constant(commands, "plugin:app|support_email", built_in_publisher_settings().support_email);
  add_constant(commands, "plugin:app|bundle_type", nullptr);  // not installed from a package this program knows
  add_constant(commands, "plugin:app|supports_multiple_windows", true);
  add_constant(commands, "plugin:app|register_listener", nullptr);
  add_constant(commands, "plugin:app|remove_listener", nullptr);
}

void register_event_commands(CommandDispatcher& commands, const PluginServices& services) {
  const std::string main_label = services.app->manifest.window.label;
  commands.add("plugin:event|emit", CommandMode::sync, [&services](const json& args, const CommandContext&) {
    const std::string event = event_argument("plugin:event|emit", args);
    if (services.events) services.events->emit(event, payload_argument(args));
    return CommandOutcome::success();
  });
  commands.add("plugin:event|emit_to", CommandMode::sync,
               [&services, main_label](const json& args, const CommandContext&) {
                 const std::string event = event_argument("plugin:event|emit_to", args);
                 const auto label = target_label("plugin:event|emit_to", args);
                 // The page is the only listener there is, and it lives in the main window.
                 if (services.events && (!label || *label == main_label)) {
                   services.events->emit(event, payload_argument(args));
                 }
                 return CommandOutcome::success();
               });
  // Listeners live in the page; the native side broadcasts to all of them.
  commands.add("plugin:event|listen", CommandMode::sync, [](const json& args, const CommandContext&) {
    event_argument("plugin:event|listen", args);
    return CommandOutcome::success();
  });
  commands.add("plugin:event|unlisten", CommandMode::sync, [](const json& args, const CommandContext&) {
    event_argument("plugin:event|unlisten", args);
    return CommandOutcome::success();
  });
}

void register_opener_commands(CommandDispatcher& commands, const PluginServices& services) {
  commands.add(OPEN_URL, CommandMode::sync, [&services](const json& args, const CommandContext&) {
    const std::string url = required_text(OPEN_URL, args, "url");
    if (optional_text(OPEN_URL, args, "with")) {
      return CommandOutcome::failure("opening with a chosen program is not supported");
    }
    const auto error = open_url_in_scope(services, url);
    return error ? CommandOutcome::failure(*error) : CommandOutcome::success();
  });
  commands.add("plugin:opener|reveal_item_in_dir", CommandMode::sync,
               [&services](const json& args, const CommandContext&) {
                 for (const auto& text : reveal_paths("plugin:opener|reveal_item_in_dir", args)) {
                   std::error_code error;
                   const fs::path path = fs::canonical(fs::path(text), error);
                   if (error) return CommandOutcome::failure(error.message());
                   if (!services.actions) return CommandOutcome::failure(not_available_text("reveal_item_in_dir"));
                   if (auto failure = services.actions->reveal_item(path)) return CommandOutcome::failure(*failure);
                 }
                 return CommandOutcome::success();
               });
}

void register_shortcut_commands(CommandDispatcher& commands, const PluginServices& services) {
  const std::string shortcut_register = "plugin:global-shortcut|register";
  commands.add(shortcut_register, CommandMode::sync,
               [&services, shortcut_register](const json& args, const CommandContext& context) {
                 const auto chords = chord_arguments(shortcut_register, args);
                 if (!args.contains("handler") || !args.at("handler").is_number_integer() ||
                     args.at("handler").get<long long>() < 0) {
                   throw ArgumentError("command " + shortcut_register + ": argument `handler` must be a channel id");
                 }
                 if (!services.shortcuts || !context.channels) {
                   return CommandOutcome::failure("global shortcuts are not available on this display");
                 }
                 auto channel = std::make_shared<Channel>(*context.channels, args.at("handler").get<std::uint64_t>());
                 for (const auto& [text, chord] : chords) {
                   auto on_event = [channel, text](const std::string& state) {
                     channel->send(json{{"shortcut", text}, {"state", state}});
                   };
                   if (auto error = services.shortcuts->add(chord, on_event)) return CommandOutcome::failure(*error);
                 }
                 return CommandOutcome::success();
               });
  const std::string shortcut_unregister = "plugin:global-shortcut|unregister";
  commands.add(shortcut_unregister, CommandMode::sync,
               [&services, shortcut_unregister](const json& args, const CommandContext&) {
                 const auto chords = chord_arguments(shortcut_unregister, args);
                 if (!services.shortcuts)
                   return CommandOutcome::failure("global shortcuts are not available on this display");
                 for (const auto& [text, chord] : chords) {
                   if (auto error = services.shortcuts->remove(chord)) return CommandOutcome::failure(*error);
                 }
                 return CommandOutcome::success();
               });
  const std::string shortcut_query = "plugin:global-shortcut|is_registered";
  commands.add(shortcut_query, CommandMode::sync, [&services, shortcut_query](const json& args, const CommandContext&) {
    const auto chords = chord_arguments(shortcut_query, args);
    return CommandOutcome::success(services.shortcuts && services.shortcuts->has(chords.front().second));
  });
}

void register_process_commands(CommandDispatcher& commands, const PluginServices& services) {
  commands.add("plugin:process|restart", CommandMode::sync, [&services](const json&, const CommandContext&) {
    if (!services.request_relaunch) return CommandOutcome::failure(not_available_text("plugin:process|restart"));
    services.request_relaunch();
    return CommandOutcome::success();
  });
}

void register_notification_commands(CommandDispatcher& commands, const PluginServices& services) {
  // The desktop's notification service asks no permission of its own.
  add_constant(commands, "plugin:notification|is_permission_granted", true);
  add_constant(commands, "plugin:notification|request_permission", "granted");
  add_constant(commands, "plugin:notification|permission_state", "granted");
  auto notify = [&services](const std::string& command) {
    return [&services, command](const json& args, const CommandContext&) {
      const json& options = args.contains("options") && args.at("options").is_object() ? args.at("options") : args;
      const std::string title = required_text(command, options, "title");
      const std::string body = optional_text(command, options, "body").value_or("");
      if (!services.notify) return CommandOutcome::failure(not_available_text(command));
      const auto error = services.notify(title, body);
      return error ? CommandOutcome::failure(*error) : CommandOutcome::success();
    };
  };
  commands.add("plugin:notification|notify", CommandMode::sync, notify("plugin:notification|notify"));
  commands.add("plugin:notification|show", CommandMode::sync, notify("plugin:notification|show"));
}

}  // namespace

std::string not_available_text(const std::string& command) {
  return "Command not available in this program: " + command;
}

std::optional<std::string> open_url_in_scope(const PluginServices& services, const std::string& url) {
  const auto scope = services.app->manifest.capability.scopes.find(OPEN_URL);
  if (scope == services.app->manifest.capability.scopes.end() || !url_in_scope(scope->second, url)) {
    return "Not allowed to open url " + url;
  }
  if (!services.launch_uri) return not_available_text(OPEN_URL);
  return services.launch_uri(url);
}

void register_plugin_commands(CommandDispatcher& commands, const PluginServices& services) {
  register_app_commands(commands, services.app->manifest);
  register_event_commands(commands, services);
  register_opener_commands(commands, services);
  register_shortcut_commands(commands, services);
  register_process_commands(commands, services);
  register_notification_commands(commands, services);
}

}  // namespace brelvo::shell
