// Where the desktop program keeps its per-user folders: configuration, logs, crash reports and
// application data, with the one-time copy from the legacy folder. `init_app_paths` changes the
// process environment and must run before any other thread exists; every other function reads
// the environment afresh at each call, keeps no cache, creates no folder and is safe from any
// thread afterwards.
#pragma once

#include <filesystem>
#include <optional>

namespace brelvo::shell {

namespace fs = std::filesystem;

// The home folder: `HOME` when set and not empty; else the password database's entry of the
// effective user; else a private folder (mode 0700, owned by this user) under the temporary
// folder. Never the shared temporary folder itself. May create that private folder.
fs::path home_dir();

// `XDG_CONFIG_HOME` when set and not empty, else `.config` in the home folder.
fs::path config_home();
// `XDG_STATE_HOME` when set and not empty, else `.local/state` in the home folder.
fs::path state_home();
// `XDG_DATA_HOME` when set and not empty, else `.local/share` in the home folder.
fs::path data_home();

// The application identifier's folder in the configuration home. Always a folder on Linux.
std::optional<fs::path> native_app_dir();
// `logs` in the application identifier's folder in the state home. Always a folder on Linux.
std::optional<fs::path> native_log_dir();
// `brelvo` in the configuration home: the earlier layout.
fs::path legacy_dir();

// The parent folder of `BRELVO_CONFIG` when it is set, valid UTF-8 and has a parent; otherwise
// `native_app_dir`.
fs::path config_dir();
// `BRELVO_LOG_DIR` when set and valid UTF-8; otherwise `logs` in `config_dir`.
fs::path logs_dir();
// `crash` in `BRELVO_LOG_DIR` when set and valid UTF-8; otherwise `crash` in `config_dir`.
fs::path crash_dir();

// The per-user application-data folder: the application identifier's folder in the data home.
// It holds the backend's runtime-info file, the engine files and the backend's working folder.
fs::path app_data_dir();

// Resolves the folders, copies the legacy files once, sets `BRELVO_CONFIG` and `BRELVO_LOG_DIR`
// and logs the outcome (`app_paths_resolved`, `config_migrated`). Never fails. Main thread,
// before any other thread starts.
void init_app_paths();

// Copies the regular files (links to regular files included) of `from` into `to`, replacing
// files of the same name and keeping their permission bits; creates `to` with its parents.
// Subfolders are not entered. Never fails: each error skips only its own step.
void copy_dir_contents(const fs::path& from, const fs::path& to);

// A path as log text: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path);

}  // namespace brelvo::shell
