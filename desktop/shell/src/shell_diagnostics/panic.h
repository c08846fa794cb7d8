// C++ has no panic hook, so every thread and every command of the desktop program runs inside one
// guard that records a failure the way a panic is recorded: a crash report of kind "panic" with
// message, location and stack trace, a `panic` log line, and a note on standard error.
// `install_panic_hook` adds the same for `std::terminate` and for fatal signals. Safe from any
// thread.
#pragma once

#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

namespace brelvo::shell {

// A deliberate fatal failure of the program, carrying where it was raised and the stack at that
// point.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location location);
  const std::string& location() const { return location_; }
  const std::string& backtrace() const { return backtrace_; }

 private:
  std::string location_;
  std::string backtrace_;
};

// Throws Panic with `message` at the caller's location.
[[noreturn]] void panic(const std::string& message, std::source_location location = std::source_location::current());

// The stack of the calling thread as text, one frame per line, cut to `max_chars` characters.
std::string capture_backtrace(std::size_t max_chars = 8000);

struct PanicInfo {
  std::string message;    // the failure's text, or "unknown panic payload"
  std::string location;   // "file:line:column"
  std::string backtrace;  // at most 8,000 characters
};

// The panic information of the exception being handled (call inside a catch block). A Panic
// keeps its own location and stack; other exceptions take `fallback` and the current stack.
PanicInfo current_panic_info(std::source_location fallback);

// Writes the crash report (kind "panic", detail {backtrace, location, message}), logs `panic`
// (message and location) and prints the panic to standard error.
void report_panic(const PanicInfo& info);

// Runs `fn`; when it throws, reports the panic and returns false. Never throws.
bool run_guarded(const std::function<void()>& fn, std::source_location location = std::source_location::current());

// Gives the calling thread an alternate signal stack (once; freed when the thread ends), so the
// fatal-signal handler still runs after a stack overflow. Every thread the program starts calls
// it first; failures leave the thread without one.
void install_alternate_signal_stack();

// Starts a thread that runs `fn` inside the guard (a panic there ends only that thread), with an
// alternate signal stack. A thread that cannot be created panics with "failed to spawn thread".
std::thread spawn_guarded_thread(std::function<void()> fn,
                                 std::source_location location = std::source_location::current());

// Runs a main-thread entry point: when it throws, reports the panic and ends the process with
// status 101, as an unhandled failure on the main thread would.
void run_main_guarded(const std::function<void()>& fn, std::source_location location = std::source_location::current());

// Installs the `std::terminate` handler and the handlers of SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT and SIGTRAP: each writes a "panic" crash report and a `panic` line, then lets the
// previous handler end the process as it would have. Gives the calling thread its alternate
// signal stack. Call once at start-up, after `init_app_paths`.
void install_panic_hook();

}  // namespace brelvo::shell
