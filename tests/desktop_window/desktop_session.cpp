/*
 * Starts a virtual X server and a private message bus as child processes, then runs a tray host on
 * that bus from a GLib loop in its own thread. Tray registrations arrive on that thread and land
 * in a mutex-guarded list; callers wait on its condition variable, then read or click the menu
 * with blocking D-Bus calls from their own thread. Window queries and fake input go through a
 * separate Xlib connection. The free functions at the end read /proc, a screenshot's pixels and
 * log files. The bus must be up before the tray host connects, and shutdown runs the other way
 * round.
 */
#include "desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gio/gio.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace brelvo::testing {
namespace {

// Strips newlines and spaces from the end only, so ":5 \n" becomes ":5"; leading blanks stay.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The first line a child prints, once it has printed a whole one.
std::string wait_for_first_line(ChildProcess& child, const char* what) {
  std::string line;
  const bool printed = wait_until(
      [&] {
        const std::string out = child.stdout_text();
        const auto end = out.find('\n');
        // Output can arrive in pieces. Without waiting for the newline, a display number "99"
        // caught after its first digit would be taken as "9".
        if (end == std::string::npos) return false;
        line = out.substr(0, end);
        return true;
      },
      std::chrono::seconds(30));
  if (!printed) throw std::runtime_error(std::string(what) + " did not start: " + child.stderr_text());
  return line;
}

constexpr const char* WATCHER_XML = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// Xlib's default handler ends the process on a protocol error such as BadWindow. With this one the
// failing call just reports failure through its return value, which the queries below check or
// cover with zeroed results.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

DesktopSession::DesktopSession() {
  // With -displayfd 1 the server picks a free display number itself and prints it on its standard
  // output once it accepts connections, so parallel runs don't collide. -noreset keeps it from
  // resetting when its last client disconnects.
  xvfb_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      .argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
      .log_dir = dir_ / "xvfb"});
  // The server prints the bare number, so "99" becomes the display name ":99".
  display_ = ":" + trimmed(wait_for_first_line(*xvfb_, "Xvfb"));

  // A bus of our own with no service folders: nothing is activated behind the tests' backs.
  const fs::path socket = dir_ / "bus";
  write_text(dir_ / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket.string() +
                                    R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  // --nofork keeps the daemon as the direct child, so the signals sent on destruction reach it,
  // and --print-address=1 puts the address on the output read next.
  bus_ = std::make_unique<ChildProcess>(
      ChildProcess::Options{.argv = {"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                                     "--nofork", "--print-address=1"},
                            .log_dir = dir_ / "dbus"});
  bus_address_ = trimmed(wait_for_first_line(*bus_, "dbus-daemon"));
  tray_ = std::make_unique<TrayWatcher>(bus_address_);
}

DesktopSession::~DesktopSession() {
  // The tray host goes first, while the bus it must disconnect from still runs. After
  // stop_tray_host() the pointer is already empty and this does nothing.
  tray_.reset();
  for (auto* child : {bus_.get(), xvfb_.get()}) {
    if (!child) continue;
    child->signal(SIGTERM);
    // A child that ignores SIGTERM for ten seconds is killed; the wait after that collects it.
    if (!child->wait(std::chrono::seconds(10))) child->signal(SIGKILL);
    child->wait(std::chrono::seconds(10));
  }
}

// Shared by the loop thread and the threads that call TrayWatcher. The mutex guards items, error
// and ready. The connection is set by run() before it raises ready under that mutex, and the
// constructor waits for ready, so later calls can read the pointer without locking.
struct TrayWatcher::State {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Item> items;
  std::string error;
  bool ready = false;

  static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    const gchar* service = nullptr;
    // Both declared methods take exactly one string, so the argument can be unpacked before the
    // method name is looked at. The "&s" form borrows the text from parameters; Item keeps its own
    // copy.
    g_variant_get(parameters, "(&s)", &service);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      // Programs register either with an object path or with a bus name. "/some/path" sent by
      // ":1.7" becomes {":1.7", "/some/path"}, since the sender is the owner; "org.example.App"
      // becomes {"org.example.App", "/StatusNotifierItem"}, the conventional path.
      Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
      std::lock_guard lock(self->mutex);
      self->items.push_back(item);
      self->changed.notify_all();
    }
    // Host registrations get an empty reply too, because a caller left unanswered would block
    // until its call times out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                                gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // What remains is the list of registered items. Name and path are joined without a separator,
    // as in ":1.7/StatusNotifierItem", because the path brings its own slash.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    for (const auto& item : self->items) g_variant_builder_add(&list, "s", (item.bus_name + item.path).c_str());
    return g_variant_builder_end(&list);
  }

  void run(const std::string& address) {
    // GDBus delivers an object's calls to the context that was the thread's default when the
    // object was registered. This must therefore come before the registration, or method_call and
    // get_property would not be run by this loop.
    g_main_context_push_thread_default(context);
    GError* failure = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    if (connection) {
      static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
      // The object is exported before the name is requested, so a program that sees the name
      // appear can call it at once. The State pointer passed here comes back as data in the
      // callbacks.
      g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                        nullptr, &failure);
    }
    if (connection && !failure) {
      GVariant* owned = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
      if (owned) g_variant_unref(owned);
    }
    {
      // ready is raised on failure as well, with the message in error, so the constructor wakes up
      // either way instead of waiting forever.
      std::lock_guard lock(mutex);
      if (failure) error = failure->message;
      ready = true;
      changed.notify_all();
    }
    if (failure) g_error_free(failure);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }
};

