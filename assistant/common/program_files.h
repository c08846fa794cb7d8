// Files that come with the program: an installation keeps them beside its programs, a build folder
// at its root, above the programs it builds. Looked up at run time from the running program's own
// path, so that no build folder is compiled in. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace brelvo {

// The folder of the running program, or nullopt when /proc/self/exe cannot be read.
std::optional<std::filesystem::path> program_dir();

// `relative` (a file path relative to a folder) in `start` or the nearest folder above it that
// holds it; nullopt when none does.
std::optional<std::filesystem::path> find_upwards(const std::filesystem::path& start,
                                                  const std::filesystem::path& relative);

// find_upwards from the running program's folder.
std::optional<std::filesystem::path> find_program_file(const std::filesystem::path& relative);

}  // namespace brelvo
