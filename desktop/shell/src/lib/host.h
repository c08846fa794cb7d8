// What the window layer gives the GUI-free core: the sinks through which the core reaches the
// page (events, ordered channels) and the few window actions the core needs. Implemented by the
// GTK layer and by the headless harness. Every method may be called from any thread unless its
// comment names one; none may call back into the core.
#pragma once

#include "common/json_text.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brelvo::shell {

namespace fs = std::filesystem;

// Broadcasts one named event with its payload to every window and listener of the page (the
// bridge's `__dispatch(event, payload)`). Called from the watcher threads: it must hand the
// event over to the UI thread and return quickly, never block on the page.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& event, const json& payload) = 0;
};

// Delivers one message of an ordered channel that the page opened (the bridge's
// `__channel(id, index, message)`). `index` counts 0, 1, 2, ... per channel; `Channel` below
// keeps that count. Any thread; must return quickly.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual void send(std::uint64_t channel_id, std::uint64_t index, const json& message) = 0;
};

// Window actions the core asks for.
class HostActions {
 public:
  virtual ~HostActions() = default;

  // Shows and focuses the window labelled "main" if it exists; failures are ignored. Any thread:
  // a second instance's request arrives on the core's listener thread.
  virtual void show_main_window() = 0;

  // Asks the event loop to end so that the program exits with `status`. Called on the thread
  // that called the exit path (the main thread in the window program); must not block.
  virtual void request_exit(int status) = 0;

  // Reveals one item (an absolute path with links resolved) in the file manager: its folder
  // opened with the item selected. Answers the failure's text, or nullopt on success. Called on
  // the thread that runs sync commands.
  virtual std::optional<std::string> reveal_item(const fs::path& path) = 0;

  // Shows a blocking error-level message box with `title`, `message` and one OK button, and
  // returns once the user dismissed it. Called on the main thread during the setup step only.
  virtual void show_error_dialog(const std::string& title, const std::string& message) = 0;
};

// The whole host: one object implements the three.
class Host : public EventSink, public ChannelSink, public HostActions {};

// One ordered channel: numbers its messages 0, 1, 2, ... in the order of `send` calls and hands
// them to the sink. Safe from any thread; the sink must outlive the channel.
class Channel {
 public:
  Channel(ChannelSink& sink, std::uint64_t id) : sink_(&sink), id_(id) {}
  std::uint64_t id() const { return id_; }
  void send(const json& message) { sink_->send(id_, next_.fetch_add(1), message); }

 private:
  ChannelSink* sink_;
  std::uint64_t id_;
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace brelvo::shell
