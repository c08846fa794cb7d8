/*
 * Installs a local engine from a release archive, in an order where each step depends on the one
 * before. install_engine settles the asset and the expected SHA-256 first, then streams the
 * archive to a temporary file while hashing it, and goes on only if the two digests are equal. The
 * archive is unpacked into a staging folder below the engine folder, with each member name and
 * link target checked as text before it is written. The staged entries are then renamed into the
 * engine folder, the executable's entry last. Failures found along the way are thrown as
 * EngineInstallError, and unwinding removes the temporary file and the staging folder.
 */
#include "engine/installer.h"

#include "common/app_identity.h"
#include "common/clock.h"
#include "common/text.h"
#include "engine/web.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <vector>

namespace brelvo::engine {
namespace {

// Size of one write, hash update and progress report in a download, and also the block size for
// reading the archive back.
constexpr size_t CHUNK_BYTES = 262'144;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

#ifdef _WIN32
constexpr const char* EXECUTABLE_NAME = "ollama.exe";
#else
constexpr const char* EXECUTABLE_NAME = "ollama";
#endif

// symlink_status looks at the entry itself, so a link to a regular file gives false. With the
// error code passed, a missing path gives false as well instead of throwing.
bool is_regular_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Turns network pieces of varying size into fixed chunks. The file and the hash context are
// borrowed from download, which must outlive the sink.
struct DownloadSink {
  std::FILE* file = nullptr;
  EVP_MD_CTX* sha = nullptr;
  // Bytes taken but not yet written; shorter than CHUNK_BYTES after each successful take.
  std::string chunk;
  // Counts bytes written to the file, so progress can lag behind what the network has delivered by
  // less than one chunk.
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool body_started = false;
  const InstallOptions* options = nullptr;

  bool flush(size_t bytes) {
    // Without this, an empty body or one that is an exact multiple of the chunk size would cause
    // one more progress call with nothing new in it.
    if (bytes == 0) return true;
    if (std::fwrite(chunk.data(), 1, bytes, file) != bytes) return false;
    // The hash is fed the same bytes that were just written, in the same order, so the final
    // digest describes the file's contents.
    EVP_DigestUpdate(sha, chunk.data(), bytes);
    chunk.erase(0, bytes);
    received += bytes;
    if (options->progress) options->progress(received, total);
    return true;
  }

  bool take(const char* data, size_t size, std::optional<std::uint64_t> announced) {
    // The announced size is read from the first piece alone, and an announced 0 leaves `total`
    // empty, which progress receivers see as unknown.
    if (!body_started) {
      body_started = true;
      if (announced && *announced > 0) total = announced;
    }
    chunk.append(data, size);
    // One piece may complete several chunks: 600,000 bytes arriving at once give two flushes of
    // 262,144 and leave 75,712 waiting for later data or for the last flush in download.
    while (chunk.size() >= CHUNK_BYTES)
      if (!flush(CHUNK_BYTES)) return false;
    return true;
  }
};

// The high half of each byte comes first, so 0xAF becomes "af" and the 32 bytes of a SHA-256
// become 64 lower-case digits. Expected digests are lower-cased to match, because install_engine
// compares the two as plain strings.
std::string hex(const unsigned char* bytes, unsigned length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

[[noreturn]] void download_failed(const std::string& why) {
  throw EngineInstallError("engine download failed: " + why);
}

// Streams `url` into `target` and returns the SHA-256 of what arrived.
std::string download(std::string url, const fs::path& target, const InstallOptions& options) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(target.c_str(), "wb"), &std::fclose);
  if (!file) download_failed("cannot write " + target.string());
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) download_failed("no SHA-256");
  DownloadSink sink;
  sink.file = file.get();
  sink.sha = sha.get();
  sink.options = &options;
  const auto failure = http_get(
      std::move(url),
      [&sink](const char* data, size_t size, std::optional<std::uint64_t> total) {
        return sink.take(data, size, total);
      },
      options.abandon);
  if (failure) download_failed(failure->write_failed ? "cannot write " + target.string() : failure->text);
  // Writes the tail shorter than a chunk. It has to come before the digest is finalised, or the
  // hash and the file would both lack the end of the archive.
  if (!sink.flush(sink.chunk.size())) download_failed("cannot write " + target.string());
  // fwrite may only have filled the stdio buffer, so a full disk can first show up here. The
  // handle closes when this function returns, before the archive is opened again by path.
  if (std::fflush(file.get()) != 0) download_failed("cannot write " + target.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &length);
  return hex(digest, length);
}

