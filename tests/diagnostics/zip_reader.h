// Reads a whole ZIP archive back with libzip for the bundle tests: member names in archive order,
// each with its compression method and content.
#pragma once

#include <zip.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo::testing {

// Copies each member out whole, so a test can look at names, methods and contents as plain values
// once the archive is closed, and any failure is thrown as std::runtime_error.
struct ZipMember {
  std::string name;
  int method = -1;
  std::string content;
};

inline std::vector<ZipMember> read_zip(const std::string& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) throw std::runtime_error("cannot open " + path + ": error " + std::to_string(error));
  std::vector<ZipMember> out;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) throw std::runtime_error("stat");
    ZipMember m;
    m.name = st.name;
    m.method = st.comp_method;
    m.content.resize(static_cast<std::size_t>(st.size));
    zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!f) throw std::runtime_error("open member " + m.name);
    // zip_fread returns the bytes read or -1, so a short read and a failed one both miss the size
    // check below. An empty member is not read: its 0 matches its size.
    zip_int64_t n = m.content.empty() ? 0 : zip_fread(f, m.content.data(), m.content.size());
    zip_fclose(f);
    if (n != static_cast<zip_int64_t>(m.content.size())) throw std::runtime_error("read member " + m.name);
    out.push_back(std::move(m));
  }
  // Nothing was changed, so the archive is closed without writing it back.
  zip_discard(archive);
  return out;
}

inline std::vector<std::string> member_names(const std::vector<ZipMember>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.name);
  return out;
}

}  // namespace brelvo::testing
