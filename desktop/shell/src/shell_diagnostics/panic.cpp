/*
 * Turns escaped exceptions, std::terminate and fatal signals into a crash report, a log line and a
 * message on stderr. Exceptions and terminate go through `report_panic`, which may allocate;
 * signals go through `write_signal_report`, which formats the same kind of output by hand in fixed
 * buffers. `install_panic_hook` prepares the paths, handlers and stack that the signal path needs.
 * Terminate and signals share one flag, so a fatal failure is reported once, while failures caught
 * by `run_guarded` leave the flag alone and the process can go on.
 */
#include "shell_diagnostics/panic.h"

#include "common/clock.h"
#include "common/text.h"
#include "shell_diagnostics/app_paths.h"
#include "shell_diagnostics/crash.h"
#include "shell_diagnostics/shell_log.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <system_error>

namespace brelvo::shell {
namespace {

constexpr size_t kBacktraceChars = 8000;
constexpr int kMaxFrames = 64;

std::string location_text(const std::source_location& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + ":" + std::to_string(loc.column());
}

// Expects the form given by backtrace_symbols and replaces the text between '(' and '+':
// "app(_Z3foov+0x1a) [0x4011]" becomes "app(foo()+0x1a) [0x4011]". A frame without a symbol name,
// such as "app(+0x1a)", or one that does not demangle is returned unchanged.
std::string demangled_frame(const char* symbol) {
  std::string line = symbol;
  auto open = line.find('(');
  auto plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
  if (status != 0 || !name) return line;
  return line.substr(0, open + 1) + name.get() + line.substr(plus);
}

// Call only while an exception is being handled: a bare `throw;` without one calls std::terminate.
// `Panic` is caught first because it is also a std::exception, and it brings the location and
// trace of its origin. Other exceptions get the fallback location and a trace of the place that
// reports them.
PanicInfo info_of_current(const std::string& fallback_location) {
  try {
    throw;
  } catch (const Panic& p) {
    return {p.what(), p.location(), p.backtrace()};
  } catch (const std::exception& e) {
    return {e.what(), fallback_location, capture_backtrace(kBacktraceChars)};
  } catch (...) {
    return {"unknown panic payload", fallback_location, capture_backtrace(kBacktraceChars)};
  }
}

// Set once a report for the current fatal failure was written, so that the abort that follows
// std::terminate does not write a second one from the SIGABRT handler.
std::atomic<bool> g_fatal_reported{false};
std::terminate_handler g_previous_terminate = nullptr;

// Fatal signals. Everything below runs inside a signal handler: no allocation, no locks, only
// async-signal-safe calls on buffers prepared at installation.
// SIGTRAP: WebKit's allocator and assertions stop the program with a trap instruction.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
// Indexed by signal number; `on_fatal_signal` restores the entry before raising the signal again.
struct sigaction g_previous_actions[NSIG];
// Filled by `install_panic_hook`, since building a path inside the handler would allocate.
char g_crash_dir[4096];
char g_log_path[4096];
void* g_frames[kMaxFrames];

// Text that does not fit is dropped. `len` stays at most one below the capacity, which leaves room
// for a terminating zero.
struct Buffer {
  char data[12288];
  size_t len = 0;
  void put(const char* s) {
    while (*s && len + 1 < sizeof data) data[len++] = *s++;
  }
  void put_char(char c) {
    if (len + 1 < sizeof data) data[len++] = c;
  }
  // Digits come out lowest first, are padded with zeros and then written in reverse: 7 with width
  // 3 gives "007".
  void put_uint(unsigned long long v, int width = 0) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && n < 24);
    while (n < width && n < 24) tmp[n++] = '0';
    while (n) put_char(tmp[--n]);
  }
  void put_hex(uintptr_t v) {
    put("0x");
    char tmp[20];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v && n < 20);
    while (n) put_char(tmp[--n]);
  }
};