// Accepts digits of either case; callers lower-case the result. The cast matters because isxdigit
// is undefined for negative char values.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                          [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// `body` may hold a partial answer when `failure` is set, so callers test `failure` first.
struct SmallFetch {
  std::string body;
  std::optional<GetFailure> failure;
};

// A GET whose whole answer is kept, refused beyond RELEASE_METADATA_MAX_BYTES.
SmallFetch fetch_small(const std::string& url, const std::atomic<bool>* abandon, std::vector<std::string> headers) {
  headers.push_back(std::string("User-Agent: brelvo/") + BACKEND_VERSION);
  SmallFetch out;
  out.failure = http_get(
      url,
      [&out](const char* data, size_t size, std::optional<std::uint64_t>) {
        // Tested before appending, so the body never grows past the limit. An answer of exactly
        // the limit still passes. Callers report the resulting `write_failed` as an answer that is
        // too large.
        if (out.body.size() + size > RELEASE_METADATA_MAX_BYTES) return false;
        out.body.append(data, size);
        return true;
      },
      abandon, headers);
  return out;
}

// "; its request limit resets at {time} UTC" when a refusal says when.
std::string rate_limit_note(const std::map<std::string, std::string>& headers) {
  auto reset = headers.find("x-ratelimit-reset");
  if (reset == headers.end()) return "";
  char* end = nullptr;
  const long long at = std::strtoll(reset->second.c_str(), &end, 10);
  // The whole header value must be one positive number: an empty value, trailing characters, zero
  // and negatives all give no note, and the refusal is then reported without a reset time.
  if (end == reset->second.c_str() || *end != 0 || at <= 0) return "";
  const std::string text = utc_format(static_cast<double>(at), "%Y-%m-%d %H:%M");
  if (text.empty()) return "";
  return "; its request limit resets at " + text + " UTC";
}

bool lists_asset(const json& release, std::string_view name) {
  if (!release.contains("assets") || !release["assets"].is_array()) return false;
  for (const auto& entry : release["assets"])
    if (entry.is_object() && entry.contains("name") && entry["name"] == name) return true;
  return false;
}

[[noreturn]] void member_outside(const std::string& name) {
  throw EngineInstallError("archive member outside the engine folder: " + name);
}

