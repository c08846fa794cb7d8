// The application context: the manifest compiled into the program, parsed and checked, with the
// embedded interface files and the content security policy they are served under. Built once
// at start-up and read-only afterwards, so it may be shared between threads without locking.
#pragma once

#include "gtk/capability.h"
#include "gtk/embedded_bundle.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvo::shell {

// A manifest or bundle that cannot make a working program.
struct ContextError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WindowConfig {
  std::string label;
  std::string url;  // start page, relative to the interface's root
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool maximized = false;
  bool fullscreen = false;
};

struct AppManifest {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  std::string dev_server;
  std::string frontend_dist;
  WindowConfig window;
  std::vector<std::pair<std::string, std::vector<std::string>>> content_security_policy;  // in order
  std::string default_window_icon;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_programs;
  Capability capability;
};

struct Asset {
  std::string_view bytes;
  std::string mime_type;
};

struct AppContext {
  AppManifest manifest;
  std::map<std::string, Asset, std::less<>> assets;  // by path relative to the root
  std::string content_security_policy;               // the header value every page is served with
  std::string_view default_window_icon;              // PNG bytes
  std::string source;                                // "interface" or "test page"

  // Development builds show the interface from the manifest's development server instead.
  bool uses_dev_server = false;

  // The asset for a request path ("/index.html", "/" for the start page), or nothing.
  const Asset* find_asset(std::string_view request_path) const;
  // The window's start page: the embedded start page, or the development server's root.
  std::string start_uri() const;
  // Whether a page at `uri` is the interface's own content (the app's origin, or the
  // development server's in a development build).
  bool is_local_content(std::string_view uri) const;
  // The user-script URL patterns that match the interface's own pages.
  std::vector<std::string> local_url_patterns() const;
};

// Parses and checks the manifest text. Throws ContextError naming the first problem.
AppManifest parse_manifest(std::string_view json_text);

// The policy as one line, directives joined by "; ". When `script_hashes` is not empty a
// `script-src` directive 'self' plus those hash sources is added (scripts otherwise fall back to
// `default-src`).
std::string content_security_policy(const AppManifest& manifest, const std::vector<std::string>& script_hashes);

// "'sha256-<Base64 of the digest>'" of a script's bytes.
std::string script_hash_source(std::string_view bytes);

// The MIME type served for a file name, by its extension.
std::string mime_type_for(std::string_view path);

// The whole context from a bundle. Throws ContextError.
AppContext build_app_context(const EmbeddedBundle& bundle);

}  // namespace brelvo::shell