struct CivilTime {
  long long year;
  unsigned month, day, hour, minute, second, millis;
};

// Computes the UTC date by hand because gmtime_r is not async-signal-safe, whereas clock_gettime
// is.
CivilTime civil_now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long secs = ts.tv_sec;
  long long days = secs / 86400;
  long long rem = secs % 86400;
  // Days to civil date (proleptic Gregorian), valid for every date after 1970.
  long long z = days + 719468;
  // Years are counted from 1 March, which puts the leap day at the end of the year; an era is 400
  // years or 146097 days. For 1970-01-01, `z` is 719468, so `era` is 4, `doe` 135080, `yoe` 369
  // and `doy` 306.
  long long era = z / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month 0 is March and 10 is January. Continuing with `doy` 306: `mp` is 10, the day 1 and the
  // month 1.
  long long mp = (5 * doy + 2) / 153;
  CivilTime t{};
  t.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year that began the March before, so one is added: 369 +
  // 1600 + 1 = 1970.
  t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
  t.hour = static_cast<unsigned>(rem / 3600);
  t.minute = static_cast<unsigned>(rem % 3600 / 60);
  t.second = static_cast<unsigned>(rem % 60);
  t.millis = static_cast<unsigned>(ts.tv_nsec / 1000000);
  return t;
}

void put_ts(Buffer& b, const CivilTime& t) {
  b.put_uint(static_cast<unsigned long long>(t.year), 4);
  b.put_char('-');
  b.put_uint(t.month, 2);
  b.put_char('-');
  b.put_uint(t.day, 2);
  b.put_char('T');
  b.put_uint(t.hour, 2);
  b.put_char(':');
  b.put_uint(t.minute, 2);
  b.put_char(':');
  b.put_uint(t.second, 2);
  b.put_char('.');
  b.put_uint(t.millis, 3);
  b.put_char('Z');
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    default:
      return "signal";
  }
}

void put_message(Buffer& b, int sig) {
  b.put("fatal signal ");
  b.put_uint(static_cast<unsigned>(sig));
  b.put(" (");
  b.put(signal_name(sig));
  b.put(")");
}

// Builds the JSON with its keys already in sorted order, matching what `crash_report_text`
// produces. Nothing needs escaping, as the inserted values are constants, numbers and signal
// names.
void write_signal_report(int sig) {
  CivilTime t = civil_now();
  int frames = ::backtrace(g_frames, kMaxFrames);

  Buffer report;
  report.put("{\"app_version\":\"");
  report.put(APP_VERSION);
  report.put("\",\"arch\":\"");
  report.put(BUILD_ARCH);
  report.put("\",\"detail\":{\"backtrace\":\"");
  // At most 64 frames of up to 24 characters each take 1536 characters, so the fields that follow
  // still fit in the buffer. Only addresses are written, because looking up symbol names
  // allocates.
  for (int i = 0; i < frames && report.len < kBacktraceChars; ++i) {
    report.put_uint(static_cast<unsigned>(i));
    report.put(": ");
    report.put_hex(reinterpret_cast<uintptr_t>(g_frames[i]));
    // Writes a backslash and an 'n', the JSON escape, not a real line feed.
    report.put("\\n");
  }
  report.put("\",\"location\":\"unknown\",\"message\":\"");
  put_message(report, sig);
  report.put("\"},\"kind\":\"panic\",\"os\":\"");
  report.put(BUILD_OS);
  report.put("\",\"ts\":\"");
  put_ts(report, t);
  report.put("\"}");

  ::mkdir(g_crash_dir, 0777);
  // Uses the naming scheme of `crash_report_name` and `with_suffix`, so these reports are listed
  // and sorted with the others. O_EXCL makes a taken name fail with EEXIST, which moves on to the
  // next suffix.
  for (int n = 0; n <= 99; ++n) {
    Buffer name;
    name.put(g_crash_dir);
    name.put("/crash-");
    name.put_uint(static_cast<unsigned long long>(t.year), 4);
    name.put_uint(t.month, 2);
    name.put_uint(t.day, 2);
    name.put_char('-');
    name.put_uint(t.hour, 2);
    name.put_uint(t.minute, 2);
    name.put_uint(t.second, 2);
    name.put_uint(t.millis, 3);
    if (n > 0) {
      name.put_char('_');
      name.put_uint(static_cast<unsigned>(n), 2);
    }
    name.put(".json");
    name.data[name.len] = '\0';
    int fd = ::open(name.data, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    ssize_t ignored = ::write(fd, report.data, report.len);
    (void)ignored;
    ::close(fd);
    break;
  }

  Buffer line;
  line.put("{\"event\":\"panic\",\"fields\":{\"location\":\"unknown\",\"message\":\"");
  put_message(line, sig);
  line.put("\"},\"level\":\"error\",\"source\":\"shell\",\"ts\":\"");
  put_ts(line, t);
  line.put("\"}\n");
  // O_APPEND places the line at the end of the file even when the log is open elsewhere in the
  // process.
  int fd = ::open(g_log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, line.data, line.len);
    (void)ignored;
    ::close(fd);
  }

  Buffer note;
  note.put("brelvo-desktop: ");
  put_message(note, sig);
  note.put_char('\n');
  ssize_t ignored = ::write(2, note.data, note.len);
  (void)ignored;
}

