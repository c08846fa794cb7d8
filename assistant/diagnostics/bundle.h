// The diagnostics bundle: one ZIP file that the user sends by hand to get help (the logs of every
// writer, crash reports, the audit trail, usage counters, system facts and the configuration with
// its secrets blanked). Nothing is uploaded. The member gate `bundle_member_content` is the one
// place that decides what a member may hold; the desktop program's own bundle uses it too.
// Pure functions over the file system, safe from any thread.
#pragma once

#include "common/files.h"
#include "common/json_text.h"

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

inline constexpr int BUNDLE_SCHEMA = 1;

// The bundle could not be written (output folder, archive or file). Nothing is left behind.
struct BundleError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A deep copy of the configuration object in which every `mcp_servers` entry has the values of
// its `env` and `headers` objects blanked (keys kept), the user info and query values of its
// `url` blanked, and in its `args` the value after (or joined by "=" to) a flag that names a
// secret ("--api-key"); `llm.base_url` is blanked as a server's `url`. Everything else is copied
// unchanged.
json redacted_config(const json& config);

// `url` with its user info and every query value replaced by "[redacted]".
std::string redacted_url(std::string_view url);

// Whether a file of this name may enter a bundle at all: never the sign-in tokens, the backend's
// runtime record or the connector store with its side files, whatever folder they lie in.
bool bundle_may_hold(std::string_view file_name);

// The one gate every member passes: nullopt when the member may not be bundled (its file name is
// refused, or a "config.json" does not parse as an object); else the content to store: for a
// file named "config.json" (in any folder) the redacted configuration, indented by 2; for JSON-line members (".jsonl",
// "audit.log", "audit.log.1") every line that parses as an object passed through the diagnostics
// log's redaction (lines it leaves alone keep their bytes); and in every member every piece of
// `secrets` and of the secrets the process remembered replaced by "[redacted]", as
// `without_secrets` (common/secret_values.h) finds them.
std::optional<std::string> bundle_member_content(std::string_view member, std::string content,
                                                 const std::vector<std::string>& secrets);

// "brelvo-logs-" + UTC "%Y%m%d-%H%M%S" + ".zip".
std::string bundle_file_name(std::chrono::system_clock::time_point t);

// The user's Downloads folder when it exists, else `config_dir`.
fs::path default_bundle_dir(const fs::path& config_dir);

// {app_version, runtime_version, platform, machine, locale, created_at}.
json system_info(const std::string& version = "unknown");

struct BundleRequest {
  fs::path config_dir;
  fs::path data_dir;
  json config = json::object();
  std::string version = "unknown";
  std::optional<fs::path> output_dir;  // default_bundle_dir(config_dir)
  std::optional<fs::path> log_dir;     // "logs" in config_dir
  std::optional<fs::path> crash_dir;   // "crash" in config_dir
  std::vector<std::string> secrets;    // texts blanked in every member (the bearer token)
  // Called with each file member's name just before its file is read.
  std::function<void(const std::string& member)> before_read;
  // Called with each file left out because its name is a symbolic link (never followed).
  std::function<void(const fs::path& link)> on_link_refused;
};

// Writes the bundle and returns its full path. Members, each deflated, in this order:
// manifest.json, system.json, config.json, usage-stats.json (when present), "logs/" + each regular
// file directly in the log folder, "crash/" + each in the crash folder (both by name), audit.log,
// audit.log.1. Each file is read when it is added; one that cannot be read, or that is a link, is
// left out. The file
// appears whole, owner-only (0600), replacing one of the same name. Throws BundleError, leaving
// no file behind.
fs::path build_bundle(const BundleRequest& request);

}  // namespace brelvo
