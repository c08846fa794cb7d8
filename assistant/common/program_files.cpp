#include "common/program_files.h"

namespace brelvo {

namespace fs = std::filesystem;

std::optional<fs::path> program_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> find_upwards(const fs::path& start, const fs::path& relative) {
  for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::exists(dir / relative, ec)) return dir / relative;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<fs::path> find_program_file(const fs::path& relative) {
  const auto dir = program_dir();
  return dir ? find_upwards(*dir, relative) : std::nullopt;
}

}  // namespace brelvo