// Splits at both slash kinds on every platform, so a backslash cannot hide a ".." from the checks.
// Empty parts are kept, as in "a//b" giving "a", "", "b"; the callers skip them.
std::vector<std::string> split_parts(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

// Windows forms count on every platform: "C:x" is refused as well as "C:\x", since a drive letter
// and a colon are enough.
bool looks_absolute(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// The member's place relative to the folder's root, as parts; refuses absolute paths and "..".
std::vector<std::string> member_parts(const std::string& name) {
  if (looks_absolute(name)) member_outside(name);
  std::vector<std::string> out;
  for (const auto& part : split_parts(name)) {
    // Drops what does not change the place: "./bin//ollama" becomes {"bin", "ollama"}, and "./"
    // becomes an empty list, which stands for the root itself.
    if (part.empty() || part == ".") continue;
    // Refused wherever it occurs, even in "a/../b", which would end up inside the root.
    if (part == "..") member_outside(name);
    out.push_back(part);
  }
  return out;
}

fs::path join(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path out = root;
  for (const auto& p : parts) out /= p;
  return out;
}

// A symbolic link's target, resolved from the link's folder without touching the disk, must
// stay inside the root.
void check_symlink(const std::string& name, const std::vector<std::string>& member, const std::string& target) {
  auto refuse = [&] {
    throw EngineInstallError("archive link pointing outside the engine folder: " + name + " -> " + target);
  };
  if (target.empty() || looks_absolute(target)) refuse();
  // Starts at the folder that holds the link, since a relative target is read from there. `member`
  // must not be empty; unpack_archive skips members without parts before it calls this.
  std::vector<std::string> at(member.begin(), member.end() - 1);
  for (const auto& part : split_parts(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // An empty `at` is the root, so one more step up would leave it. For the link "bin/lib/x",
      // the target "../../y" pops "lib" and "bin" and ends at "y", which passes, while
      // "../../../y" is refused at the third "..".
      if (at.empty()) refuse();
      at.pop_back();
    } else {
      at.push_back(part);
    }
  }
}

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

[[noreturn]] void unpack_failed(archive* a, const std::string& what) {
  // The library may have no text for the failure, hence the null test below. The text is copied
  // into the exception before unwinding frees the handle it belongs to.
  const char* why = archive_error_string(a);
  throw EngineInstallError("could not unpack the engine archive: " + what + (why ? std::string(": ") + why : ""));
}

}  // namespace

void unpack_archive(const fs::path& file, ArchiveKind kind, const fs::path& into) {
  std::unique_ptr<archive, ArchiveReadDeleter> in(archive_read_new());
  // Only the filter and format belonging to `kind` are enabled, so the library does not try to
  // read the file as some other archive type.
  switch (kind) {
    case ArchiveKind::GzipTar:
      archive_read_support_filter_gzip(in.get());
      archive_read_support_format_tar(in.get());
      break;
    case ArchiveKind::ZstdTar:
      archive_read_support_filter_zstd(in.get());
      archive_read_support_format_tar(in.get());
      break;
    case ArchiveKind::Zip:
      archive_read_support_format_zip(in.get());
      break;
  }
  if (archive_read_open_filename(in.get(), file.c_str(), CHUNK_BYTES) != ARCHIVE_OK) unpack_failed(in.get(), "open");
  std::unique_ptr<archive, ArchiveWriteDeleter> out(archive_write_disk_new());
  // Members are written at absolute paths below `into` (checked above), so only the relative
  // checks of the library apply; `into` is canonical, so no link of its own trips them.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);

  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    // ARCHIVE_EOF is positive while the error codes are negative, so the end needs its own test.
    // Codes below ARCHIVE_WARN are the failures; warnings let the unpacking go on, here and in the
    // calls below.
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) unpack_failed(in.get(), "read");
    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) unpack_failed(in.get(), "a member without a name");
    // Copied because setting the entry's new path name further down replaces the text that
    // `raw_name` points to, and the error messages still need the archive's own name.
    const std::string name(raw_name);
    const std::vector<std::string> parts = member_parts(name);
    if (parts.empty()) continue;  // the archive's own root

    const mode_t type = archive_entry_filetype(entry);
    const char* hard_link = archive_entry_hardlink(entry);
    // Hard links are let through first, as their entries need not carry a file type of their own.
    // Devices, pipes and sockets end the install.
    if (!hard_link && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      throw EngineInstallError("unsupported archive member: " + name);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // A missing target is passed as an empty string, which check_symlink refuses. The link's
      // text is only checked, not rewritten, so it stays relative and still fits after the move
      // out of staging.
      check_symlink(name, parts, target ? target : "");
    }
    if (hard_link) {
      const std::string target(hard_link);
      std::vector<std::string> target_parts;
      // member_parts would name only the target in its message; the error is replaced by one that
      // shows both the link and where it points.
      try {
        target_parts = member_parts(target);
      } catch (const EngineInstallError&) {
        throw EngineInstallError("archive link pointing outside the engine folder: " + name + " -> " + target);
      }
      // An empty list means the archive's root, a folder, which a hard link cannot stand for.
      if (target_parts.empty())
        throw EngineInstallError("archive link pointing outside the engine folder: " + name + " -> " + target);
      // A hard link names its target from the archive's root, unlike a symbolic link. It must
      // become the staged path, or the library would look for it from the process's working
      // directory.
      archive_entry_set_hardlink(entry, join(into, target_parts).c_str());
    }
    // Rebuilt from the checked parts rather than from the raw name, so what is written is exactly
    // what was checked.
    archive_entry_set_pathname(entry, join(into, parts).c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) unpack_failed(out.get(), name);
    // Folders and links without data skip the copy. An empty regular file enters the loop and
    // leaves it at the first read.
    if (archive_entry_size(entry) > 0 || type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) unpack_failed(in.get(), name);
        // Each block is written at its own offset, so gaps in a sparse file need not arrive as
        // data.
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) unpack_failed(out.get(), name);
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) unpack_failed(out.get(), name);
  }
  // The library puts off some work, such as the final permissions and times of folders, until
  // closing. Closing here lets a failure be reported, which the deleter could not do.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) unpack_failed(out.get(), "close");
}

