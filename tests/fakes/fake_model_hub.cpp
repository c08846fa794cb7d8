/*
 * Serves a small model repository hub over plain HTTP on a loopback port, from files held in
 * memory. One thread accepts connections and gives each a worker that reads a single request,
 * records it, answers and closes. Repository paths lead to answer_resolve, which answers small
 * files directly and redirects large ones to a /cdn/ path keyed by etag; both ways end in
 * send_content, where cuts, holds and ranges take effect. The test thread changes the same
 * repositories and switches while workers run, so mutex_ guards them.
 */
#include "fakes/fake_model_hub.h"

#include "common/ids.h"
#include "common/json_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace brelvo::testing {

namespace {

// A send may take only part of the data, so it loops from the offset reached. MSG_NOSIGNAL turns a
// closed peer into an error return; without it SIGPIPE would end the whole test process. Callers
// are not told when the client has gone.
void send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::string status_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    default:
      return "Status";
  }
}

// Ends the header block itself, so the body can be appended straight after. Callers supply
// Content-Length, and "Connection: close" matches the single request a worker handles per
// connection.
std::string head_text(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "Connection: close\r\n\r\n";
  return text;
}

// The code goes out twice, in the JSON body and in X-Error-Code, because a HEAD client reads
// headers only. The commit is added when the repository is known but the file is not.
void send_error(int fd, int status, const std::string& code, const std::string& commit = "") {
  const std::string body = "{\"error\": \"" + code + "\"}";
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}, {"X-Error-Code", code}};
  if (!commit.empty()) headers.push_back({"X-Repo-Commit", commit});
  send_all(fd, head_text(status, headers) + body);
}

// "bytes=N-" -> N; -1 when absent or of another form.
long long range_start(const std::string& range) {
  // The prefix test runs first, so back() sees a non-empty string. "bytes=100-" has 10 characters
  // and yields substr(6, 3) = "100"; "bytes=0-99" ends in a digit and gives -1, and "bytes=-"
  // makes stoll throw, which also gives -1.
  if (range.rfind("bytes=", 0) != 0 || range.back() != '-') return -1;
  try {
    return std::stoll(range.substr(6, range.size() - 7));
  } catch (...) {
    return -1;
  }
}

}  // namespace

FakeModelHub::FakeModelHub() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one, so hubs in
  // parallel tests do not collide.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses listen_fd_ at once and redirects built by its workers need
  // port_.
  acceptor_ = std::thread([this] { serve(); });
}

// The order matters. stopping_ is set before the listener is shut down, so the failing accept ends
// the loop instead of retrying, and held transfers are woken so their workers can finish. The
// acceptor is joined before the workers are collected, so no new one can appear afterwards.
FakeModelHub::~FakeModelHub() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    hold_ = false;
  }
  released_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined without it, because workers still need mutex_ to finish
    // their answers.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

std::string FakeModelHub::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Adding a file, or replacing one, raises the version and so gives the repository a new commit. A
// replaced file gets a new content and etag but keeps its transfer count and any cuts left.
void FakeModelHub::add_file(const std::string& repo, const std::string& file, const std::string& content, bool lfs) {
  std::lock_guard lock(mutex_);
  Repo& r = repos_[repo];
  FileEntry& entry = r.files[file];
  entry.content = content;
  entry.lfs = lfs;
  entry.etag = lfs ? sha256_hex(content) : sha256_prefix("blob " + content, 40);
  ++r.version;
  r.commit = sha256_prefix(repo + "#" + std::to_string(r.version), 40);
}

// Flips bits in the middle byte while size, etag and commit stay as they were, so only a check of
// the content against its hash can notice. In a 10-byte file index 5 changes; a second call
// restores it. An unknown repository or file throws std::out_of_range.
void FakeModelHub::corrupt_file(const std::string& repo, const std::string& file) {
  std::lock_guard lock(mutex_);
  std::string& content = repos_.at(repo).files.at(file).content;
  if (!content.empty()) content[content.size() / 2] = static_cast<char>(content[content.size() / 2] ^ 0x5a);
}

std::string FakeModelHub::commit(const std::string& repo) const {
  std::lock_guard lock(mutex_);
  return repos_.at(repo).commit;
}

std::string FakeModelHub::etag(const std::string& repo, const std::string& file) const {
  std::lock_guard lock(mutex_);
  return repos_.at(repo).files.at(file).etag;
}

// Only records the redirect. The new name has to be added with add_file to be served, and the old
// name redirects even if it still has files.
void FakeModelHub::rename_repo(const std::string& old_repo, const std::string& new_repo) {
  std::lock_guard lock(mutex_);
  renames_[old_repo] = new_repo;
}

// `after_bytes` is a position in the file, not a count per answer, and `times` is how many GETs
// are cut before the file is served whole again.
void FakeModelHub::cut_transfers(const std::string& repo, const std::string& file, size_t after_bytes, int times) {
  std::lock_guard lock(mutex_);
  FileEntry& entry = repos_.at(repo).files.at(file);
  entry.cut_after = after_bytes;
  entry.cuts_left = times;
}

