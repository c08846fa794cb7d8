/*
 * Answers where the program's folders are by combining environment variables with fallbacks, and
 * settles them once at start-up. `init_app_paths` may copy the legacy files, then publishes its
 * result through `BRELVO_CONFIG` and `BRELVO_LOG_DIR`. The environment is thus the shared state:
 * `config_dir`, `logs_dir` and `crash_dir` can answer differently before and after that call, so a
 * caller that stores a path should ask afterwards.
 */
#include "shell_diagnostics/app_paths.h"

#include "common/app_identity.h"
#include "common/files.h"
#include "common/text.h"
#include "shell_diagnostics/shell_log.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace brelvo::shell {
namespace {

constexpr const char* kMigratedFiles[] = {"config.json", "mcp-tokens.json", "mcp-tools-cache.json",
                                          "field-options-decisions.json", "usage-stats.json"};

// A variable set to an empty string yields an empty string, not nullopt; `init_app_paths` relies
// on this to tell "set" from "unset".
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Text that `utf8_sanitize` would change counts as unset. An empty value still passes.
std::optional<std::string> env_text(const char* name) {
  auto v = env_value(name);
  if (!v || utf8_sanitize(*v) != *v) return std::nullopt;
  return v;
}

std::optional<std::string> env_non_empty(const char* name) {
  auto v = env_value(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<fs::path> password_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
  // `pw_dir` points into `buf`, so the path must be copied out before this function returns.
  return fs::path(found->pw_dir);
}

bool private_folder(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this name is refused even if it leads to a
  // private folder. The mask rejects any group or other bit: 0700 passes, 0750 fails.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Last resort without HOME and without a password entry: a folder only this user can enter,
// never the shared temporary folder itself, where anyone could plant our files.
fs::path private_home() {
  static std::once_flag once;
  static fs::path chosen;
  // Runs once per process because mkdtemp picks a random name: a second run could give a different
  // home to later callers.
  std::call_once(once, [] {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec || tmp.empty()) tmp = "/tmp";
    fs::path stable = tmp / ("brelvo-home-" + std::to_string(::geteuid()));
    ::mkdir(stable.c_str(), 0700);
    // The result of mkdir is not consulted, since the folder may remain from an earlier run;
    // owner, type and mode decide whether it is used.
    if (private_folder(stable)) {
      chosen = stable;
      return;
    }
    std::string pattern = (tmp / ("brelvo-home-" + std::to_string(::geteuid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()))
      chosen = pattern;
    else
      chosen = stable;
  });
  return chosen;
}

std::optional<fs::path> config_parent() {
  auto cfg = env_text("BRELVO_CONFIG");
  if (!cfg) return std::nullopt;
  // A bare "config.json" has no parent and gives nullopt, while "/a/config.json" gives "/a".
  fs::path parent = fs::path(*cfg).parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

// Anything that exists counts, a folder too. Links are followed, so a dangling one counts as
// absent.
bool exists_as_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

bool copy_one_file(const fs::path& from, const fs::path& to) {
  try {
    std::error_code ec;
    auto st = fs::status(from, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    auto data = read_file_following_links(from);  // the legacy folder's own links are copied as files
    if (!data) return false;
    auto perms = st.permissions();
    // A source with mode 0600 is written as owner-only; 0640 is not, because the group may read
    // it.
    bool owner_only = (perms & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
    write_file_atomic(to, *data, {.owner_only = owner_only, .make_parents = false});
    // Sets the exact source mode after the write. An error here is ignored and the file still
    // counts as copied.
    fs::permissions(to, perms, fs::perm_options::replace, ec);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string path_text(const fs::path& path) {
  return utf8_sanitize(path.native());
}

fs::path home_dir() {
  if (auto home = env_non_empty("HOME")) return *home;
  if (auto home = password_home()) return *home;
  return private_home();
}

fs::path config_home() {
  if (auto v = env_non_empty("XDG_CONFIG_HOME")) return *v;
  return home_dir() / ".config";
}

fs::path state_home() {
  if (auto v = env_non_empty("XDG_STATE_HOME")) return *v;
  return home_dir() / ".local" / "state";
}

fs::path data_home() {
  if (auto v = env_non_empty("XDG_DATA_HOME")) return *v;
  return home_dir() / ".local" / "share";
}

std::optional<fs::path> native_app_dir() {
  return config_home() / APP_ID;
}
std::optional<fs::path> native_log_dir() {
  return state_home() / APP_ID / "logs";
}
fs::path legacy_dir() {
  return config_home() / "brelvo";
}
fs::path app_data_dir() {
  return data_home() / APP_ID;
}

fs::path config_dir() {
  if (auto parent = config_parent()) return *parent;
  return native_app_dir().value_or(fs::path());
}

fs::path logs_dir() {
  if (auto v = env_text("BRELVO_LOG_DIR")) return *v;
  return config_dir() / "logs";
}

fs::path crash_dir() {
  if (auto v = env_text("BRELVO_LOG_DIR")) return fs::path(*v) / "crash";
  return config_dir() / "crash";
}

void copy_dir_contents(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Opened before the target is created, so a missing source leaves no empty folder behind.
  fs::directory_iterator it(from, ec);
  if (ec) return;
  fs::create_directories(to, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Kept apart from `ec`, so one unreadable entry is skipped without ending the loop.
    std::error_code entry_ec;
    if (!fs::is_regular_file(it->path(), entry_ec)) continue;  // follows links
    copy_one_file(it->path(), to / it->path().filename());
  }
}

void init_app_paths() {
  // Any set value, even an empty or invalid one, means the caller chose the location: nothing is
  // copied and the environment stays untouched. `config_dir` is logged as null when the value has
  // no usable parent.
  if (env_value("BRELVO_CONFIG")) {
    auto cfg = env_text("BRELVO_CONFIG");
    json config_dir_field = nullptr;
    if (cfg) {
      fs::path parent = fs::path(*cfg).parent_path();
      if (!parent.empty()) config_dir_field = path_text(parent);
    }
    log("info", "app_paths_resolved",
        {{"source", "explicit_env"},
         {"config_dir", config_dir_field},
         {"log_dir", path_text(logs_dir())},
         {"migrated_files", nullptr}});
    return;
  }
  auto native = native_app_dir();
  if (!native) {
    log("warn", "app_paths_unresolved", {{"reason", "no_home_dir"}});
    return;
  }
  fs::path legacy = legacy_dir();
  auto native_logs = native_log_dir();

  bool migrated = false;
  int copied = 0;
  // A `config.json` in the native folder marks the copy as done. If copying that file fails, the
  // condition holds again at the next start.
  if (!exists_as_file(*native / "config.json") && exists_as_file(legacy / "config.json")) {
    std::error_code ec;
    fs::create_directories(*native, ec);
    if (!ec) {
      migrated = true;
      for (const char* name : kMigratedFiles)
        if (copy_one_file(legacy / name, *native / name)) ++copied;
      if (native_logs) {
        copy_dir_contents(legacy / "logs", *native_logs);
        copy_dir_contents(legacy / "crash", *native_logs / "crash");
      }
      log("info", "config_migrated", {{"from", path_text(legacy)}, {"to", path_text(*native)}, {"files", copied}});
    }
  }

  ::setenv("BRELVO_CONFIG", (*native / "config.json").c_str(), 1);
  // From here `crash_dir` resolves to `crash` below this log folder, the same place the legacy
  // crash reports were copied to.
  if (native_logs) ::setenv("BRELVO_LOG_DIR", native_logs->c_str(), 1);

  log("info", "app_paths_resolved",
      {{"source", migrated ? "native_migrated" : "native"},
       {"config_dir", path_text(*native)},
       {"log_dir", path_text(logs_dir())},
       {"migrated_files", migrated ? json(copied) : json(nullptr)}});
}

}  // namespace brelvo::shell