namespace {

// Replaces the folder's entries by the staging folder's, the one holding the executable last,
// so that an interrupted move never reads as installed.
void move_into_place(const fs::path& staging, const fs::path& folder, const fs::path& staged_binary) {
  if (auto old = engine_binary_in(folder)) fs::remove(*old);
  // The first part of the executable's path inside staging: "bin/ollama" gives "bin", and "ollama"
  // at the top gives "ollama".
  const fs::path carrier = *fs::relative(staged_binary, staging).begin();
  // Names are gathered before anything moves, because renaming entries during a directory
  // iteration leaves it unspecified what the iterator sees.
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(staging))
    if (e.path().filename() != carrier) names.push_back(e.path().filename());
  names.push_back(carrier);
  for (const auto& name : names) {
    // A rename cannot replace a folder that has contents, so the old entry goes first. Entries of
    // `folder` whose names do not occur in staging stay untouched. Staging lies below `folder`,
    // which lets a plain rename do without copying.
    fs::remove_all(folder / name);
    fs::rename(staging / name, folder / name);
  }
  fs::remove_all(staging);
}

}  // namespace

std::string kind_name(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::GzipTar:
      return "tar.gz";
    case ArchiveKind::Zip:
      return "zip";
    case ArchiveKind::ZstdTar:
      return "tar.zst";
  }
  return "unknown";
}

Platform this_platform() {
#ifdef _WIN32
  return {"win32", "amd64"};
#else
  // Zeroed so that `machine` reads as an empty string if uname fails; on Linux asset_for_platform
  // then reports that there is no asset.
  utsname info{};
  ::uname(&info);
#ifdef __APPLE__
  return {"darwin", info.machine};
#else
  return {"linux", info.machine};
#endif
#endif
}

EngineAsset asset_for_platform(const Platform& platform) {
  const std::string machine = ascii_lower(platform.machine);
  // The machine is looked at only for Linux. The operating system must match exactly, while
  // "AARCH64" and "aarch64" pick the same archive.
  if (platform.os == "darwin") return {"ollama-darwin.tgz", ArchiveKind::GzipTar};
  if (platform.os == "win32") return {"ollama-windows-amd64.zip", ArchiveKind::Zip};
  if (platform.os == "linux") {
    if (machine == "x86_64" || machine == "amd64") return {"ollama-linux-amd64.tar.zst", ArchiveKind::ZstdTar};
    if (machine == "aarch64" || machine == "arm64") return {"ollama-linux-arm64.tar.zst", ArchiveKind::ZstdTar};
  }
  throw EngineInstallError("no Ollama engine asset for " + platform.os + "/" + platform.machine);
}

InstallerSettings installer_settings_from_env() {
  InstallerSettings settings;
  // An empty variable counts as unset. The value is not checked here; install_engine does that
  // before it builds a URL from it.
  if (auto v = env_text("OLLAMA_VERSION"); !v.empty()) settings.version = v;
  if (auto v = env_text("BRELVO_ENGINE_RELEASE_HOST"); !v.empty()) settings.release_host = v;
  if (auto v = env_text("BRELVO_ENGINE_RELEASE_API"); !v.empty()) settings.release_api = v;
  return settings;
}

bool is_valid_engine_version(std::string_view version) {
  // regex_match must cover the whole text: "0.31.1" and "0.31.1-rc2" pass, "v0.31.1" and "0.31" do
  // not. The version becomes part of URLs, so slashes and other characters must not get through.
  static const std::regex pattern(R"(\d+\.\d+\.\d+(-rc\d+)?)");
  return std::regex_match(version.begin(), version.end(), pattern);
}

std::string download_url(const InstallerSettings& settings, const std::string& asset) {
  std::string host = settings.release_host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  // The "v" is added here and in release_metadata_url, so the configured version goes without one.
  return host + "/ollama/ollama/releases/download/v" + settings.version + "/" + asset;
}

