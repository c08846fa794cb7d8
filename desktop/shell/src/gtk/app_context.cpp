#include "gtk/app_context.h"

#include "common/app_identity.h"
#include "common/json_text.h"
#include "gtk/permissions.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace brelvo::shell {
namespace {

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

const json& member(const json& object, const char* key, const char* where) {
  if (!object.is_object() || !object.contains(key)) {
    throw ContextError(std::string("manifest: ") + where + " has no \"" + key + "\"");
  }
  return object[key];
}

std::string text_of(const json& object, const char* key, const char* where) {
  const json& value = member(object, key, where);
  if (!value.is_string()) throw ContextError(std::string("manifest: ") + where + "." + key + " is not a text");
  return value.get<std::string>();
}

int int_of(const json& object, const char* key, const char* where) {
  const json& value = member(object, key, where);
  if (!value.is_number_integer() || value.get<long long>() <= 0 || value.get<long long>() > 100000) {
    throw ContextError(std::string("manifest: ") + where + "." + key + " is not a positive size");
  }
  return value.get<int>();
}

bool bool_of(const json& object, const char* key, bool fallback) {
  if (!object.contains(key)) return fallback;
  if (!object[key].is_boolean()) throw ContextError(std::string("manifest: window.") + key + " is not a boolean");
  return object[key].get<bool>();
}

std::vector<std::string> texts_of(const json& object, const char* key, const char* where) {
  const json& value = member(object, key, where);
  if (!value.is_array()) throw ContextError(std::string("manifest: ") + where + "." + key + " is not a list");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) throw ContextError(std::string("manifest: ") + where + "." + key + " holds a non-text");
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool is_policy_token(const std::string& text) {
  if (text.empty()) return false;
  return std::none_of(text.begin(), text.end(),
                      [](unsigned char c) { return c <= ' ' || c == ';' || c == ',' || c >= 0x7f; });
}

}  // namespace

AppManifest parse_manifest(std::string_view json_text) {
  json root;
  try {
    root = parse_json(std::string(json_text));
  } catch (const std::exception& e) {
    throw ContextError(std::string("manifest: not JSON: ") + e.what());
  }
  if (!root.is_object()) throw ContextError("manifest: not a JSON object");

  AppManifest m;
  m.product_name = text_of(root, "product_name", "manifest");
  m.version = text_of(root, "version", "manifest");
  m.identifier = text_of(root, "identifier", "manifest");
  const json& package = member(root, "package", "manifest");
  m.package_name = text_of(package, "name", "package");
  m.package_description = text_of(package, "description", "package");
  const json& build = member(root, "build", "manifest");
  m.dev_server = text_of(build, "dev_server", "build");
  m.frontend_dist = text_of(build, "frontend_dist", "build");
  if (m.dev_server.rfind("http://127.0.0.1:", 0) != 0 && m.dev_server.rfind("http://localhost:", 0) != 0) {
    throw ContextError("manifest: the development server must be on the loopback interface");
  }
  while (!m.dev_server.empty() && m.dev_server.back() == '/') m.dev_server.pop_back();

  const json& window = member(root, "window", "manifest");
  WindowConfig& w = m.window;
  w.label = text_of(window, "label", "window");
  w.url = text_of(window, "url", "window");
  w.title = text_of(window, "title", "window");
  w.width = int_of(window, "width", "window");
  w.height = int_of(window, "height", "window");
  w.min_width = int_of(window, "min_width", "window");
  w.min_height = int_of(window, "min_height", "window");
  w.resizable = bool_of(window, "resizable", true);
  w.decorations = bool_of(window, "decorations", true);
  w.visible = bool_of(window, "visible", true);
  w.maximized = bool_of(window, "maximized", false);
  w.fullscreen = bool_of(window, "fullscreen", false);
  if (w.min_width > w.width || w.min_height > w.height) throw ContextError("manifest: window smaller than its minimum");

  const json& csp = member(root, "content_security_policy", "manifest");
  if (!csp.is_object() || csp.empty()) throw ContextError("manifest: content_security_policy is not a directive map");
  for (const auto& [directive, sources] : csp.items()) {
    if (!is_policy_token(directive)) throw ContextError("manifest: bad policy directive \"" + directive + "\"");
    std::vector<std::string> list = texts_of(csp, directive.c_str(), "content_security_policy");
    for (const auto& source : list) {
      if (!is_policy_token(source)) throw ContextError("manifest: bad source \"" + source + "\" in " + directive);
    }
    m.content_security_policy.emplace_back(directive, std::move(list));
  }

  m.default_window_icon = text_of(root, "default_window_icon", "manifest");
  const json& bundle = member(root, "bundle", "manifest");
  m.bundle_icons = texts_of(bundle, "icons", "bundle");
  m.external_programs = texts_of(bundle, "external_programs", "bundle");

  const json& capability = member(root, "capability", "manifest");
  Capability& c = m.capability;
  c.identifier = text_of(capability, "identifier", "capability");
  c.windows = texts_of(capability, "windows", "capability");
  const json& local = member(capability, "local_content_only", "capability");
  if (!local.is_boolean()) throw ContextError("manifest: capability.local_content_only is not a boolean");
  c.local_content_only = local.get<bool>();
  for (const auto& permission : texts_of(capability, "permissions", "capability")) {
    if (permission.rfind("plugin:", 0) != 0 || permission.find('|') == std::string::npos) {
      throw ContextError("manifest: permission \"" + permission + "\" is not plugin:<name>|<command>");
    }
    if (!c.permissions.insert(permission).second)
      throw ContextError("manifest: permission \"" + permission + "\" twice");
  }
  const json& scopes = member(capability, "scopes", "capability");
  if (!scopes.is_object()) throw ContextError("manifest: capability.scopes is not an object");
  for (const auto& [command, patterns] : scopes.items()) {
    if (!c.permissions.count(command)) throw ContextError("manifest: scope for a command not permitted: " + command);
    c.scopes[command] = texts_of(scopes, command.c_str(), "capability.scopes");
  }
  if (std::find(c.windows.begin(), c.windows.end(), w.label) == c.windows.end()) {
    throw ContextError("manifest: the capability is not bound to the window \"" + w.label + "\"");
  }
  return m;
}

