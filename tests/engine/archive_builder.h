// Engine release archives built in the test with libarchive, harmful members included, and the
// SHA-256 the installer is told to expect.
#pragma once

#include "engine/installer.h"

#include <string>
#include <vector>

namespace brelvo::testing {

struct ArchiveMember {
  enum class Type { File, Dir, Symlink, Hardlink };
  std::string name;
  std::string content;
  Type type = Type::File;
  std::string link;  // target of a symbolic or hard link
  int mode = 0644;
};

// The archive's bytes in the given kind.
std::string build_archive(const std::vector<ArchiveMember>& members, engine::ArchiveKind kind);

// A runnable engine stand-in: a shell script that prints "engine-ok".
ArchiveMember engine_script(const std::string& name = "ollama");

// `size` bytes that no compressor shrinks (the same for the same seed).
std::string noise(size_t size, unsigned seed = 7);

std::string sha256_hex(const std::string& bytes);

}  // namespace brelvo::testing
