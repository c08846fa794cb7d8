// Installs the managed local language-model engine: picks the release archive for this machine,
// finds the SHA-256 to expect (a pinned one, else the one its release publishes), downloads it
// (hashed while it streams), unpacks it into a
// staging folder with every member and link target kept inside, and moves it into the engine
// folder only once the executable is there. Blocking; safe from any thread, but one install per
// engine folder at a time (the caller serialises them).
#pragma once

#include "common/files.h"
#include "common/json_text.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo::engine {

// Any failure of an install; the text is shown to the user as it stands.
struct EngineInstallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class ArchiveKind { GzipTar, Zip, ZstdTar };

// "tar.gz", "zip" or "tar.zst".
std::string kind_name(ArchiveKind kind);

struct EngineAsset {
  std::string name;  // "ollama-linux-amd64.tar.zst"
  ArchiveKind kind;
};

struct Platform {
  std::string os;       // "linux", "darwin" or "win32"
  std::string machine;  // as uname reports it
};

// This machine's operating system and processor.
Platform this_platform();

// The release asset for `platform` (machine compared lower-cased). Throws EngineInstallError
// "no Ollama engine asset for {os}/{machine}".
EngineAsset asset_for_platform(const Platform& platform);

inline constexpr const char* DEFAULT_ENGINE_VERSION = "0.31.1";
inline constexpr const char* DEFAULT_RELEASE_HOST = "https://github.com";
inline constexpr const char* DEFAULT_RELEASE_API = "https://api.github.com";
// The release's list of "{sha256}  {file}" lines, an asset beside the archives.
inline constexpr const char* CHECKSUM_ASSET = "sha256sum.txt";
// The release metadata answer is refused beyond this size.
inline constexpr std::size_t RELEASE_METADATA_MAX_BYTES = 4u * 1024 * 1024;

struct PinnedDigest {
  std::string version;
  std::string asset;
  std::string sha256;  // lower-case hex
};

// The digests this build was published with (empty unless its publisher filled them in).
const std::vector<PinnedDigest>& built_in_pins();

// Where and what to download; read once at start.
struct InstallerSettings {
  std::string version = DEFAULT_ENGINE_VERSION;     // OLLAMA_VERSION
  std::string release_host = DEFAULT_RELEASE_HOST;  // BRELVO_ENGINE_RELEASE_HOST
  std::string release_api = DEFAULT_RELEASE_API;    // BRELVO_ENGINE_RELEASE_API
  std::vector<PinnedDigest> pins = built_in_pins();
};

// The settings from the environment, defaults for unset or empty variables.
InstallerSettings installer_settings_from_env();

// "digits.digits.digits", optionally followed by "-rc" and digits.
bool is_valid_engine_version(std::string_view version);

// {release_host}/ollama/ollama/releases/download/v{version}/{asset}.
std::string download_url(const InstallerSettings& settings, const std::string& asset);

// {release_api}/repos/ollama/ollama/releases/tags/v{version}.
std::string release_metadata_url(const InstallerSettings& settings);

// The SHA-256 (lower-case hex) pinned in the settings for this version's asset, or nullopt.
std::optional<std::string> pinned_digest(const InstallerSettings& settings, std::string_view asset);

// The "sha256:<64 hex>" digest of the asset named `asset` in a release metadata answer
// (lower-cased hex); nullopt for any other form or when the asset is not listed.
std::optional<std::string> metadata_digest(const json& release, std::string_view asset);

// The digest for `file` in a checksum list: lines of 64 hex digits, blanks, then the name, with
// "*" or "./" before it allowed. nullopt when no line names it.
std::optional<std::string> checksum_list_digest(std::string_view list, std::string_view file);

struct ExpectedDigest {
  std::string sha256;
  bool pinned = false;  // else published by the release
};

// The digest the download must match: the pinned one (no traffic), else the release metadata's,
// else the release's checksum list. Throws EngineInstallError "cannot verify the engine
// download: ..." when none can be had, naming why and what the user can do.
ExpectedDigest expected_digest(const InstallerSettings& settings, const std::string& asset,
                               const std::atomic<bool>* abandon = nullptr);

// "ollama" (".exe" on Windows) at the top of `folder`, else in its "bin" folder: the first that
// is itself a regular file (links are not followed). nullopt when neither.
std::optional<fs::path> engine_binary_in(const fs::path& folder);

// True when `shipped` names a regular file, or `folder` holds the executable.
bool is_installed(const std::optional<fs::path>& folder, const std::optional<fs::path>& shipped);

// Bytes received so far and the announced total (nullopt when the server gave none).
using InstallProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct InstallOptions {
  InstallProgress progress;
  Platform platform = this_platform();
  // Set from another thread to abandon the download (the backend is stopping).
  const std::atomic<bool>* abandon = nullptr;
};

// Unpacks `file` into the existing folder `into` (canonical): members and link targets must stay
// inside it, only files, folders and links are written. Throws EngineInstallError.
void unpack_archive(const fs::path& file, ArchiveKind kind, const fs::path& into);

// Installs into `folder` (created with its parents) and returns the executable's path, 0755.
// Fails before any traffic on an unknown platform or a malformed version, and before any
// archive byte is fetched when no digest can be had;
// the temporary archive "_dl.{ext}" is removed whatever happens after the download starts, and
// a failed unpack leaves the folder as it was. Throws EngineInstallError (texts:
// "engine download failed: ...", "engine binary not found after extraction", ...).
fs::path install_engine(const fs::path& folder, const InstallerSettings& settings, const InstallOptions& options = {});

}  // namespace brelvo::engine
