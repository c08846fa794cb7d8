// The self-updater: asks the update server's release manifest for a newer version, downloads the
// package into a temporary file while checking its minisign signature, and installs it into the
// program's folder. GUI-free; blocking calls, safe from any thread (one install at a time).
//
// Release manifest ("/updates/latest.json" on the update server):
//   {"version": "3.0.3", "notes": "Markdown", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<minisign .minisig text>"}}}
// The signature's trusted comment must name the version ("version:3.0.3"), so that an older
// package cannot be passed off under a newer entry.
//
// An installation that the system's package manager owns is never replaced: changing files behind
// its back would leave its records wrong.
//
// Package: a gzip-compressed tar archive of the installation folder's top-level entries, with the
// program `brelvo-desktop` among them. It is unpacked into ".update-staging" inside that folder,
// then each entry replaces its namesake by rename (the old ones kept in ".update-previous" until
// all are in place); any failure puts the old entries back.
#pragma once

#include "lib/publisher.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo::shell {

namespace fs = std::filesystem;

// Any failure of a check or an install; the text is shown to the user as it stands.
struct UpdateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct UpdaterConfig {
  std::string endpoint;    // empty: no update server configured
  std::string public_key;  // empty: no key configured
  std::string current_version;
  fs::path install_dir;  // the folder holding the program
  std::string platform;  // "linux-x86_64"
  // Asked, with the program's path added, which package owns it ("name: path"); a query that
  // cannot start (no such package manager) means none.
  std::vector<std::string> package_query = {"dpkg-query", "--search"};
};

// The configuration from the build's publisher settings, for the running program. Tests point
// it elsewhere with BRELVO_TEST_UPDATE_SERVER, BRELVO_TEST_UPDATE_PUBLIC_KEY and
// BRELVO_TEST_UPDATE_INSTALL_DIR, honoured only when that server is on 127.0.0.1.
UpdaterConfig updater_config(const PublisherSettings& publisher, const std::string& current_version);

// "{os}-{machine}" of this machine, as the release manifest's platforms are named.
std::string update_platform();

// -1, 0 or 1 for dotted numeric versions ("3.0.10" > "3.0.9"; a "-suffix" sorts before the
// release); nullopt when either is not such a version.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;
};

struct UpdateEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;  // batched, not one per network read
  std::function<void()> finished;                            // the download is complete
};

// Bytes between two progress reports (the last report carries the rest).
inline constexpr std::uint64_t PROGRESS_STEP_BYTES = 256 * 1024;

// The offer of a newer version than the current one, or nullopt (also, without asking the server,
// for a copy that a package owns). Throws UpdateError; without an endpoint or key it fails before
// any connection.
std::optional<UpdateOffer> check_for_update(const UpdaterConfig& config);

// The package that `query` names as the owner of `program`, or nullopt.
std::optional<std::string> owning_package(const fs::path& program, const std::vector<std::string>& query);

// Refuses a package-managed installation, checks the signature's envelope, downloads and verifies
// the whole package, then installs it. Throws UpdateError; the installation is then as it was.
void download_and_install(const UpdaterConfig& config, const UpdateOffer& offer, const UpdateEvents& events);

}  // namespace brelvo::shell

namespace brelvo::shell {

class CommandDispatcher;

// The updater plugin's commands: "plugin:updater|check" answers null or
// {rid, version, currentVersion, body, date}; "plugin:updater|download_and_install" {rid,
// onEvent: channel id} sends {"event": "Started", "data": {"contentLength": n | null}},
// {"event": "Progress", "data": {"chunkLength": n}} and {"event": "Finished"} on that channel and
// answers null once installed. Both run on threads of their own.
void register_updater_commands(CommandDispatcher& commands, UpdaterConfig config);

}  // namespace brelvo::shell