void FakeModelHub::set_ranges_supported(bool supported) {
  std::lock_guard lock(mutex_);
  ranges_ = supported;
}

// `after_bytes` is read when a transfer starts, while `hold` is tested when it reaches its pause,
// so clearing it lets waiting transfers go on.
void FakeModelHub::hold_transfers(bool hold, size_t after_bytes) {
  {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    hold_after_ = after_bytes;
  }
  released_.notify_all();
}

// Counts GETs that reached the content, cut ones included; HEAD requests, redirects and 416
// answers do not count. Unknown names give 0 rather than throwing.
int FakeModelHub::transfers(const std::string& repo, const std::string& file) const {
  std::lock_guard lock(mutex_);
  auto r = repos_.find(repo);
  if (r == repos_.end()) return 0;
  auto f = r->second.files.find(file);
  return f == r->second.files.end() ? 0 : f->second.transfers;
}

std::vector<FakeModelHub::Request> FakeModelHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeModelHub::serve() {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    // A connection accepted while the destructor starts is closed here, before a worker is made
    // for it.
    if (stopping_) {
      ::close(fd);
      return;
    }
    workers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void FakeModelHub::set_search_reply(std::string body, int status) {
  std::lock_guard lock(mutex_);
  search_reply_ = std::move(body);
  search_status_ = status;
}

void FakeModelHub::handle(int fd) {
  std::string data;
  char buffer[4096];
  // Reads until the blank line that ends the headers. A client that closes early, or sends more
  // than 64 KiB without finishing them, gets no answer, just a closed connection.
  while (data.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
    if (data.size() > 65536) return;
  }
  std::istringstream lines(data.substr(0, data.find("\r\n\r\n")));
  std::string method, target, version;
  lines >> method >> target >> version;
  std::string line, range, user_agent;
  // Drops what is left of the request line after the version, so the loop starts at the first
  // header.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "range") range = value;
    if (name == "user-agent") user_agent = value;
  }
  const std::string path = target.substr(0, target.find('?'));
  {
    std::lock_guard lock(mutex_);
    const size_t mark = target.find('?');
    // Recorded before any answer is chosen, so refused and redirected requests show up too, with
    // the query kept apart from the path.
    requests_.push_back({method, path, range, mark == std::string::npos ? "" : target.substr(mark + 1), user_agent});
  }

  if (path == "/api/models") {
    std::string body;
    int status = 200;
    {
      std::lock_guard lock(mutex_);
      body = search_reply_;
      status = search_status_;
    }
    return send_all(
        fd, head_text(status, {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}}) +
                body);
  }

  if (path.rfind("/cdn/", 0) == 0) return answer_storage(fd, method, path.substr(5), range);

  if (path.rfind("/api/models/", 0) == 0) {
    // /api/models/{owner}/{name}/revision/{revision}
    const std::string rest = path.substr(12);
    // For "/api/models/o/n/revision/main" the rest is "o/n/revision/main" and the repository
    // "o/n". The revision is not compared; the answer carries the current commit.
    const size_t marker = rest.find("/revision/");
    if (marker == std::string::npos) return send_error(fd, 404, "EntryNotFound");
    const std::string repo = rest.substr(0, marker);
    std::lock_guard lock(mutex_);
    auto it = repos_.find(repo);
    if (it == repos_.end()) return send_error(fd, 404, "RepositoryNotFound");
    json siblings = json::array();
    for (const auto& [name, entry] : it->second.files) siblings.push_back({{"rfilename", name}});
    const std::string body = dumps_compact({{"id", repo}, {"sha", it->second.commit}, {"siblings", siblings}});
    return send_all(
        fd,
        head_text(200, {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}}) + body);
  }

  // /{owner}/{name}/resolve/{revision}/{file...}
  const size_t marker = path.find("/resolve/");
  if (marker == std::string::npos || path.size() < 2) return send_error(fd, 404, "EntryNotFound");
  const std::string repo = path.substr(1, marker - 1);
  // 9 is the length of "/resolve/". "/o/n/resolve/main/sub/a.bin" splits into "o/n", "main" and
  // "sub/a.bin": only the first slash separates the revision, so files may sit in folders.
  const std::string rest = path.substr(marker + 9);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return send_error(fd, 404, "EntryNotFound");
  answer_resolve(fd, method, repo, rest.substr(0, slash), rest.substr(slash + 1), range);
}

