#include "lib/updater.h"

#include "common/json_text.h"
#include "engine/installer.h"
#include "engine/web.h"
#include "lib/minisign.h"
#include "lib/process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

namespace brelvo::shell {
namespace {

constexpr const char* MANIFEST_PATH = "/updates/latest.json";
constexpr const char* PROGRAM_NAME = "brelvo-desktop";
constexpr std::size_t MANIFEST_LIMIT = 1 << 20;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path program_folder() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : exe.parent_path();
}

// GETs `url` (https, or http on loopback) into `write`; failures become UpdateError("{what}: ...").
void fetch(const std::string& url, const engine::BodyWriter& write, const std::string& what) {
  if (const auto failure = engine::http_get(url, write))
    throw UpdateError(what + ": " + (failure->write_failed ? std::string("cannot store what arrived") : failure->text));
}

MinisignPublicKey configured_key(const UpdaterConfig& config) {
  if (config.endpoint.empty() || config.public_key.empty())
    throw UpdateError("no update server is configured in this build");
  try {
    return parse_public_key_setting(config.public_key);
  } catch (const SignatureError& e) {
    throw UpdateError(e.what());
  }
}

std::string text_member(const json& object, const char* key, bool required) {
  if (!object.contains(key) || object[key].is_null()) {
    if (required) throw UpdateError(std::string("the release manifest has no \"") + key + "\"");
    return {};
  }
  if (!object[key].is_string()) throw UpdateError(std::string("the release manifest's \"") + key + "\" is not a text");
  return object[key].get<std::string>();
}

// Whether the trusted comment names `version` as one of its words ("version:3.0.3").
bool names_version(const std::string& comment, const std::string& version) {
  std::istringstream words(comment);
  std::string word;
  while (words >> word)
    if (word == "version:" + version) return true;
  return false;
}

// Removes a path whatever it is; errors are ignored (best-effort cleanup).
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The finished download's bytes, mapped read-only (legacy signatures cover the whole file).
class MappedFile {
 public:
  explicit MappedFile(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) throw UpdateError("cannot read the downloaded update");
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
      data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
      if (data_ == MAP_FAILED) {
        data_ = nullptr;
        throw UpdateError("cannot read the downloaded update");
      }
    }
  }
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(data_), data_ ? size_ : 0}; }

 private:
  int fd_ = -1;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Replaces the folder's entries by the staging folder's. Each old entry moves to `previous`
// first; on any failure every entry moved so far goes back.
void swap_in(const fs::path& staging, const fs::path& folder, const fs::path& previous) {
  struct Moved {
    fs::path name;
    bool had_old = false;
    bool placed = false;
  };
  std::vector<Moved> moved;
  try {
    fs::create_directory(previous);
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(staging)) names.push_back(e.path().filename());
    for (const auto& name : names) {
      Moved m{name};
      std::error_code ec;
      const bool exists = fs::symlink_status(folder / name, ec).type() != fs::file_type::not_found;
      moved.push_back(m);
      if (exists) {
        fs::rename(folder / name, previous / name);
        moved.back().had_old = true;
      }
      fs::rename(staging / name, folder / name);
      moved.back().placed = true;
    }
  } catch (const fs::filesystem_error& e) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      std::error_code ignored;
      if (it->placed) fs::rename(folder / it->name, staging / it->name, ignored);
      if (it->had_old) fs::rename(previous / it->name, folder / it->name, ignored);
    }
    remove_quietly(previous);
    throw UpdateError(std::string("cannot put the update in place: ") + e.code().message());
  }
  remove_quietly(previous);
}

}  // namespace

std::string update_platform() {
  struct utsname u {};
  std::string machine = ::uname(&u) == 0 ? u.machine : "unknown";
  return "linux-" + machine;
}