TrayWatcher::TrayWatcher(const std::string& bus_address) : state_(std::make_unique<State>()) {
  // The address is captured by value, so the thread doesn't depend on the caller's string.
  state_->thread = std::thread([this, bus_address] { state_->run(bus_address); });
  std::unique_lock lock(state_->mutex);
  // Holds the caller until run() has connected and asked for the name, so a program started
  // afterwards doesn't race with the setup. The predicate also covers a thread that finished
  // before this wait began.
  state_->changed.wait(lock, [&] { return state_->ready; });
  if (!state_->error.empty()) {
    lock.unlock();
    throw std::runtime_error("tray watcher: " + state_->error);
  }
}

TrayWatcher::~TrayWatcher() {
  // The quit is queued as a source on the loop's own context. If the loop has not begun yet, the
  // source waits for it, whereas a direct quit before g_main_loop_run would be lost.
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  // The thread uses the connection, the loop and the context until it ends, so they are released
  // only after the join.
  state_->thread.join();
  if (state_->connection) {
    g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
    g_object_unref(state_->connection);
  }
  g_dbus_node_info_unref(state_->node);
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

std::optional<TrayWatcher::Item> TrayWatcher::wait_for_item(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // Registrations made before this call count too: with two items already listed, a count of 2
  // returns at once with items[1]. A program that registers twice takes two places.
  if (!state_->changed.wait_for(lock, timeout, [&] { return state_->items.size() >= count; })) return std::nullopt;
  return state_->items[count - 1];
}

namespace {

// The object path of the item's exported menu, or empty.
std::string menu_path_of(GDBusConnection* connection, const TrayWatcher::Item& item) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, item.bus_name.c_str(), item.path.c_str(),
                                                "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  // An item that has no such property, or whose program has left the bus, gives an empty path,
  // which menu() turns into an empty list.
  if (!reply) {
    g_error_free(error);
    return {};
  }
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  // Only a value of the object path type is accepted; a plain string counts as no menu. The text
  // is copied into path before the variants that own it are released.
  std::string path =
      g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(boxed, nullptr) : "";
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return path;
}

}  // namespace

std::vector<TrayWatcher::MenuEntry> TrayWatcher::menu(const Item& item) {
  std::vector<MenuEntry> entries;
  const std::string menu_path = menu_path_of(state_->connection, item);
  if (menu_path.empty()) return entries;
  const gchar* no_properties[] = {nullptr};
  GError* error = nullptr;
  // Asks for the layout from the root (id 0), at full depth (-1), with an empty name list, which
  // in this protocol means all properties.
  GVariant* layout = g_dbus_connection_call_sync(
      state_->connection, item.bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, no_properties), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!layout) {
    g_error_free(error);
    return entries;
  }
  // (u (i a{sv} av)): the revision, then the root with its children as variants.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is wrapped in a variant inside the array, so it takes two steps to reach the (i
    // a{sv} av) tuple. Both return references of their own, released at the end of the round.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    g_variant_get_child(child, 0, "i", &entry.id);
    GVariant* properties = g_variant_get_child_value(child, 1);
    const gchar* text = nullptr;
    // A failed lookup leaves its output alone, so a missing label or type stays empty.
    if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
    // The protocol leaves out properties that have their default value, so a missing "visible"
    // must count as shown. Hidden entries are dropped, which also keeps click() from choosing one.
    gboolean visible = TRUE;
    g_variant_lookup(properties, "visible", "b", &visible);
    if (visible) entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return entries;
}

