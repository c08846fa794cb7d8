/*
 * Packs logs, crash files, settings and system facts into one zip with secrets taken out.
 * build_bundle sends each member through bundle_member_content, which refuses some file names,
 * redacts config.json and JSON-lines files by key, and last cuts the given secrets out of the
 * text. MemoryZip collects the results in memory, and a single atomic write puts the finished
 * archive on disk. Files that can't be read are left out, while an archive or write failure ends
 * in BundleError.
 */
#include "diagnostics/bundle.h"

#include "common/clock.h"
#include "common/secret_values.h"
#include "diagnostics/diag_log.h"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif
#include <sys/utsname.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>

namespace brelvo {
namespace {

constexpr const char* kRedacted = "[redacted]";

// The whole seconds of `t`, as the time_t it converts to.
double whole_seconds(std::chrono::system_clock::time_point t) {
  return static_cast<double>(std::chrono::system_clock::to_time_t(t));
}

std::string created_at() {
  return utc_format(whole_seconds(std::chrono::system_clock::now()), "%Y-%m-%dT%H:%M:%S+00:00");
}

// The keys stay, so a reader still sees which variables or headers are set.
json blank_values(const json& object) {
  json out = json::object();
  for (const auto& [key, value] : object.items()) out[key] = kRedacted;
  return out;
}

// Looks at options and judges them by name. If "--token" names a secret, "--token=abc" becomes
// "--token=[redacted]", and in the pair "--token", "abc" the second element is blanked. An option
// at the end of the list has no value to blank.
json redacted_args(const json& args) {
  json out = args;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!out[i].is_string()) continue;
    const std::string arg = out[i].get<std::string>();
    if (!arg.starts_with("-")) continue;
    std::size_t eq = arg.find('=');
    if (!names_a_secret(std::string_view(arg).substr(0, eq))) continue;
    if (eq != std::string::npos) {
      out[i] = arg.substr(0, eq + 1) + kRedacted;
    } else if (i + 1 < out.size()) {
      // The index moves onto the value, so the loop doesn't read it as an option of its own, even
      // if it starts with "-".
      out[++i] = kRedacted;
    }
  }
  return out;
}

std::string_view file_name_of(std::string_view member) {
  std::size_t slash = member.rfind('/');
  return slash == std::string_view::npos ? member : member.substr(slash + 1);
}

bool is_json_lines(std::string_view member) {
  std::string_view name = file_name_of(member);
  return name.ends_with(".jsonl") || name == "audit.log" || name == "audit.log.1";
}

// Whether redaction could change this line: without escapes or non-ASCII bytes a key's text is
// its raw bytes, so a line naming no key part and holding no text long enough to be cut is left
// as it is without being parsed.
bool may_need_redaction(std::string_view line) {
  if (line.size() > 2000 || line.find("\\u") != std::string_view::npos) return true;
  if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return true;
  return names_a_secret(line);
}

// Works line by line, so one bad line doesn't affect the next. A line is rewritten just when
// redaction changed it; the others keep their exact bytes, and a last line without a newline stays
// without one.
std::string redact_lines(const std::string& content) {
  std::string out;
  out.reserve(content.size());
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    bool ended = end != std::string::npos;
    if (!ended) end = content.size();
    std::string_view line(content.data() + start, end - start);
    std::string replaced;
    bool changed = false;
    if (!line.empty() && line.front() == '{' && may_need_redaction(line)) {
      try {
        json value = parse_json(std::string(line));
        if (value.is_object()) {
          json clean = redact_fields(value);
          if (clean != value) {
            replaced = dumps_compact(clean);
            changed = true;
          }
        }
      } catch (const json::exception&) {
        // A line cut mid-way by a writer is copied as it stands.
      }
    }
    if (changed)
      out += replaced;
    else
      out.append(line);
    if (ended) out += '\n';
    start = end + 1;
  }
  return out;
}