UpdaterConfig updater_config(const PublisherSettings& publisher, const std::string& current_version) {
  UpdaterConfig config;
  config.current_version = current_version;
  config.platform = update_platform();
  config.install_dir = program_folder();
  std::string server = publisher.update_server;
  std::string key = publisher.update_public_key;
  const std::string test_server = env_text("BRELVO_TEST_UPDATE_SERVER");
  const auto parts = engine::url_parts(test_server);
  if (parts && parts->host == "127.0.0.1") {
    server = test_server;
    key = env_text("BRELVO_TEST_UPDATE_PUBLIC_KEY");
    if (const std::string dir = env_text("BRELVO_TEST_UPDATE_INSTALL_DIR"); !dir.empty()) config.install_dir = dir;
  }
  while (!server.empty() && server.back() == '/') server.pop_back();
  if (!server.empty()) config.endpoint = server + MANIFEST_PATH;
  config.public_key = key;
  return config;
}

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  struct Parsed {
    std::vector<unsigned long long> numbers;
    std::string suffix;
  };
  auto parse = [](const std::string& text) -> std::optional<Parsed> {
    Parsed p;
    const std::size_t dash = text.find('-');
    const std::string core = text.substr(0, dash);
    if (dash != std::string::npos) {
      p.suffix = text.substr(dash + 1);
      if (p.suffix.empty()) return std::nullopt;
    }
    std::size_t at = 0;
    while (at <= core.size()) {
      const std::size_t dot = core.find('.', at);
      const std::string part = core.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
      if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      p.numbers.push_back(std::stoull(part));
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
    return p;
  };
  const auto x = parse(a);
  const auto y = parse(b);
  if (!x || !y) return std::nullopt;
  const std::size_t n = std::max(x->numbers.size(), y->numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto l = i < x->numbers.size() ? x->numbers[i] : 0;
    const auto r = i < y->numbers.size() ? y->numbers[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  if (x->suffix == y->suffix) return 0;
  if (x->suffix.empty()) return 1;
  if (y->suffix.empty()) return -1;
  return x->suffix < y->suffix ? -1 : 1;
}

std::optional<UpdateOffer> check_for_update(const UpdaterConfig& config) {
  configured_key(config);
  // A copy the package manager installed is updated by it: nothing to offer, nothing to ask.
  if (owning_package(config.install_dir / PROGRAM_NAME, config.package_query)) return std::nullopt;
  std::string body;
  fetch(
      config.endpoint,
      [&body](const char* data, std::size_t size, std::optional<std::uint64_t>) {
        if (body.size() + size > MANIFEST_LIMIT) return false;
        body.append(data, size);
        return true;
      },
      "cannot fetch the release manifest");
  json manifest;
  try {
    manifest = parse_json(body);
  } catch (const std::exception&) {
    throw UpdateError("the release manifest is not JSON");
  }
  if (!manifest.is_object()) throw UpdateError("the release manifest is not a JSON object");
  UpdateOffer offer;
  offer.version = text_member(manifest, "version", true);
  offer.current_version = config.current_version;
  const auto order = compare_versions(offer.version, config.current_version);
  if (!order) throw UpdateError("the release manifest's version \"" + offer.version + "\" is not a version");
  if (*order <= 0) return std::nullopt;
  offer.notes = text_member(manifest, "notes", false);
  offer.date = text_member(manifest, "pub_date", false);
  const json platforms = manifest.contains("platforms") ? manifest["platforms"] : json(nullptr);
  if (!platforms.is_object() || !platforms.contains(config.platform) || !platforms[config.platform].is_object())
    throw UpdateError("the update server has no package of " + offer.version + " for " + config.platform);
  offer.url = text_member(platforms[config.platform], "url", true);
  offer.signature = text_member(platforms[config.platform], "signature", false);
  return offer;
}

std::optional<std::string> owning_package(const fs::path& program, const std::vector<std::string>& query) {
  if (query.empty()) return std::nullopt;
  std::vector<std::string> args(query.begin() + 1, query.end());
  args.push_back(program.string());
  const auto out = run_capture(query.front(), args);
  if (!out) return std::nullopt;
  // Lines "name[, name…]: path"; the path must be the program's exactly.
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    if (colon == std::string::npos || colon == 0 || line.substr(colon + 2) != program.string()) continue;
    return line.substr(0, std::min(colon, line.find(", ")));
  }
  return std::nullopt;
}

void download_and_install(const UpdaterConfig& config, const UpdateOffer& offer, const UpdateEvents& events) {
  if (const auto package = owning_package(config.install_dir / PROGRAM_NAME, config.package_query))
    throw UpdateError("this copy was installed by the system's package manager (package " + *package +
                      "): update it with the package manager instead");
  const MinisignPublicKey key = configured_key(config);
  MinisignSignature signature;
  try {
    signature = parse_signature(offer.signature);
    check_signature_envelope(key, signature);
  } catch (const SignatureError& e) {
    throw UpdateError(e.what());
  }
  if (!names_version(signature.trusted_comment, offer.version))
    throw UpdateError("the signature is not for version " + offer.version +
                      " (trusted comment: " + signature.trusted_comment + ")");

  const fs::path folder = config.install_dir;
  const fs::path staging = folder / ".update-staging";
  const fs::path previous = folder / ".update-previous";
  const fs::path temp = folder / ".update-download.tar.gz";
  remove_quietly(staging);
  remove_quietly(previous);
  struct Cleanup {
    fs::path temp, staging;
    ~Cleanup() {
      remove_quietly(temp);
      remove_quietly(staging);
    }
  } cleanup{temp, staging};
  std::error_code ec;
  fs::create_directory(staging, ec);
  if (ec) throw UpdateError("cannot write to the program folder " + folder.string() + ": " + ec.message());

  {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(temp.c_str(), "wb"), &std::fclose);
    if (!file) throw UpdateError("cannot write to the program folder " + folder.string());
    FileSignatureCheck check(key, signature);
    bool started = false;
    std::uint64_t pending = 0;
    fetch(
        offer.url,
        [&](const char* data, std::size_t size, std::optional<std::uint64_t> total) {
          if (!started) {
            started = true;
            if (events.started) events.started(total);
          }
          if (std::fwrite(data, 1, size, file.get()) != size) return false;
          check.update(data, size);
          pending += size;
          if (pending >= PROGRESS_STEP_BYTES) {
            if (events.progress) events.progress(pending);
            pending = 0;
          }
          return true;
        },
        "cannot download the update");
    if (!started && events.started) events.started(std::uint64_t{0});
    if (pending > 0 && events.progress) events.progress(pending);
    if (std::fflush(file.get()) != 0) throw UpdateError("cannot write to the program folder " + folder.string());
    file.reset();
    if (events.finished) events.finished();
    try {
      if (check.needs_whole_file()) {
        MappedFile whole(temp);
        check.verify(whole.bytes());
      } else {
        check.verify();
      }
    } catch (const SignatureError& e) {
      throw UpdateError(e.what());
    }
  }

  try {
    engine::unpack_archive(temp, engine::ArchiveKind::GzipTar, fs::canonical(staging));
  } catch (const std::exception& e) {
    throw UpdateError(std::string("the update package cannot be unpacked: ") + e.what());
  }
  if (fs::symlink_status(staging / PROGRAM_NAME, ec).type() != fs::file_type::regular ||
      ::access((staging / PROGRAM_NAME).c_str(), X_OK) != 0)
    throw UpdateError(std::string("the update package has no program ") + PROGRAM_NAME);
  for (const auto& e : fs::directory_iterator(staging))
    if (e.path().filename().string().rfind(".update-", 0) == 0)
      throw UpdateError("the update package holds a reserved name: " + e.path().filename().string());
  swap_in(staging, folder, previous);
}

}  // namespace brelvo::shell
