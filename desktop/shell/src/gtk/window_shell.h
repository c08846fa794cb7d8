// The window program around the GUI-free core: start-up in its fixed order, the application
// context built from the compiled-in manifest, the window `main`, the tray, the bridge with its
// permission check, the plugins, and every exit path. Main thread only.
#pragma once

namespace brelvo::shell {

// Performs the whole start-up, runs the event loop and answers the exit status. Ends the
// process itself on the paths that must not return (a failed start-up, an unbuildable
// context, a panic).
int run(int argc, char** argv);

}  // namespace brelvo::shell