bool TrayWatcher::click(const Item& item, const std::string& label) {
  // The menu is read afresh for each click, because a program may rebuild it and give its entries
  // new ids. The label must match exactly, and the first of several equal labels wins.
  const auto entries = menu(item);
  const auto entry = std::find_if(entries.begin(), entries.end(), [&](const MenuEntry& e) { return e.label == label; });
  if (entry == entries.end()) return false;
  const std::string menu_path = menu_path_of(state_->connection, item);
  GError* error = nullptr;
  // The reply shows that the program took the event, not that the action behind the entry has
  // finished; callers have to wait for its effect themselves.
  GVariant* reply = g_dbus_connection_call_sync(
      state_->connection, item.bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", entry->id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

XDisplay::XDisplay(const std::string& display) {
  XSetErrorHandler(ignore_x_errors);  // windows come and go while we look at them
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("cannot open X display " + display);
}

XDisplay::~XDisplay() {
  XCloseDisplay(static_cast<Display*>(display_));
}

namespace {

std::string window_title(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length is counted in 32-bit units, so 1024 reads up to 4096 bytes. A property of another
  // type than UTF8_STRING comes back with a count of 0, and the older WM_NAME below is tried
  // instead.
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (!title.empty()) return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

}  // namespace

std::vector<XDisplay::WindowId> XDisplay::windows_titled(const std::string& title) {
  auto* display = static_cast<Display*>(display_);
  std::vector<WindowId> found;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Looks at direct children of the root only. A window manager that puts frames around windows
  // would move the titled ones a level deeper, out of reach of this search.
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    if (window_title(display, children[i]) == title) found.push_back(children[i]);
  }
  if (children) XFree(children);
  return found;
}

std::optional<XDisplay::WindowId> XDisplay::wait_for_window(const std::string& title,
                                                            std::chrono::milliseconds timeout) {
  std::optional<WindowId> window;
  wait_until(
      [&] {
        const auto found = windows_titled(title);
        // XQueryTree lists children from the bottom of the stack to the top, so with several equal
        // titles this takes the lowest one.
        if (!found.empty()) window = found.front();
        return window.has_value();
      },
      timeout);
  return window;
}

bool XDisplay::viewable(WindowId window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(static_cast<Display*>(display_), window, &attributes)) return false;
  // IsViewable needs the window and all its ancestors to be mapped; a mapped window inside an
  // unmapped parent does not count.
  return attributes.map_state == IsViewable;
}

std::pair<int, int> XDisplay::size(WindowId window) {
  // Zeroed first, so a window that is already gone gives {0, 0} rather than stray values.
  XWindowAttributes attributes{};
  XGetWindowAttributes(static_cast<Display*>(display_), window, &attributes);
  return {attributes.width, attributes.height};
}

std::pair<int, int> XDisplay::origin(WindowId window) {
  auto* display = static_cast<Display*>(display_);
  int x = 0, y = 0;
  Window child = 0;
  // Translates the window's own corner (0, 0) to the root, which stays right even if the window
  // sits inside another one; the attributes' x and y are relative to the parent.
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return {x, y};
}

std::optional<std::pair<int, int>> XDisplay::min_size(WindowId window) {
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(static_cast<Display*>(display_), window, &hints, &supplied)) return std::nullopt;
  // A window can have size hints without a minimum; the flag tells that apart from a minimum of
  // zero.
  if (!(hints.flags & PMinSize)) return std::nullopt;
  return std::pair{hints.min_width, hints.min_height};
}

