/*
 * Asks the process library for a process's footprint and name through two functions resolved at
 * run time, so the program starts without that library too. Both calls go through library(), which
 * does the lookup on first use and keeps the pointers; a null pointer turns the matching call into
 * nullopt.
 */
#include "metrics/libproc_layer.h"

#include <dlfcn.h>

#include <array>
#include <mutex>

namespace brelvo::metrics {
namespace {

// The version-0 resource-usage record that the library fills for flavor 0.
struct RUsageInfoV0 {
  // The library writes through an untyped pointer, so order and widths here must stay exact: 16
  // bytes plus ten 8-byte fields, with ri_phys_footprint at offset 72.
  std::uint8_t ri_uuid[16];
  std::uint64_t ri_user_time;
  std::uint64_t ri_system_time;
  std::uint64_t ri_pkg_idle_wkups;
  std::uint64_t ri_interrupt_wkups;
  std::uint64_t ri_pageins;
  std::uint64_t ri_wired_size;
  std::uint64_t ri_resident_size;
  std::uint64_t ri_phys_footprint;
  std::uint64_t ri_proc_start_abstime;
  std::uint64_t ri_proc_exit_abstime;
};

using RusageFn = int (*)(int pid, int flavor, void* buffer);
using NameFn = int (*)(int pid, void* buffer, std::uint32_t size);

struct Library {
  RusageFn rusage = nullptr;
  NameFn name = nullptr;
};

const Library& library() {
  static Library lib;
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* name : {"libproc", "libproc.dylib", "/usr/lib/libproc.dylib"}) {
      void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (!handle) continue;
      // The handle is never closed, which keeps both pointers valid until the process ends. A
      // symbol that is not found leaves just its own pointer null.
      lib.rusage = reinterpret_cast<RusageFn>(::dlsym(handle, "proc_pid_rusage"));
      lib.name = reinterpret_cast<NameFn>(::dlsym(handle, "proc_name"));
      return;
    }
  });
  return lib;
}

}  // namespace

std::optional<std::uint64_t> libproc_footprint(pid_t pid) {
  const Library& lib = library();
  if (!lib.rusage) return std::nullopt;
  RUsageInfoV0 info{};
  if (lib.rusage(static_cast<int>(pid), 0, &info) != 0) return std::nullopt;
  return info.ri_phys_footprint;
}

std::optional<std::string> libproc_name(pid_t pid) {
  const Library& lib = library();
  if (!lib.name) return std::nullopt;
  std::array<char, 64> buf{};
  int n = lib.name(static_cast<int>(pid), buf.data(), static_cast<std::uint32_t>(buf.size()));
  if (n <= 0) return std::nullopt;
  // Takes the length from the result instead of looking for a terminator, capped at the buffer: 10
  // gives 10 characters, 64 or more gives 64.
  std::string out(buf.data(), static_cast<std::size_t>(n) < buf.size() ? static_cast<std::size_t>(n) : buf.size());
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<MlxCounters> mlx_counters() {
  return std::nullopt;
}

}  // namespace brelvo::metrics