// Regular files (never links) directly in `dir`, by name; a missing folder gives none. Links are
// told to `refused`.
std::vector<fs::path> regular_files(const fs::path& dir, const std::function<void(const fs::path&)>& refused) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status looks at the entry itself; status would follow a link and report its target
    // as a regular file.
    const fs::file_type type = it->symlink_status(sec).type();
    if (type == fs::file_type::regular) out.push_back(it->path());
    if (type == fs::file_type::symlink && refused) refused(it->path());
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

std::string zip_failure(zip_error_t* error) {
  return zip_error_strerror(error);
}

// An archive built in memory: the bytes exist only once it is closed, so nothing half-written
// ever reaches the disk.
class MemoryZip {
 public:
  // Opening the archive hands source_ over to it, so zip_source_keep takes a second reference that
  // lets finish read the bytes after zip_close. No destructor runs when a constructor throws,
  // which is why the failure path frees source_ by hand.
  MemoryZip() {
    zip_error_t error;
    zip_error_init(&error);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!source_) {
      std::string what = zip_failure(&error);
      zip_error_fini(&error);
      throw BundleError("create archive: " + what);
    }
    archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
    if (!archive_) {
      std::string what = zip_failure(&error);
      zip_error_fini(&error);
      zip_source_free(source_);
      throw BundleError("create archive: " + what);
    }
    zip_error_fini(&error);
    zip_source_keep(source_);
  }
  // An archive that wasn't closed is discarded without being written; the extra reference to
  // source_ is dropped in both cases.
  ~MemoryZip() {
    if (archive_) zip_discard(archive_);
    zip_source_free(source_);
  }
  MemoryZip(const MemoryZip&) = delete;
  MemoryZip& operator=(const MemoryZip&) = delete;

  // Copies `data` into the archive as a deflated member.
  void add(const std::string& name, const std::string& data) {
    // libzip takes over a copy it may free; an empty member needs no buffer at all.
    void* copy = nullptr;
    if (!data.empty()) {
      copy = std::malloc(data.size());
      if (!copy) throw BundleError("add " + name + ": out of memory");
      std::memcpy(copy, data.data(), data.size());
    }
    // The last argument tells libzip to free the buffer itself. It takes ownership just on
    // success, so the failure branch still frees the copy.
    zip_source_t* member = zip_source_buffer(archive_, copy, data.size(), copy ? 1 : 0);
    if (!member) {
      std::free(copy);
      throw BundleError("add " + name + ": " + zip_strerror(archive_));
    }
    // On success the archive owns member; on failure it is still ours to free. With
    // ZIP_FL_OVERWRITE a second member of the same name replaces the first.
    zip_int64_t index = zip_file_add(archive_, name.c_str(), member, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(member);
      throw BundleError("add " + name + ": " + zip_strerror(archive_));
    }
    if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
      throw BundleError("compress " + name + ": " + zip_strerror(archive_));
  }

  // Compresses every member and gives the archive's bytes.
  std::string finish() {
    // zip_close does the compression and writes into source_. On success it also frees the handle,
    // so archive_ is cleared to keep the destructor from discarding it, and add must not be called
    // afterwards. On failure the handle is left for the destructor.
    if (zip_close(archive_) != 0) throw BundleError(std::string("write archive: ") + zip_strerror(archive_));
    archive_ = nullptr;
    if (zip_source_open(source_) != 0) throw BundleError("read archive: " + source_failure());
    std::string out;
    char buf[65536];
    for (;;) {
      zip_int64_t n = zip_source_read(source_, buf, sizeof buf);
      if (n < 0) {
        std::string what = source_failure();
        zip_source_close(source_);
        throw BundleError("read archive: " + what);
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    zip_source_close(source_);
    return out;
  }

 private:
  std::string source_failure() { return zip_error_strerror(zip_source_error(source_)); }

  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
};

// Clang also defines __GNUC__, so it is tested first. The standard comes from __cplusplus: 202002
// / 100 is 2020, and % 100 leaves 20, giving "C++20".
std::string runtime_version() {
#if defined(__clang__)
  std::string compiler = std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  std::string compiler = std::string("gcc ") + __VERSION__;
#else
  std::string compiler = "unknown compiler";
#endif
  return "C++" + std::to_string(__cplusplus / 100 % 100) + " (" + compiler + ")";
}

// The first variable with a value decides, and later ones aren't asked even if it yields
// "unknown". "en_US.UTF-8" gives "en_US"; "C.UTF-8" is cut to "C" and counts as unknown.
std::string locale_name() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    std::string text(v);
    text = text.substr(0, text.find_first_of(".@"));
    if (text.empty() || text == "C" || text == "POSIX") return "unknown";
    return text;
  }
  return "unknown";
}

}  // namespace

