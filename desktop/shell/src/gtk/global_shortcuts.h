// System-wide keyboard shortcuts on X11: each chord is grabbed on the root window (also with
// Caps Lock and Num Lock on), and its key presses and releases reach the handler. Other display
// servers offer no such grab; there every registration fails with a plain text. Main thread only.
#pragma once

#include "gtk/plugins.h"

#include <gdk/gdk.h>

#include <functional>
#include <map>
#include <string>

namespace brelvo::shell {

class X11Shortcuts final : public ShortcutService {
 public:
  X11Shortcuts();
  ~X11Shortcuts() override;  // gives every chord back
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  std::optional<std::string> add(const Accelerator& chord, std::function<void(const std::string&)> on_event) override;
  std::optional<std::string> remove(const Accelerator& chord) override;
  bool has(const Accelerator& chord) const override;
  void clear() override;

 private:
  struct Grab {
    int keycode = 0;
    unsigned modifiers = 0;  // X modifier mask
    std::function<void(const std::string&)> on_event;
  };
  static GdkFilterReturn filter(GdkXEvent* event, GdkEvent*, gpointer self);
  void ungrab(const Grab& grab);

  GdkDisplay* display_ = nullptr;  // null when the display is not X11
  GdkWindow* root_ = nullptr;
  std::map<std::string, Grab> grabs_;  // by Accelerator::text()
};

}  // namespace brelvo::shell