std::string release_metadata_url(const InstallerSettings& settings) {
  std::string api = settings.release_api;
  while (!api.empty() && api.back() == '/') api.pop_back();
  return api + "/repos/ollama/ollama/releases/tags/v" + settings.version;
}

const std::vector<PinnedDigest>& built_in_pins() {
  // Filled by whoever publishes a build, from the release they verified.
  static const std::vector<PinnedDigest> pins;
  return pins;
}

std::optional<std::string> pinned_digest(const InstallerSettings& settings, std::string_view asset) {
  // The first pin with both version and asset equal wins. A pin for another version is ignored, so
  // changing the version falls back to the published digest.
  for (const auto& pin : settings.pins)
    if (settings.version == pin.version && asset == pin.asset) return ascii_lower(pin.sha256);
  return std::nullopt;
}

std::optional<std::string> metadata_digest(const json& release, std::string_view asset) {
  if (!release.is_object() || !release.contains("assets") || !release["assets"].is_array()) return std::nullopt;
  for (const auto& entry : release["assets"]) {
    if (!entry.is_object() || !entry.contains("name") || entry["name"] != asset) continue;
    // The first entry with the asset's name decides: if its digest is missing or malformed the
    // search ends, and expected_digest turns to the checksum list.
    if (!entry.contains("digest") || !entry["digest"].is_string()) return std::nullopt;
    const std::string digest = entry["digest"].get<std::string>();
    constexpr std::string_view prefix = "sha256:";
    if (!digest.starts_with(prefix) || !is_sha256_hex(std::string_view(digest).substr(prefix.size())))
      return std::nullopt;
    return ascii_lower(digest.substr(prefix.size()));
  }
  return std::nullopt;
}

std::optional<std::string> checksum_list_digest(std::string_view list, std::string_view file) {
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // 66 is 64 digits, one blank and at least one character of name. Other lines, such as headings
    // or longer digests, are skipped rather than treated as errors.
    if (line.size() < 66 || !is_sha256_hex(line.substr(0, 64)) || (line[64] != ' ' && line[64] != '\t')) continue;
    std::string_view name = line.substr(65);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    // The marks are removed in this order, so "*./name" is reduced to "name". What is left must
    // equal `file` exactly; a name with a folder before it does not match.
    if (name.starts_with("*")) name.remove_prefix(1);
    if (name.starts_with("./")) name.remove_prefix(2);
    if (name == file) return ascii_lower(std::string(line.substr(0, 64)));
  }
  return std::nullopt;
}

ExpectedDigest expected_digest(const InstallerSettings& settings, const std::string& asset,
                               const std::atomic<bool>* abandon) {
  // A pin ends the search without any request, so a pinned install does not depend on the metadata
  // host.
  if (auto pin = pinned_digest(settings, asset)) return {*pin, true};
  const std::string release = "v" + settings.version;
  // Returns the exception instead of throwing it, so that each use reads as a `throw` and plainly
  // ends its path.
  auto cannot = [](const std::string& why) -> EngineInstallError {
    return EngineInstallError("cannot verify the engine download: " + why);
  };
  const std::string later = "try again later, or use a hosted provider with your own API key";

  auto metadata = fetch_small(release_metadata_url(settings), abandon,
                              {"Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28"});
  if (metadata.failure) {
    const GetFailure& f = *metadata.failure;
    // Abandoning is tested first so that it is reported as a stopped download, not as a digest
    // that could not be verified. A status of 0 falls through to the last case, where no HTTP
    // answer was had.
    if (f.text == "abandoned") download_failed(f.text);
    if (f.write_failed) throw cannot("the release host's answer for " + release + " is larger than 4 MiB; " + later);
    if (f.status == 404)
      throw cannot("no engine release " + release +
                   " on the release host; use a hosted provider with your own API key");
    if (f.status != 0)
      throw cannot("the release host refused the request for " + release + " (HTTP " + std::to_string(f.status) + ")" +
                   rate_limit_note(f.headers) + "; " + later);
    throw cannot("the release host cannot be reached (" + f.text +
                 "); check the internet connection and try again, or use a hosted provider with your own API key");
  }
  const auto answer = try_parse_json(metadata.body);
  if (!answer || !answer->is_object())
    throw cannot("the release host's answer for " + release + " is not release metadata; " + later);
  if (auto digest = metadata_digest(*answer, asset)) return {*digest, false};

  // Asks for the list only when the metadata names it, which saves a request bound to fail. A list
  // without a line for this asset falls through to the final error.
  if (lists_asset(*answer, CHECKSUM_ASSET)) {
    auto list = fetch_small(download_url(settings, CHECKSUM_ASSET), abandon, {});
    if (list.failure) {
      if (list.failure->text == "abandoned") download_failed(list.failure->text);
      throw cannot("the checksum list of release " + release + " could not be fetched (" +
                   (list.failure->write_failed ? std::string("larger than 4 MiB") : list.failure->text) + "); " +
                   later);
    }
    if (auto digest = checksum_list_digest(list.body, asset)) return {*digest, false};
  }
  throw cannot("release " + release + " publishes no SHA-256 for " + asset + "; " + later);
}