void FakeModelHub::answer_resolve(int fd, const std::string& method, const std::string& repo,
                                  const std::string& revision, const std::string& file, const std::string& range) {
  std::unique_lock lock(mutex_);
  // Checked before the repository lookup, so a renamed name need not exist any more. 307 makes the
  // client repeat the same method at the new place.
  if (auto renamed = renames_.find(repo); renamed != renames_.end()) {
    const std::string location = "/" + renamed->second + "/resolve/" + revision + "/" + file;
    return send_all(fd, head_text(307, {{"Location", location}, {"Content-Length", "0"}}));
  }
  auto r = repos_.find(repo);
  if (r == repos_.end()) return send_error(fd, 404, "RepositoryNotFound");
  // Only "main" and the current commit resolve; a commit read before a later add_file gets 404.
  if (revision != "main" && revision != r->second.commit) return send_error(fd, 404, "RevisionNotFound");
  auto f = r->second.files.find(file);
  if (f == r->second.files.end()) return send_error(fd, 404, "EntryNotFound", r->second.commit);
  FileEntry& entry = f->second;
  // HEAD and GET both get the redirect. The real hash and size travel in the X-Linked headers,
  // while ETag deliberately differs from them, so a client that takes the wrong one fails its
  // check.
  if (entry.lfs) {
    const std::string location = endpoint() + "/cdn/" + entry.etag + "?expires=3600";
    return send_all(fd, head_text(302, {{"Location", location},
                                        {"X-Repo-Commit", r->second.commit},
                                        {"X-Linked-Etag", "\"" + entry.etag + "\""},
                                        {"X-Linked-Size", std::to_string(entry.content.size())},
                                        {"ETag", "\"pointer-" + entry.etag.substr(0, 8) + "\""},
                                        {"Content-Length", "0"}}));
  }
  if (method == "HEAD") {
    return send_all(fd, head_text(200, {{"X-Repo-Commit", r->second.commit},
                                        {"ETag", "\"" + entry.etag + "\""},
                                        {"Content-Length", std::to_string(entry.content.size())}}));
  }
  send_content(fd, method, entry, range, lock);
}

void FakeModelHub::answer_storage(int fd, const std::string& method, const std::string& etag,
                                  const std::string& range) {
  std::unique_lock lock(mutex_);
  // Storage knows only the etag, so files with identical content share an address, and the first
  // match supplies the content and takes the count and cuts.
  for (auto& [name, repo] : repos_) {
    for (auto& [file, entry] : repo.files) {
      if (entry.lfs && entry.etag == etag) return send_content(fd, method, entry, range, lock);
    }
  }
  send_error(fd, 404, "EntryNotFound");
}

// Expects `lock` to be held and releases it before sending, so a slow or held client does not
// block other workers or the test thread.
void FakeModelHub::send_content(int fd, const std::string& method, FileEntry& entry, const std::string& range,
                                std::unique_lock<std::mutex>& lock) {
  // Copied because the entry may be changed or corrupted by the test once the lock is released.
  const std::string content = entry.content;
  const size_t total = content.size();
  size_t start = 0;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/octet-stream"},
                                                              {"ETag", "\"" + entry.etag + "\""},
                                                              {"Accept-Ranges", ranges_ ? "bytes" : "none"}};
  if (ranges_ && !range.empty()) {
    const long long from = range_start(range);
    if (from < 0 || static_cast<size_t>(from) >= total) {
      lock.unlock();
      return send_all(fd,
                      head_text(416, {{"Content-Range", "bytes */" + std::to_string(total)}, {"Content-Length", "0"}}));
    }
    start = static_cast<size_t>(from);
    status = 206;
    headers.push_back({"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(total - 1) + "/" +
                                            std::to_string(total)});
  }
  // Announces everything up to the end of the file even when a cut follows, which is how the
  // client can tell that bytes are missing.
  headers.push_back({"Content-Length", std::to_string(total - start)});
  if (method == "HEAD") {
    lock.unlock();
    return send_all(fd, head_text(status, headers));
  }
  ++entry.transfers;
  const size_t hold_after = hold_after_;
  size_t end = total;
  if (entry.cuts_left > 0) {
    --entry.cuts_left;
    // With 100 bytes and a cut at 40, a GET from 0 sends 40 bytes, and one resumed at 60 sends
    // none: max keeps `end` from falling below `start`, which would make the unsigned lengths
    // below wrap.
    end = std::max(start, std::min(total, entry.cut_after));
  }
  lock.unlock();

  send_all(fd, head_text(status, headers));
  size_t pos = start;
  // The pause is counted from the start of this answer, unlike the cut: a range from 40 with 10
  // bytes before the hold pauses at 50, or at `end` if that comes first.
  const size_t first = std::min(end, pos + hold_after);
  send_all(fd, content.substr(pos, first - pos));
  pos = first;
  {
    std::unique_lock wait(mutex_);
    // Passes straight through when nothing is held; testing stopping_ as well lets the destructor
    // join this worker.
    released_.wait(wait, [&] { return !hold_ || stopping_; });
  }
  while (pos < end) {
    const size_t n = std::min<size_t>(end - pos, 64 * 1024);
    send_all(fd, content.substr(pos, n));
    pos += n;
  }
  // a cut: the socket closes before the announced length
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace brelvo::testing
