#include "lib/bundle_export.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "diagnostics/bundle.h"
#include "shell_diagnostics/crash.h"
#include "shell_diagnostics/shell_log.h"
#include "shell_diagnostics/sorted_json.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brelvo::shell {
namespace {

// Members that could not be stored are left out; the export goes on.
void add_member(zip_t* za, const std::string& name, const std::string& data) {
  // libzip reads the data only at zip_close, so it gets a copy of its own to free.
  void* copy = nullptr;
  if (!data.empty()) {
    copy = std::malloc(data.size());
    if (!copy) return;
    std::memcpy(copy, data.data(), data.size());
  }
  zip_source_t* source = zip_source_buffer(za, copy, data.size(), copy ? 1 : 0);
  if (!source) {
    std::free(copy);
    return;
  }
  zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return;
  }
  auto i = static_cast<zip_uint64_t>(index);
  zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0);
  // 1980-01-01 00:00:00, the earliest time the format holds.
  zip_file_set_dostime(za, i, 0, 0x21, 0);
}

// Through the backend's gate; JSON members then in the compact, key-sorted form.
void add_gated(zip_t* za, const std::string& member, std::string content, const std::vector<std::string>& secrets) {
  auto clean = bundle_member_content(member, std::move(content), secrets);
  if (!clean) return;
  if (member.ends_with(".json")) {
    try {
      clean = sorted_compact_text(parse_json(*clean));
    } catch (const json::exception&) {
      if (member == "config.json") return;
    }
  }
  add_member(za, member, *clean);
}

std::optional<std::string> read_whole(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

void add_file(zip_t* za, const fs::path& path, const std::string& member, const std::vector<std::string>& secrets) {
  if (auto content = read_whole(path)) add_gated(za, member, std::move(*content), secrets);
}

// Regular files directly in `dir` (links to one count), ascending, names valid UTF-8.
void add_dir(zip_t* za, const fs::path& dir, const std::string& prefix, const std::vector<std::string>& secrets) {
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) paths.push_back(it->path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    std::error_code sec;
    if (!fs::is_regular_file(p, sec)) continue;
    std::string name = p.filename().string();
    if (!utf8_valid(name)) continue;
    add_file(za, p, prefix + "/" + name, secrets);
  }
}

std::optional<json> read_config(const fs::path& config_dir) {
  auto text = read_whole(config_dir / "config.json");
  if (!text) return std::nullopt;
  try {
    return parse_json(*text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

fs::path bundle_target_dir(const fs::path& config_dir) {
  fs::path home;
  if (const char* h = std::getenv("HOME"); h && *h)
    home = h;
  else if (const char* u = std::getenv("USERPROFILE"); u && *u)
    home = u;
  else
    home = fs::temp_directory_path();
  std::error_code ec;
  if (fs::is_directory(home / "Downloads", ec)) return home / "Downloads";
  return config_dir;
}

BundleExportResult export_bundle(const BundleExportContext& ctx) {
  auto now = ctx.now ? ctx.now() : std::chrono::system_clock::now();
  fs::path target = bundle_target_dir(ctx.config_dir) / bundle_file_name(now);
  // Built under a private temporary name: no other user can read it while it is written, and a
  // failed export leaves no partial bundle.
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::string("create zip: ") + std::strerror(errno);
  ::close(fd);
  int zip_error = 0;
  zip_t* za = zip_open(temp.c_str(), ZIP_TRUNCATE, &zip_error);
  if (!za) {
    zip_error_t error;
    zip_error_init_with_code(&error, zip_error);
    std::string what = zip_error_strerror(&error);
    zip_error_fini(&error);
    ::unlink(temp.c_str());
    return "create zip: " + what;
  }

  const auto& secrets = ctx.secrets;
  add_gated(za, "manifest.json",
            sorted_compact_text({{"created_at", utc_iso(now)}, {"produced_by", "desktop-shell"}, {"schema", 1}}),
            secrets);
  add_gated(za, "system.json",
            sorted_compact_text({{"app_version", APP_VERSION},
                                 {"created_at", utc_now_iso()},
                                 {"machine", BUILD_ARCH},
                                 {"platform", BUILD_OS}}),
            secrets);
  auto config = read_config(ctx.config_dir);
  if (config) add_gated(za, "config.json", config->dump(), secrets);
  add_file(za, ctx.config_dir / "usage-stats.json", "usage-stats.json", secrets);
  add_dir(za, ctx.logs_dir, "logs", secrets);
  add_dir(za, ctx.crash_dir, "crash", secrets);
  if (config && config->is_object()) {
    auto queue = config->find("queue_path");
    if (queue != config->end() && queue->is_string()) {
      fs::path queue_path = queue->get<std::string>();
      if (queue_path.is_relative()) queue_path = ctx.backend_cwd / queue_path;
      if (queue_path.has_parent_path()) {
        add_file(za, queue_path.parent_path() / "audit.log", "audit.log", secrets);
        add_file(za, queue_path.parent_path() / "audit.log.1", "audit.log.1", secrets);
      }
    }
  }

  if (zip_close(za) != 0) {
    std::string what = zip_strerror(za);
    zip_discard(za);
    ::unlink(temp.c_str());
    return "finish zip: " + what;
  }
  ::chmod(temp.c_str(), 0600);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    std::string what = std::strerror(errno);
    ::unlink(temp.c_str());
    return "finish zip: " + what;
  }
  log("info", "bundle_exported", {{"by", "desktop-shell"}});
  return target;
}

}  // namespace brelvo::shell
