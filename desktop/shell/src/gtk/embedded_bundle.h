// What the build compiles into the program: the application manifest's text, the default window
// icon and the built interface files. Generated at build time (tools/embed_assets.cpp); the data
// is constant, so it may be read from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace brelvo::shell {

struct EmbeddedFile {
  const char* path;  // relative to the interface's root, '/'-separated, e.g. "assets/index.js"
  const unsigned char* data;
  std::size_t size;
};

struct EmbeddedBundle {
  std::string_view manifest_json;
  std::string_view default_window_icon;  // the PNG file the manifest names
  const EmbeddedFile* files;
  std::size_t file_count;
  std::string_view source;  // "interface" (the built pages) or "test page" (the built-in stand-in)
};

// The bundle linked into this program.
const EmbeddedBundle& embedded_bundle();

}  // namespace brelvo::shell
