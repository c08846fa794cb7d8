#include "transcription/hub_client.h"

#include "common/app_identity.h"
#include "common/ids.h"
#include "common/json_text.h"
#include "common/posix_io.h"
#include "transcription/hub_cache.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace brelvo::transcription {

namespace {

constexpr int MAX_RELATIVE_REDIRECTS = 10;
constexpr long CONNECT_TIMEOUT_S = 10;
constexpr long METADATA_TIMEOUT_S = 30;
constexpr long STALL_TIMEOUT_S = 60;  // a transfer slower than 1 byte/s for this long fails
constexpr size_t MAX_LISTING_BYTES = 16 << 20;
// How often a cancellable wait for another download's lock tries the lock again; the cancel
// itself ends the wait at once.
constexpr double LOCK_RETRY_S = 0.2;

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The status and headers of the last response of an exchange (redirect hops reset them).
struct ResponseHead {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

void take_header_line(ResponseHead& head, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    head.headers.clear();
    const size_t space = line.find(' ');
    head.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1)).c_str());
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  head.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
}

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  take_header_line(*static_cast<ResponseHead*>(user), std::string_view(data, size * count));
  return size * count;
}

class Curl {
 public:
  Curl() {
    ensure_curl();
    handle_ = curl_easy_init();
    if (!handle_) throw HubError("cannot start an HTTP client");
  }
  ~Curl() {
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  CURL* get() const { return handle_; }

  void prepare(const std::string& url, ResponseHead* head) {
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    curl_easy_setopt(handle_, CURLOPT_USERAGENT, (std::string("brelvo/") + BACKEND_VERSION).c_str());
    if (is_loopback(url)) curl_easy_setopt(handle_, CURLOPT_NOPROXY, "*");
    headers_ = curl_slist_append(headers_, "Accept-Encoding: identity");
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &header_callback);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, head);
  }

  // A body transfer: redirects followed, HTTP errors failing, a stalled peer given up on.
  void prepare_download(const std::string& url, ResponseHead* head, curl_write_callback write, void* sink,
                        char* error) {
    prepare(url, head);
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle_, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, STALL_TIMEOUT_S);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, sink);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error);
  }

  static bool is_loopback(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    const std::string rest = url.substr(scheme + 3);
    return rest.rfind("127.", 0) == 0 || rest.rfind("localhost", 0) == 0 || rest.rfind("[::1]", 0) == 0;
  }

 private:
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// curl_easy_perform that `cancel` ends at once (CURLE_ABORTED_BY_CALLBACK): the transfer runs in
// a multi handle whose wait the cancel wakes.
CURLcode perform(CURL* easy, const DownloadCancel* cancel) {
  if (!cancel) return curl_easy_perform(easy);
  if (cancel->cancelled()) return CURLE_ABORTED_BY_CALLBACK;
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  const int watch = cancel->watch([multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_SEND_ERROR;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (cancel->cancelled()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // curl's own timers (time-outs, stall checks) bound the wait; the cancel wakes it.
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  cancel->unwatch(watch);
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

[[noreturn]] void throw_cancelled() {
  throw DownloadCancelled();
}

std::string encode_path(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string resolve_url(const std::string& repo, const std::string& revision, const std::string& file) {
  return hub_endpoint() + "/" + repo + "/resolve/" + revision + "/" + encode_path(file);
}

// scheme://host[:port] of an absolute URL.
std::string origin_of(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// A Location without scheme and host: the hub's answer for a renamed repository.
bool is_relative_location(const std::string& location) {
  return !location.empty() && location[0] == '/' && (location.size() < 2 || location[1] != '/');
}

[[noreturn]] void throw_status(const ResponseHead& head, const std::string& repo, const std::string& what) {
  const std::string code = head.header("x-error-code");
  if (code == "RepositoryNotFound") throw HubError("repository " + repo + " not found on the model hub");
  if (code == "EntryNotFound") throw HubError(what + " not found in " + repo + " on the model hub");
  if (code == "RevisionNotFound") throw HubError("revision of " + repo + " not found on the model hub");
  if (code == "GatedRepo") throw HubError(repo + " is gated on the model hub and needs an accepted licence");
  if (head.status == 404) throw HubError(repo + "/" + what + " not found on the model hub (HTTP 404)");
  throw HubError("the model hub answered HTTP " + std::to_string(head.status) + " for " + repo + "/" + what);
}

[[noreturn]] void throw_transport(CURLcode rc, const char* detail) {
  std::string text = std::string("cannot reach the model hub at ") + hub_endpoint() + ": " + curl_easy_strerror(rc);
  if (detail && *detail) text += std::string(" (") + detail + ")";
  throw HubError(text);
}

struct FileMetadata {
  std::string commit;
  std::string etag;
  std::uint64_t size = 0;
};

std::string normalize_etag(std::string etag) {
  if (etag.rfind("W/", 0) == 0) etag = etag.substr(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

std::optional<std::uint64_t> parse_size(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// HEAD of the resolve URL, following only relative redirects, so that the hub's own answer (not
// the storage server's) gives the commit, ETag and size.
FileMetadata fetch_metadata(const std::string& repo, const std::string& revision, const std::string& file,
                            const DownloadCancel* cancel) {
  std::string url = resolve_url(repo, revision, file);
  for (int hop = 0; hop <= MAX_RELATIVE_REDIRECTS; ++hop) {
    Curl curl;
    ResponseHead head;
    char error[CURL_ERROR_SIZE] = {0};
    curl.prepare(url, &head);
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, METADATA_TIMEOUT_S);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = perform(curl.get(), cancel);
    if (rc == CURLE_ABORTED_BY_CALLBACK && cancel && cancel->cancelled()) throw_cancelled();
    if (rc != CURLE_OK) throw_transport(rc, error);
    if (head.status >= 300 && head.status < 400) {
      const std::string location = head.header("location");
      if (is_relative_location(location)) {
        url = origin_of(url) + location;
        continue;
      }
    } else if (head.status < 200 || head.status >= 300) {
      throw_status(head, repo, file);
    }
    FileMetadata meta;
    meta.commit = head.header("x-repo-commit");
    meta.etag = normalize_etag(head.header("x-linked-etag"));
    if (meta.etag.empty()) meta.etag = normalize_etag(head.header("etag"));
    auto size = parse_size(head.header("x-linked-size"));
    if (!size) size = parse_size(head.header("content-length"));
    if (!is_valid_commit(meta.commit))
      throw HubError("the model hub gave no usable commit id for " + repo + "/" + file);
    if (!is_valid_blob_name(meta.etag)) throw HubError("the model hub gave no usable ETag for " + repo + "/" + file);
    if (!size) throw HubError("the model hub did not announce the size of " + repo + "/" + file);
    meta.size = *size;
    return meta;
  }
  throw HubError("too many redirects for " + repo + "/" + file);
}

// An exclusive lock on a file, held for the life of the object; flock locks conflict between
// threads too, since each holder opens the file itself. A cancel ends the wait for it.
class FileLock {
 public:
  explicit FileLock(const fs::path& path, const DownloadCancel* cancel = nullptr) {
    fs::create_directories(path.parent_path());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw FileError("cannot open lock file " + path.string() + ": " + std::strerror(errno));
    const int mode = cancel ? LOCK_EX | LOCK_NB : LOCK_EX;
    while (::flock(fd_, mode) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK && cancel) {
        if (!cancel->wait(LOCK_RETRY_S)) continue;
        ::close(fd_);
        throw_cancelled();
      }
      ::close(fd_);
      throw FileError("cannot lock " + path.string() + ": " + std::strerror(errno));
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

fs::path lock_path(const std::string& repo, const std::string& file) {
  return hub_cache_dir() / ".locks" / repo_folder_name(repo) / (file + ".lock");
}

// Where the bytes of one transfer go: appended at `offset` for a 206 that starts there, or from
// the start for a 200.
struct PartSink {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t expected = 0;
  bool started = false;
  std::string error;
  ResponseHead head;
  std::unique_ptr<Sha256Stream> hash;  // over the part's bytes, when the ETag is a SHA-256
};

// A large-file ETag is the SHA-256 of the content (a plain file's is a 40-digit git id).
bool is_sha256_etag(const std::string& etag) {
  return etag.size() == 64 && etag.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// SHA-256 over the first `bytes` of the file behind `fd`, for a transfer that resumes it.
std::unique_ptr<Sha256Stream> hash_prefix(int fd, std::uint64_t bytes) {
  auto hash = std::make_unique<Sha256Stream>();
  std::vector<char> buffer(1 << 20);
  std::uint64_t done = 0;
  while (done < bytes) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(buffer.size(), bytes - done));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw FileError(std::string("cannot read the partial file: ") + std::strerror(errno));
    hash->update(buffer.data(), static_cast<size_t>(got));
    done += static_cast<std::uint64_t>(got);
  }
  return hash;
}

std::optional<std::uint64_t> content_range_start(const std::string& value) {
  // "bytes 100-199/200"
  if (value.rfind("bytes ", 0) != 0) return std::nullopt;
  const size_t dash = value.find('-', 6);
  if (dash == std::string::npos) return std::nullopt;
  return parse_size(value.substr(6, dash - 6));
}

size_t write_part(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<PartSink*>(user);
  const size_t n = size * count;
  if (!sink.started) {
    if (sink.head.status == 206) {
      const auto start = content_range_start(sink.head.header("content-range"));
      if (!start || *start != sink.offset) {
        sink.error = "the model hub answered a range that does not continue the partial file";
        return 0;
      }
    } else if (sink.head.status == 200) {
      if (::ftruncate(sink.fd, 0) != 0) {
        sink.error = std::string("cannot truncate the partial file: ") + std::strerror(errno);
        return 0;
      }
      sink.offset = 0;
      if (sink.hash) sink.hash = std::make_unique<Sha256Stream>();
    } else {
      sink.error = "unexpected HTTP status " + std::to_string(sink.head.status) + " for a download";
      return 0;
    }
    sink.started = true;
  }
  if (sink.offset + n > sink.expected) {
    sink.error = "the download is larger than the announced size";
    return 0;
  }
  size_t written = 0;
  while (written < n) {
    const ssize_t w = ::pwrite(sink.fd, data + written, n - written, static_cast<off_t>(sink.offset + written));
    if (w < 0) {
      if (errno == EINTR) continue;
      sink.error = std::string("cannot write the partial file: ") + std::strerror(errno);
      return 0;
    }
    written += static_cast<size_t>(w);
  }
  if (sink.hash) sink.hash->update(data, n);
  sink.offset += n;
  return n;
}

std::uint64_t file_size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileError(std::string("cannot inspect the partial file: ") + std::strerror(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Brings `part` to the announced size from `url`, resuming what it holds. Throws HubError
// (DownloadCancelled on a cancel) and leaves the partial file for the next attempt.
void transfer(const std::string& url, const fs::path& part, const FileMetadata& meta, const std::string& label,
              const DownloadCancel* cancel) {
  fs::create_directories(part.parent_path());
  const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw FileError("cannot open " + part.string() + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::uint64_t have = file_size_of(fd);
  if (have > meta.size) {
    if (::ftruncate(fd, 0) != 0) throw FileError("cannot truncate " + part.string());
    have = 0;
  }
  const bool check = is_sha256_etag(meta.etag);
  std::unique_ptr<Sha256Stream> hash = check ? hash_prefix(fd, have) : nullptr;
  if (have < meta.size) {
    Curl curl;
    PartSink sink;
    sink.fd = fd;
    sink.offset = have;
    sink.expected = meta.size;
    sink.hash = std::move(hash);
    char error[CURL_ERROR_SIZE] = {0};
    curl.prepare_download(url, &sink.head, &write_part, &sink, error);
    const std::string range = std::to_string(have) + "-";
    if (have > 0) curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
    const CURLcode rc = perform(curl.get(), cancel);
    if (rc == CURLE_ABORTED_BY_CALLBACK && cancel && cancel->cancelled()) throw_cancelled();
    if (!sink.error.empty()) throw HubError("download of " + label + " failed: " + sink.error);
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
      // a range the server cannot serve: start afresh next time
      if (sink.head.status == 416 && ::ftruncate(fd, 0) != 0) throw FileError("cannot truncate " + part.string());
      throw HubError("download of " + label + " failed: HTTP " + std::to_string(sink.head.status));
    }
    if (rc != CURLE_OK) throw HubError("download of " + label + " failed: " + curl_easy_strerror(rc));
    hash = std::move(sink.hash);
  }
  const std::uint64_t got = file_size_of(fd);
  if (got != meta.size) {
    throw HubError("download of " + label + " ended early: " + std::to_string(got) + " of " +
                   std::to_string(meta.size) + " bytes");
  }
  if (hash && hash->hex_digest() != meta.etag) {
    // A body that is not the announced file is never kept, nor resumed from.
    std::error_code ec;
    fs::remove(part, ec);
    throw HubError("download of " + label + " failed: its SHA-256 does not match the model hub's");
  }
  if (::fsync(fd) != 0) throw FileError("cannot flush " + part.string());
}

// snapshots/{commit}/{file} -> ../../blobs/{etag} (one more "../" per folder level of `file`),
// replacing whatever was there in one rename.
void link_snapshot_file(const fs::path& repo_dir, const std::string& commit, const std::string& file,
                        const std::string& etag) {
  const fs::path link = repo_dir / "snapshots" / commit / fs::path(file);
  fs::create_directories(link.parent_path());
  std::string target = "../../";
  for (char c : file) {
    if (c == '/') target += "../";
  }
  target += "blobs/" + etag;
  const fs::path temp = link.string() + ".link-" + random_hex(4);
  fs::create_symlink(target, temp);
  std::error_code ec;
  fs::rename(temp, link, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw FileError("cannot link " + link.string());
  }
}

// One file at a known commit: linked from an existing blob, or transferred and renamed in.
// The caller holds the file's lock.
fs::path fetch_file(const std::string& repo, const std::string& file, const FileMetadata& meta,
                    const DownloadCancel* cancel = nullptr) {
  const fs::path repo_dir = repo_cache_dir(repo);
  const fs::path blob = repo_dir / "blobs" / meta.etag;
  std::error_code ec;
  const bool have_blob = fs::is_regular_file(blob, ec) && fs::file_size(blob, ec) == meta.size;
  if (!have_blob) {
    const fs::path part = repo_dir / "snapshots" / meta.commit / fs::path(file + ".part");
    transfer(resolve_url(repo, meta.commit, file), part, meta, repo + "/" + file, cancel);
    fs::create_directories(blob.parent_path());
    fs::rename(part, blob);
    fsync_folder(blob.parent_path());
  }
  link_snapshot_file(repo_dir, meta.commit, file, meta.etag);
  return repo_dir / "snapshots" / meta.commit / fs::path(file);
}

void write_main_ref(const std::string& repo, const std::string& commit) {
  const fs::path ref = repo_cache_dir(repo) / "refs" / "main";
  const auto current = read_file_following_links(ref);
  if (!current || *current != commit) write_file_atomic(ref, commit, {.owner_only = false});  // shared cache
}

void check_ids(const std::string& repo, const std::string& file) {
  if (!is_valid_repo_id(repo)) throw HubError("refused model-hub repository id: " + repo);
  if (!is_valid_repo_file(file)) throw HubError("refused model-hub file name: " + file);
}

// GET of a small JSON document of the hub's API.
json fetch_json(const std::string& url, const std::string& repo) {
  Curl curl;
  ResponseHead head;
  std::string body;
  char error[CURL_ERROR_SIZE] = {0};
  curl.prepare(url, &head);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, METADATA_TIMEOUT_S);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
        auto& out = *static_cast<std::string*>(user);
        if (out.size() + size * count > MAX_LISTING_BYTES) return 0;
        out.append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) throw_transport(rc, error);
  if (head.status < 200 || head.status >= 300) throw_status(head, repo, "file listing");
  try {
    return parse_json(body);
  } catch (const std::exception&) {
    throw HubError("the model hub sent an unreadable file listing for " + repo);
  }
}

// Where the bytes of a plain fetch go, with the length the answer announced.
struct PlainSink {
  int fd = -1;
  std::uint64_t written = 0;
  std::string error;
  ResponseHead head;
};

size_t write_plain(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<PlainSink*>(user);
  const size_t n = size * count;
  if (!write_fully(sink.fd, std::string_view(data, n))) {
    sink.error = std::string("cannot write the partial file: ") + std::strerror(errno);
    return 0;
  }
  sink.written += n;
  return n;
}

}  // namespace

bool fetch_url_to_file(const std::string& url, const fs::path& target) {
  FileLock lock(fs::path(target.string() + ".lock"));
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) return false;
  const fs::path part = target.string() + ".part";
  const std::string label = target.filename().string();
  struct Cleanup {
    const fs::path& part;
    bool keep = false;
    ~Cleanup() {
      std::error_code ignored;
      if (!keep) fs::remove(part, ignored);
    }
  } cleanup{part};
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) throw FileError("cannot open " + part.string() + ": " + std::strerror(errno));
  Curl curl;
  PlainSink sink;
  sink.fd = fd.get();
  char error[CURL_ERROR_SIZE] = {0};
  curl.prepare_download(url, &sink.head, &write_plain, &sink, error);
  curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 1L << 20);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (!sink.error.empty()) throw HubError("download of " + label + " failed: " + sink.error);
  if (rc == CURLE_HTTP_RETURNED_ERROR)
    throw HubError("download of " + label + " failed: HTTP " + std::to_string(sink.head.status));
  if (rc != CURLE_OK) {
    throw HubError("download of " + label + " failed: " + curl_easy_strerror(rc) +
                   (error[0] ? std::string(" (") + error + ")" : std::string()));
  }
  if (auto announced = parse_size(sink.head.header("content-length")); announced && *announced != sink.written) {
    throw HubError("download of " + label + " ended early: " + std::to_string(sink.written) + " of " +
                   std::to_string(*announced) + " bytes");
  }
  if (::fsync(fd.get()) != 0 || fd.close() != 0) throw FileError("cannot flush " + part.string());
  fs::rename(part, target);
  cleanup.keep = true;
  fsync_folder(target.parent_path());
  return true;
}

std::string hub_endpoint() {
  std::string endpoint = "https://huggingface.co";
  if (const char* env = std::getenv("HF_ENDPOINT"); env && *env) endpoint = env;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

void DownloadCancel::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  for (auto& [id, wake] : watchers_) wake();
  cv_.notify_all();
}

bool DownloadCancel::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool DownloadCancel::wait(double seconds) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return cancelled_; });
}

int DownloadCancel::watch(std::function<void()> wake) const {
  std::lock_guard lock(mutex_);
  const int id = next_watch_++;
  if (cancelled_) wake();
  watchers_.emplace(id, std::move(wake));
  return id;
}

void DownloadCancel::unwatch(int id) const {
  std::lock_guard lock(mutex_);
  watchers_.erase(id);
}

fs::path hub_download(const std::string& repo, const std::string& file, const DownloadCancel* cancel) {
  check_ids(repo, file);
  FileLock lock(lock_path(repo, file), cancel);
  const FileMetadata meta = fetch_metadata(repo, "main", file, cancel);
  fs::path path = fetch_file(repo, file, meta, cancel);
  write_main_ref(repo, meta.commit);
  return path;
}

fs::path snapshot_download(const std::string& repo) {
  if (!is_valid_repo_id(repo)) throw HubError("refused model-hub repository id: " + repo);
  const json info = fetch_json(hub_endpoint() + "/api/models/" + repo + "/revision/main", repo);
  const std::string commit = info.value("sha", std::string());
  if (!is_valid_commit(commit)) throw HubError("the model hub gave no usable commit id for " + repo);
  std::vector<std::string> files;
  if (info.contains("siblings") && info["siblings"].is_array()) {
    for (const auto& sibling : info["siblings"]) {
      const std::string name = sibling.is_object() ? sibling.value("rfilename", std::string()) : std::string();
      if (!is_valid_repo_file(name)) throw HubError("the model hub listed an unsafe file name in " + repo);
      files.push_back(name);
    }
  }
  for (const auto& file : files) {
    FileLock lock(lock_path(repo, file));
    const FileMetadata meta = fetch_metadata(repo, commit, file, nullptr);
    if (meta.commit != commit) throw HubError("the model hub changed " + repo + " during the download");
    fetch_file(repo, file, meta);
  }
  const fs::path snapshot = repo_cache_dir(repo) / "snapshots" / commit;
  fs::create_directories(snapshot);
  write_main_ref(repo, commit);
  return snapshot;
}

}  // namespace brelvo::transcription