// Hides the user info and the query values but keeps host, path, parameter names and fragment. A
// query of "a=1&b&c=" becomes "a=[redacted]&[redacted]&c=[redacted]": a part without "=" may
// itself be the value, so it goes entirely.
std::string redacted_url(std::string_view url) {
  std::string out(url);
  std::size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    std::size_t host_start = scheme + 3;
    std::size_t authority_end = out.find_first_of("/?#", host_start);
    if (authority_end == std::string::npos) authority_end = out.size();
    // Searches backwards from the end of the authority, so an "@" in the path isn't taken, and
    // with several the last one ends the user info.
    std::size_t at = out.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at != std::string::npos && at >= host_start) out.replace(host_start, at - host_start, kRedacted);
  }
  std::size_t query = out.find('?');
  if (query == std::string::npos) return out;
  std::size_t query_end = out.find('#', query);
  if (query_end == std::string::npos) query_end = out.size();
  std::string rebuilt;
  std::string_view items(out.data() + query + 1, query_end - query - 1);
  std::size_t start = 0;
  // Runs with start equal to the size as well, so a trailing "&" is kept: "a=1&" gives
  // "a=[redacted]&".
  while (start <= items.size()) {
    std::size_t amp = items.find('&', start);
    if (amp == std::string_view::npos) amp = items.size();
    std::string_view item = items.substr(start, amp - start);
    if (start > 0) rebuilt += '&';
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      rebuilt +=
          eq == std::string_view::npos ? std::string(kRedacted) : std::string(item.substr(0, eq + 1)) + kRedacted;
    }
    start = amp + 1;
  }
  return out.substr(0, query + 1) + rebuilt + out.substr(query_end);
}

// Works on a copy and changes known places: the llm base_url and, per entry of mcp_servers, env,
// headers, url and args. Sections that are absent are passed over.
json redacted_config(const json& config) {
  json out = config;
  // A hosted model's address may carry a key in its user info or query, as a server's URL may.
  if (auto llm = out.find("llm"); llm != out.end() && llm->is_object())
    if (auto it = llm->find("base_url"); it != llm->end() && it->is_string())
      *it = redacted_url(it->get<std::string>());
  auto servers = out.find("mcp_servers");
  if (servers == out.end() || !servers->is_array()) return out;
  for (auto& server : *servers) {
    if (!server.is_object()) continue;
    for (const char* key : {"env", "headers"})
      if (auto it = server.find(key); it != server.end() && it->is_object()) *it = blank_values(*it);
    if (auto it = server.find("url"); it != server.end() && it->is_string()) *it = redacted_url(it->get<std::string>());
    if (auto it = server.find("args"); it != server.end() && it->is_array()) *it = redacted_args(*it);
  }
  return out;
}

// Names files that are left out as a whole, not redacted. The last path part is compared, so a
// folder in front makes no difference, and the prefix test also covers companions such as
// "store.db-wal".
bool bundle_may_hold(std::string_view file_name) {
  std::string_view name = file_name_of(file_name);
  return name != "mcp-tokens.json" && name != "backend-runtime.json" && !name.starts_with("store.db");
}

std::optional<std::string> bundle_member_content(std::string_view member, std::string content,
                                                 const std::vector<std::string>& secrets) {
  if (!bundle_may_hold(member)) return std::nullopt;
  // A config that doesn't parse or isn't an object can't be redacted by key, so it is dropped
  // rather than passed on with just the held secrets cut.
  if (file_name_of(member) == "config.json") {
    try {
      json config = parse_json(content);
      if (!config.is_object()) return std::nullopt;
      content = dumps_pretty(redacted_config(config));
    } catch (const json::exception&) {
      return std::nullopt;
    }
  } else if (is_json_lines(member)) {
    content = redact_lines(content);
  }
  // Every piece of a held secret, in any letter case: a line may quote a cut or upper-cased key.
  return without_secrets(std::move(content), secrets);
}

