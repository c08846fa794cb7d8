// The window shell's plugin commands ("plugin:<name>|<command>") that this program carries: the
// application's facts, events sent by the page, the opener (URLs within the manifest's scope,
// revealing files), global shortcuts, the process plugin's relaunch and desktop notifications.
// Global shortcuts: `register` takes {shortcuts: [chord, ...] (or shortcut: chord), handler:
// <channel id>} and sends {"shortcut": chord, "state": "Pressed" | "Released"} on that channel;
// `unregister` takes the same chords; `is_registered` {shortcut} answers a boolean. They are added to
// the command dispatcher during start-up; the bridge checks the permission list before any of
// them runs, and a permitted command that is not registered answers that it is not available.
// The handlers reach the desktop only through PluginServices, so they run without a display.
#pragma once

#include "gtk/accelerator.h"
#include "gtk/app_context.h"
#include "lib/commands.h"
#include "lib/host.h"

#include <functional>
#include <optional>
#include <string>

namespace brelvo::shell {

// System-wide keyboard shortcuts (the global-shortcut plugin). Main thread only.
class ShortcutService {
 public:
  virtual ~ShortcutService() = default;
  // Takes the chord for this program; `on_event` then receives "Pressed" and "Released" on the
  // main thread. Answers the failure's text (taken by another program, not a key here...).
  virtual std::optional<std::string> add(const Accelerator& chord,
                                         std::function<void(const std::string&)> on_event) = 0;
  // Gives the chord back; answers the failure's text when it was not registered.
  virtual std::optional<std::string> remove(const Accelerator& chord) = 0;
  virtual bool has(const Accelerator& chord) const = 0;
  // Gives back every chord, with the channels their handlers hold.
  virtual void clear() = 0;
};

struct PluginServices {
  const AppContext* app = nullptr;
  EventSink* events = nullptr;             // plugin:event|emit and emit_to
  HostActions* actions = nullptr;          // plugin:opener|reveal_item_in_dir
  std::function<void()> request_relaunch;  // plugin:process|restart
  // Opens a URI with the desktop's default handler; answers the failure's text.
  std::function<std::optional<std::string>(const std::string& uri)> launch_uri;
  ShortcutService* shortcuts = nullptr;  // the global-shortcut plugin; null where there are none
  // Shows a desktop notification; answers the failure's text.
  std::function<std::optional<std::string>(const std::string& title, const std::string& body)> notify;
};

// Registers the plugin commands. `services` (and what it points to) must outlive the dispatcher.
void register_plugin_commands(CommandDispatcher& commands, const PluginServices& services);

// The text a permitted plugin command without an implementation answers.
std::string not_available_text(const std::string& command);

// Opens `url` through `launch_uri` when it lies in the opener's URL scope of the manifest;
// answers the refusal or the failure's text.
std::optional<std::string> open_url_in_scope(const PluginServices& services, const std::string& url);

}  // namespace brelvo::shell
