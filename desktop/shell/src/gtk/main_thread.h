// Hand-over of work to the GTK main thread, for the threads that answer commands and emit
// events. Safe from any thread; the work runs in the order it was posted.
#pragma once

#include <functional>

namespace brelvo::shell {

// Runs `work` on the main thread's event loop at its next turn. Work posted after the loop has
// ended never runs.
void post_to_main(std::function<void()> work);

}  // namespace brelvo::shell