std::string script_hash_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return "'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length)) + "'";
}

std::string content_security_policy(const AppManifest& manifest, const std::vector<std::string>& script_hashes) {
  std::string out;
  auto add = [&out](const std::string& directive, const std::vector<std::string>& sources) {
    if (!out.empty()) out += "; ";
    out += directive;
    for (const auto& source : sources) out += " " + source;
  };
  bool has_script_src = false;
  for (const auto& [directive, sources] : manifest.content_security_policy) {
    if (directive == "script-src" && !script_hashes.empty()) {
      std::vector<std::string> merged = sources;
      merged.insert(merged.end(), script_hashes.begin(), script_hashes.end());
      add(directive, merged);
      has_script_src = true;
    } else {
      add(directive, sources);
    }
  }
  if (!has_script_src && !script_hashes.empty()) {
    std::vector<std::string> sources{"'self'"};
    sources.insert(sources.end(), script_hashes.begin(), script_hashes.end());
    add("script-src", sources);
  }
  return out;
}

std::string mime_type_for(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"}, {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},      {"ico", "image/x-icon"},      {"avif", "image/avif"},
      {"woff", "font/woff"},       {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
      {"otf", "font/otf"},         {"wasm", "application/wasm"}, {"txt", "text/plain"},
      {"md", "text/markdown"},     {"xml", "application/xml"},   {"webmanifest", "application/manifest+json"},
      {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},         {"ogg", "audio/ogg"},
      {"flac", "audio/flac"},      {"webm", "video/webm"},       {"mp4", "video/mp4"},
  };
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string extension(path.substr(dot + 1));
  for (auto& ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto it = types.find(extension);
  return it == types.end() ? "application/octet-stream" : it->second;
}

const Asset* AppContext::find_asset(std::string_view request_path) const {
  while (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  if (request_path.empty()) request_path = manifest.window.url;
  const auto it = assets.find(request_path);
  return it == assets.end() ? nullptr : &it->second;
}

std::string AppContext::start_uri() const {
  if (uses_dev_server) return manifest.dev_server + "/";
  return std::string(WEBVIEW_SCHEME) + "://" + WEBVIEW_HOST + "/" + manifest.window.url;
}

bool AppContext::is_local_content(std::string_view uri) const {
  if (is_app_origin(uri)) return true;
  if (!uses_dev_server || uri.rfind(manifest.dev_server, 0) != 0) return false;
  const std::string_view rest = uri.substr(manifest.dev_server.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::vector<std::string> AppContext::local_url_patterns() const {
  std::vector<std::string> patterns{std::string(WEBVIEW_SCHEME) + "://" + WEBVIEW_HOST + "/*"};
  if (uses_dev_server) patterns.push_back(manifest.dev_server + "/*");
  return patterns;
}

AppContext build_app_context(const EmbeddedBundle& bundle) {
  AppContext context;
  context.manifest = parse_manifest(bundle.manifest_json);
  // The folders and the web view's origin are named after these; a manifest that disagrees
  // with the rest of the program would split its data.
  if (context.manifest.identifier != APP_ID) {
    throw ContextError("manifest: identifier \"" + context.manifest.identifier + "\" is not " + APP_ID);
  }
  context.source = std::string(bundle.source);
  if (bundle.default_window_icon.size() < 8 || bundle.default_window_icon.substr(1, 3) != "PNG") {
    throw ContextError("the default window icon is not a PNG file");
  }
  context.default_window_icon = bundle.default_window_icon;

  std::vector<std::string> script_hashes;
  for (std::size_t i = 0; i < bundle.file_count; ++i) {
    const EmbeddedFile& file = bundle.files[i];
    std::string path = file.path;
    std::string_view bytes(reinterpret_cast<const char*>(file.data), file.size);
    std::string mime = mime_type_for(path);
    if (mime == "text/javascript") script_hashes.push_back(script_hash_source(bytes));
    context.assets.emplace(std::move(path), Asset{bytes, std::move(mime)});
  }
  if (!context.find_asset("/")) {
    throw ContextError("the embedded interface has no start page \"" + context.manifest.window.url + "\"");
  }
  std::sort(script_hashes.begin(), script_hashes.end());
  script_hashes.erase(std::unique(script_hashes.begin(), script_hashes.end()), script_hashes.end());
  context.content_security_policy = content_security_policy(context.manifest, script_hashes);
  return context;
}

}  // namespace brelvo::shell