std::optional<fs::path> engine_binary_in(const fs::path& folder) {
  // The top of the folder wins over "bin" when both hold the executable.
  for (const fs::path& candidate : {folder / EXECUTABLE_NAME, folder / "bin" / EXECUTABLE_NAME})
    if (is_regular_no_follow(candidate)) return candidate;
  return std::nullopt;
}

bool is_installed(const std::optional<fs::path>& folder, const std::optional<fs::path>& shipped) {
  std::error_code ec;
  // The shipped path may be a link, since is_regular_file follows it, unlike the check used for
  // the engine folder. An empty path counts as absent.
  if (shipped && !shipped->empty() && fs::is_regular_file(*shipped, ec)) return true;
  return folder && !folder->empty() && engine_binary_in(*folder).has_value();
}

fs::path install_engine(const fs::path& folder, const InstallerSettings& settings, const InstallOptions& options) {
  const EngineAsset asset = asset_for_platform(options.platform);
  if (!is_valid_engine_version(settings.version))
    throw EngineInstallError("not an Ollama engine version: '" + settings.version + "'");
  // Comes before the folder is created, so an install that cannot be verified leaves nothing on
  // disk.
  const ExpectedDigest digest = expected_digest(settings, asset.name, options.abandon);

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw EngineInstallError("cannot create the engine folder: " + ec.message());
  // Only the last extension is used: "ollama-linux-amd64.tar.zst" gives "_dl.zst" and
  // "ollama-darwin.tgz" gives "_dl.tgz".
  const fs::path temp = folder / ("_dl" + fs::path(asset.name).extension().string());
  const fs::path staging = folder / "_staging";
  // Runs on return and on every throw from here on, so it has to be set up before the download. It
  // uses the overloads that report through an error code, because a destructor must not throw
  // during unwinding.
  struct Cleanup {
    fs::path temp, staging;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove(temp, ignored);
      fs::remove_all(staging, ignored);
    }
  } cleanup{temp, staging};

  const std::string got = download(download_url(settings, asset.name), temp, options);
  // Must stay ahead of unpack_archive: no byte of the archive is parsed until its digest has
  // matched.
  if (got != digest.sha256)
    throw EngineInstallError(std::string("the engine download does not match its ") +
                             (digest.pinned ? "pinned" : "published") + " SHA-256 (got " + got +
                             "); nothing was installed");

  // Clears what an interrupted earlier run may have left, which would otherwise be moved into
  // place along with the new files.
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) throw EngineInstallError("cannot create the staging folder: " + ec.message());
  // canonical needs an existing path, so the folder is created first.
  unpack_archive(temp, asset.kind, fs::canonical(staging));
  auto binary = engine_binary_in(staging);
  if (!binary) throw EngineInstallError("engine binary not found after extraction");
  fs::permissions(*binary,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  // Worked out while the staged file still exists: "_staging/bin/ollama" below `folder` becomes
  // "bin/ollama" below it.
  const fs::path placed = folder / fs::relative(*binary, staging);
  try {
    move_into_place(staging, folder, *binary);
  } catch (const fs::filesystem_error& e) {
    throw EngineInstallError(std::string("cannot move the engine into place: ") + e.what());
  }
  return placed;
}

}  // namespace brelvo::engine
