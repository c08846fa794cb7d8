// The desktop program's own diagnostics bundle, written while the backend may be down: the same
// folder, name pattern and members as the backend's, every member passed through the backend's
// one secret-blanking gate. Pure file work; safe from any thread (callers run one at a time).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace brelvo::shell {

namespace fs = std::filesystem;

struct BundleExportContext {
  fs::path config_dir;
  fs::path logs_dir;
  fs::path crash_dir;
  fs::path backend_cwd;                                        // a relative queue_path names a file from here
  std::vector<std::string> secrets;                            // texts blanked in every member (the bearer token)
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
};

// `Downloads` in the home folder (HOME, else USERPROFILE, else the temporary folder) when it
// is a folder, else the configuration folder. Never created.
fs::path bundle_target_dir(const fs::path& config_dir);

using BundleExportResult = std::variant<fs::path, std::string>;  // the file, or the error text

// Writes the ZIP (owner-only, under a temporary name, renamed in once complete) and logs
// `bundle_exported`. Errors: "create zip: {error}" when the file cannot be created, "finish
// zip: {error}" when the archive cannot be completed; neither leaves a file behind.
BundleExportResult export_bundle(const BundleExportContext& context);

}  // namespace brelvo::shell
