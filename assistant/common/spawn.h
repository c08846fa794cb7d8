// Starting child processes from an explicit argument list, never a shell: the
// child gets an empty signal mask, default dispositions for the signals programs rely on, only the
// descriptors it is handed (0-2, and 3 when asked; every other one is closed), and optionally a process group of
// its own. Pure functions, safe from any thread.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo {

// The operating system's refusal to start a program; what() is its error text
// ("No such file or directory").
struct SpawnError : std::runtime_error {
  SpawnError(int error_number, const std::string& text) : std::runtime_error(text), error_number(error_number) {}
  int error_number;
};

struct SpawnOptions {
  std::string program;            // a path (relative to our working folder), or a bare name on PATH
  std::vector<std::string> argv;  // the whole argument vector, argv[0] included
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  std::filesystem::path cwd;      // empty: the parent's working folder
  int stdin_fd = -1;              // descriptors that become the child's 0, 1 and 2; -1 inherits ours
  int stdout_fd = -1;
  int stderr_fd = -1;
  int extra_fd = -1;               // becomes the child's descriptor 3 (a private channel); -1: none
  bool own_process_group = false;  // the child leads a new process group (its pgid is its pid)
  // The child gets SIGTERM when the thread that started it ends, so a killed parent never
  // leaves it behind (started by fork and exec: posix_spawn cannot ask for this).
  bool die_with_parent = false;
};

// Starts the program and returns its pid; the caller reaps it by that pid. Throws SpawnError when
// it cannot be started (missing file, no execute permission, missing working folder).
pid_t spawn_process(const SpawnOptions& options);

// Our own environment as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace brelvo