std::string bundle_file_name(std::chrono::system_clock::time_point t) {
  return "brelvo-logs-" + utc_format(whole_seconds(t), "%Y%m%d-%H%M%S") + ".zip";
}

fs::path default_bundle_dir(const fs::path& config_dir) {
  if (const char* home = std::getenv("HOME"); home && *home) {
    fs::path downloads = fs::path(home) / "Downloads";
    std::error_code ec;
    if (fs::is_directory(downloads, ec)) return downloads;
  }
  return config_dir;
}

json system_info(const std::string& version) {
  struct utsname u {};
  std::string sysname = "unknown", release = "unknown", machine = "unknown";
  if (::uname(&u) == 0) {
    sysname = u.sysname;
    release = u.release;
    machine = u.machine;
  }
#if defined(__GLIBC__)
  std::string libc = std::string("-with-glibc") + gnu_get_libc_version();
#else
  std::string libc;
#endif
  return json{{"app_version", version.empty() ? "unknown" : version},
              {"runtime_version", runtime_version()},
              {"platform", sysname + "-" + release + "-" + machine + libc},
              {"machine", machine},
              {"locale", locale_name()},
              {"created_at", created_at()}};
}

fs::path build_bundle(const BundleRequest& request) {
  const fs::path out_dir = request.output_dir.value_or(default_bundle_dir(request.config_dir));
  const fs::path log_dir = request.log_dir.value_or(request.config_dir / "logs");
  const fs::path crash_dir = request.crash_dir.value_or(request.config_dir / "crash");

  MemoryZip zip;
  // The sole way into the archive; nullopt from bundle_member_content means the member is left out
  // without an error.
  auto add = [&](const std::string& member, std::string content) {
    if (auto clean = bundle_member_content(member, std::move(content), request.secrets)) zip.add(member, *clean);
  };
  auto add_file = [&](const std::string& member, const fs::path& file) {
    // Asked before reading, so a refused file isn't even opened and before_read isn't told of it.
    if (!bundle_may_hold(member)) return;
    if (request.before_read) request.before_read(member);
    std::optional<std::string> content;
    try {
      content = read_file(file, true);
    } catch (const LinkRefused& e) {
      // usage-stats.json and the audit logs aren't screened by regular_files, so a link in their
      // place is first noticed here. It is reported and skipped, and the bundle goes on.
      if (request.on_link_refused) request.on_link_refused(e.path);
      return;
    } catch (const FileError&) {
      return;
    }
    if (content) add(member, std::move(*content));
  };

  add("manifest.json", dumps_pretty(json{{"schema", BUNDLE_SCHEMA}, {"created_at", created_at()}}));
  add("system.json", dumps_pretty(system_info(request.version)));
  add("config.json", dumps_pretty(request.config));
  add_file("usage-stats.json", request.config_dir / "usage-stats.json");
  for (const auto& f : regular_files(log_dir, request.on_link_refused)) add_file("logs/" + f.filename().string(), f);
  for (const auto& f : regular_files(crash_dir, request.on_link_refused)) add_file("crash/" + f.filename().string(), f);
  add_file("audit.log", request.data_dir / "audit.log");
  add_file("audit.log.1", request.data_dir / "audit.log.1");

  // The archive is complete before its path is chosen, so an error up to here leaves no bundle
  // file behind.
  std::string bytes = zip.finish();
  fs::path path = out_dir / bundle_file_name(std::chrono::system_clock::now());
  try {
    write_file_atomic(path, bytes, WriteOptions{.owner_only = true, .make_parents = true});
  } catch (const FileError& e) {
    throw BundleError(e.what());
  }
  return path;
}

}  // namespace brelvo
