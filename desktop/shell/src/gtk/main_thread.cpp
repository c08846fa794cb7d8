#include "gtk/main_thread.h"

#include "shell_diagnostics/panic.h"

#include <glib.h>

namespace brelvo::shell {

void post_to_main(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* fn = static_cast<std::function<void()>*>(data);
        // An exception must not cross GLib's C frames.
        run_guarded(*fn);
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace brelvo::shell
