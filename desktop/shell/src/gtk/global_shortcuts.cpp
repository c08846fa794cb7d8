#include "gtk/global_shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace brelvo::shell {
namespace {

constexpr unsigned RELEVANT_MODIFIERS = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// Caps Lock and Num Lock must not stop a shortcut from working.
constexpr unsigned LOCK_VARIANTS[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

unsigned x_modifiers(unsigned modifiers) {
  unsigned mask = 0;
  if (modifiers & Accelerator::shift) mask |= ShiftMask;
  if (modifiers & Accelerator::control) mask |= ControlMask;
  if (modifiers & Accelerator::alt) mask |= Mod1Mask;
  if (modifiers & Accelerator::super) mask |= Mod4Mask;
  return mask;
}

KeySym keysym_of(const std::string& key) {
  static const std::map<std::string, const char*> names = {
      {"Space", "space"},
      {"Enter", "Return"},
      {"Tab", "Tab"},
      {"Escape", "Escape"},
      {"Backspace", "BackSpace"},
      {"Delete", "Delete"},
      {"Insert", "Insert"},
      {"Home", "Home"},
      {"End", "End"},
      {"PageUp", "Prior"},
      {"PageDown", "Next"},
      {"Up", "Up"},
      {"Down", "Down"},
      {"Left", "Left"},
      {"Right", "Right"},
      {"Minus", "minus"},
      {"Equal", "equal"},
      {"Comma", "comma"},
      {"Period", "period"},
      {"Slash", "slash"},
      {"Backslash", "backslash"},
      {"Semicolon", "semicolon"},
      {"Quote", "apostrophe"},
      {"Backquote", "grave"},
      {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"},
  };
  if (const auto it = names.find(key); it != names.end()) return XStringToKeysym(it->second);
  if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]))) {
    return XStringToKeysym(std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])))).c_str());
  }
  return XStringToKeysym(key.c_str());  // digits and F1..F24
}

}  // namespace

X11Shortcuts::X11Shortcuts() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  display_ = display;
  root_ = gdk_get_default_root_window();
  // Holding a key down then repeats only the press, not a release and a press.
  XkbSetDetectableAutoRepeat(GDK_DISPLAY_XDISPLAY(display_), True, nullptr);
  gdk_window_add_filter(root_, filter, this);
}

X11Shortcuts::~X11Shortcuts() {
  if (!display_) return;
  for (const auto& [text, grab] : grabs_) ungrab(grab);
  gdk_window_remove_filter(root_, filter, this);
}

std::optional<std::string> X11Shortcuts::add(const Accelerator& chord,
                                             std::function<void(const std::string&)> on_event) {
  const std::string text = chord.text();
  if (!display_) return "global shortcuts are not available on this display";
  if (grabs_.count(text)) return "shortcut already registered: " + text;
  Display* x = GDK_DISPLAY_XDISPLAY(display_);
  const KeySym keysym = keysym_of(chord.key);
  const int keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(x, keysym);
  if (keycode == 0) return "no key on this keyboard for shortcut " + text;
  Grab grab{keycode, x_modifiers(chord.modifiers), std::move(on_event)};
  gdk_x11_display_error_trap_push(display_);
  for (unsigned variant : LOCK_VARIANTS) {
    XGrabKey(x, keycode, grab.modifiers | variant, GDK_WINDOW_XID(root_), False, GrabModeAsync, GrabModeAsync);
  }
  if (gdk_x11_display_error_trap_pop(display_) != 0) {
    ungrab(grab);
    return "shortcut " + text + " is taken by another application";
  }
  grabs_.emplace(text, std::move(grab));
  return std::nullopt;
}

std::optional<std::string> X11Shortcuts::remove(const Accelerator& chord) {
  const auto it = grabs_.find(chord.text());
  if (it == grabs_.end()) return "shortcut not registered: " + chord.text();
  ungrab(it->second);
  grabs_.erase(it);
  return std::nullopt;
}

bool X11Shortcuts::has(const Accelerator& chord) const {
  return grabs_.count(chord.text()) != 0;
}

void X11Shortcuts::clear() {
  for (const auto& [text, grab] : grabs_) ungrab(grab);
  grabs_.clear();
}

void X11Shortcuts::ungrab(const Grab& grab) {
  Display* x = GDK_DISPLAY_XDISPLAY(display_);
  gdk_x11_display_error_trap_push(display_);
  for (unsigned variant : LOCK_VARIANTS) XUngrabKey(x, grab.keycode, grab.modifiers | variant, GDK_WINDOW_XID(root_));
  gdk_x11_display_error_trap_pop_ignored(display_);
}

GdkFilterReturn X11Shortcuts::filter(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* self = static_cast<X11Shortcuts*>(data);
  const auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const unsigned modifiers = event->xkey.state & RELEVANT_MODIFIERS;
  for (const auto& [text, grab] : self->grabs_) {
    if (grab.keycode == static_cast<int>(event->xkey.keycode) && grab.modifiers == modifiers) {
      // Copied: the handler may unregister its own chord.
      auto on_event = grab.on_event;
      on_event(event->type == KeyPress ? "Pressed" : "Released");
      return GDK_FILTER_REMOVE;
    }
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace brelvo::shell