void on_fatal_signal(int sig) {
  // The exchange lets only the first fatal event write a report. The signal is blocked while its
  // own handler runs, so the one raised below is delivered after the return, to the restored
  // action.
  if (!g_fatal_reported.exchange(true)) write_signal_report(sig);
  // Hand the signal to whoever had it before (the default action ends the process).
  ::sigaction(sig, &g_previous_actions[sig], nullptr);
  ::raise(sig);
}

void on_terminate() {
  if (!g_fatal_reported.exchange(true)) {
    PanicInfo info;
    // `info_of_current` rethrows, which without an active exception would enter std::terminate
    // again.
    if (std::current_exception())
      info = info_of_current("unknown");
    else
      info = {"terminate called without an active exception", "unknown", capture_backtrace(kBacktraceChars)};
    report_panic(info);
  }
  if (g_previous_terminate) g_previous_terminate();
  // Reached when there was no previous handler or it returned; a terminate handler must not
  // return.
  std::abort();
}

// The handler, its 12 KB line buffer and backtrace() need room of their own on an overflowed stack.
constexpr size_t kAltStackBytes = 256 * 1024;

// One thread's alternate signal stack, given back when the thread ends.
struct AltStack {
  void* base = nullptr;
  ~AltStack() {
    if (!base) return;
    // The stack is disabled before its memory is unmapped, so that no signal can be delivered onto
    // an unmapped area.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(base, kAltStackBytes);
  }
};
// The kernel keeps the alternate stack per thread, so each thread needs its own.
thread_local AltStack t_alt_stack;

// Cuts a path that is too long to `size - 1` bytes; the copy includes the terminating zero.
void copy_path(char* dest, size_t size, const fs::path& p) {
  std::string s = p.native();
  if (s.size() >= size) s.resize(size - 1);
  std::memcpy(dest, s.c_str(), s.size() + 1);
}

}  // namespace

// The trace is taken during construction, while the frames that led to the throw still exist; in a
// catch block they would be unwound.
Panic::Panic(const std::string& message, std::source_location location)
    : std::runtime_error(message), location_(location_text(location)), backtrace_(capture_backtrace(kBacktraceChars)) {}

void panic(const std::string& message, std::source_location location) {
  throw Panic(message, location);
}

