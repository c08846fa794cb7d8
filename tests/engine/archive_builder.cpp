/*
 * Builds archives in memory from a list of members, and makes the contents and checksums that go
 * with them. Members are written in list order, each as a header followed by its data, and
 * libarchive hands the packed bytes to a callback that appends them to one string. Names and link
 * targets are passed on as given, so tests can build members an installer must refuse.
 */
#include "engine/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <random>
#include <stdexcept>

namespace brelvo::testing {

std::string build_archive(const std::vector<ArchiveMember>& members, engine::ArchiveKind kind) {
  std::string out;
  archive* a = archive_write_new();
  switch (kind) {
    case engine::ArchiveKind::GzipTar:
      archive_write_add_filter_gzip(a);
      archive_write_set_format_pax_restricted(a);
      break;
    case engine::ArchiveKind::ZstdTar:
      archive_write_add_filter_zstd(a);
      archive_write_set_format_pax_restricted(a);
      break;
    case engine::ArchiveKind::Zip:
      archive_write_set_format_zip(a);
      break;
  }
  // Turns off the padding of the last block, so the string ends where the archive does.
  archive_write_set_bytes_in_last_block(a, 1);
  // The plus turns the lambda into the plain function pointer libarchive needs. It captures
  // nothing and reaches the output string through the user pointer; returning the full size
  // reports that all bytes were taken.
  auto writer = +[](archive*, void* user, const void* data, size_t size) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open(a, &out, nullptr, writer, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(m.mode));
    switch (m.type) {
      case ArchiveMember::Type::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        break;
      case ArchiveMember::Type::Dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case ArchiveMember::Type::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.link.c_str());
        break;
      case ArchiveMember::Type::Hardlink:
        // A hard link is a regular entry with a link target, size 0 and no data of its own.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.link.c_str());
        archive_entry_set_size(e, 0);
        break;
    }
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (m.type == ArchiveMember::Type::File && !m.content.empty())
      archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing writes out what is still buffered and the end of the archive, so it must come before
  // the string is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

ArchiveMember engine_script(const std::string& name) {
  // The mode has no execute bit, so the unpacked script needs one set before it can be run
  // directly.
  return {name, "#!/bin/sh\necho engine-ok\n", ArchiveMember::Type::File, "", 0644};
}

std::string noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  // Takes the low byte of each draw. The generator's sequence is fixed by the C++ standard, so a
  // seed gives the same bytes on every platform.
  for (auto& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // High half first: byte 0xa5 becomes "a5", and the 32-byte digest gives 64 characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace brelvo::testing