std::optional<std::pair<int, int>> XDisplay::first_icon_size(WindowId window) {
  auto* display = static_cast<Display*>(display_);
  Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The property holds width, height and then the pixels for each icon in turn. Reading just two
  // values gets the first icon's size without fetching its image.
  if (XGetWindowProperty(display, window, icon, 0, 2, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
          Success ||
      !data || count < 2) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib hands out 32-bit format data as an array of longs, which are 8 bytes wide on 64-bit
  // Linux, so reading it as 32-bit integers would give wrong values.
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  std::pair<int, int> size{static_cast<int>(values[0]), static_cast<int>(values[1])};
  XFree(data);
  return size;
}

void XDisplay::request_close(WindowId window) {
  auto* display = static_cast<Display*>(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server sends the event to the client that created the window. It
  // only asks: the program may still decide to stay open.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

void XDisplay::press_keys(const std::vector<std::string>& keysyms) {
  auto* display = static_cast<Display*>(display_);
  std::vector<KeyCode> codes;
  // Names are turned into key codes before the first press, so the presses and releases follow one
  // another without lookups between them.
  for (const auto& name : keysyms) codes.push_back(XKeysymToKeycode(display, XStringToKeysym(name.c_str())));
  for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
  // {"Control_L", "f"} gives Control down, f down, f up, Control up, so the modifier is held for
  // the whole time of the key it modifies.
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
  XFlush(display);
}

void XDisplay::click(int x, int y, unsigned button) {
  auto* display = static_cast<Display*>(display_);
  // The pointer moves first, because button events go to wherever it stands. Screen -1 means the
  // one it is on already.
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XFlush(display);
}

namespace {

// Parent pid and state of one process, from /proc/<pid>/stat.
std::optional<std::pair<pid_t, char>> parent_and_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or parentheses. For "42 (a)
  // b) S 7 ..." the last ")" is the one that closes it, and two characters on comes "S 7", the
  // state and the parent.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return std::pair{parent, state};
}

}  // namespace

std::vector<pid_t> descendants(pid_t pid) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t child = std::stoi(name);
    // A process can end between the listing and this read; it then has no entry and is left out.
    if (auto info = parent_and_state(child)) parents[child] = info->first;
  }
  std::vector<pid_t> found;
  // Walks down one generation at a time. With 20 under 10 and 30 under 20, a start at 10 finds 20,
  // then 30, then nothing more and stops. The starting pid is not part of the result.
  std::set<pid_t> frontier{pid};
  while (!frontier.empty()) {
    std::set<pid_t> next;
    for (const auto& [child, parent] : parents) {
      if (frontier.count(parent)) {
        found.push_back(child);
        next.insert(child);
      }
    }
    frontier = std::move(next);
  }
  return found;
}

bool process_alive(pid_t pid) {
  const auto info = parent_and_state(pid);
  // A process that has ended keeps its /proc entry until its parent collects it, so the entry
  // alone doesn't prove that it runs.
  return info && info->second != 'Z';
}

std::string pixel_hex(const fs::path& png, int x, int y) {
  TempDir dir;
  ChildProcess convert({.argv = {"/usr/bin/convert", png.string(), "-format",
                                 "%[hex:u.p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"},
                        .log_dir = dir / "convert"});
  // The output is read after convert has had time to exit, since it may not have written the
  // colour before then.
  convert.wait(std::chrono::seconds(60));
  return trimmed(convert.stdout_text());
}

std::string run_logs(const fs::path& profile, const fs::path& shell_log) {
  std::vector<fs::path> children;
  std::error_code ec;
  // With the error code overload a profile folder that can't be opened gives an empty loop instead
  // of an exception, so the shell log is still reported.
  for (const auto& entry : fs::directory_iterator(profile, ec))
    if (fs::exists(entry.path() / "stderr.txt")) children.push_back(entry.path());
  // Directory order is unspecified; sorting keeps the report in the same order from run to run.
  std::sort(children.begin(), children.end());
  std::string out;
  for (const auto& child : children) {
    const std::string text = read_file(child / "stderr.txt").value_or("");
    if (!text.empty()) out += "== standard error of " + child.filename().string() + ":\n" + text + "\n";
  }
  out += "== " + shell_log.filename().string() + ":\n" + read_file(shell_log).value_or("(none)") + "\n";
  return out;
}

}  // namespace brelvo::testing