std::string capture_backtrace(std::size_t max_chars) {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  std::string out;
  // One malloc block holds all the strings. It is null on failure, in which case each frame shows
  // as "?" and the free does nothing.
  char** symbols = ::backtrace_symbols(frames, n);
  // Frame 0 is this function; the trace starts at its caller.
  for (int i = 1; i < n; ++i) {
    out += std::to_string(i - 1) + ": " + (symbols ? demangled_frame(symbols[i]) : std::string("?")) + "\n";
    // A UTF-8 character takes at most 4 bytes, so beyond 4 times the limit there are already
    // enough characters: 8000 characters stop the loop after 32000 bytes.
    if (out.size() > max_chars * 4) break;
  }
  std::free(symbols);
  return utf8_head(out, max_chars);
}

PanicInfo current_panic_info(std::source_location fallback) {
  return info_of_current(location_text(fallback));
}

void report_panic(const PanicInfo& info) {
  write_crash_report("panic", {{"backtrace", info.backtrace}, {"location", info.location}, {"message", info.message}});
  log("error", "panic", {{"message", info.message}, {"location", info.location}});
  std::fprintf(stderr, "brelvo-desktop: panicked at %s:\n%s\n", info.location.c_str(), info.message.c_str());
}

// Returns true when `fn` finished and false when it threw. Nothing may escape from here, since an
// exception leaving a thread's body calls std::terminate; hence the inner try around the
// reporting.
bool run_guarded(const std::function<void()>& fn, std::source_location location) {
  try {
    fn();
    return true;
  } catch (...) {
    try {
      report_panic(current_panic_info(location));
    } catch (...) {
      // Reporting failed too; the false result is all that is left to give.
    }
    return false;
  }
}

void install_alternate_signal_stack() {
  // A repeated call on the same thread keeps the stack it already has.
  if (t_alt_stack.base) return;
  void* base = ::mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  // Failure is tolerated: the thread runs on without an alternate stack.
  if (base == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = base;
  stack.ss_size = kAltStackBytes;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(base, kAltStackBytes);
    return;
  }
  // Recorded only once the stack is active, so the destructor never undoes a setup that failed.
  t_alt_stack.base = base;
}

// The alternate stack is installed inside the new thread because it applies to the calling thread
// alone. If the thread cannot be started, the caller gets a `Panic` carrying its own location.
std::thread spawn_guarded_thread(std::function<void()> fn, std::source_location location) {
  try {
    return std::thread([fn = std::move(fn), location] {
      install_alternate_signal_stack();
      run_guarded(fn, location);
    });
  } catch (const std::system_error&) {
    panic("failed to spawn thread", location);
  }
}

void run_main_guarded(const std::function<void()>& fn, std::source_location location) {
  if (run_guarded(fn, location)) return;
  // _Exit skips static destructors and exit handlers and need not flush stdio, so buffered output
  // is flushed first.
  std::fflush(nullptr);
  std::_Exit(101);
}

// Call once, after `init_app_paths`: the paths are frozen here, and a second call would save this
// file's own handlers as the previous ones. The alternate stack covers only the calling thread;
// others get theirs from `spawn_guarded_thread`.
void install_panic_hook() {
  copy_path(g_crash_dir, sizeof g_crash_dir, crash_dir());
  copy_path(g_log_path, sizeof g_log_path, logs_dir() / "desktop-shell.jsonl");
  // The first backtrace() loads the unwinder, which allocates: do it now, not in a handler.
  void* warm[2];
  ::backtrace(warm, 2);
  std::error_code ec;
  // The handler creates no parent folders. Creating the log folder also provides the parent of the
  // crash folder, which lies either inside it or beside it.
  fs::create_directories(logs_dir(), ec);

  g_previous_terminate = std::set_terminate(on_terminate);
  install_alternate_signal_stack();
  for (int sig : kFatalSignals) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // Without SA_ONSTACK the handler would run on the overflowed stack and fault at once.
    action.sa_flags = SA_ONSTACK;
    ::sigaction(sig, &action, &g_previous_actions[sig]);
  }
}

}  // namespace brelvo::shell
