// A stand-in for the model hub on 127.0.0.1 (a port the system picks) that speaks its file
// protocol: HEAD/GET of /{repo}/resolve/{revision}/{file} with X-Repo-Commit and ETag headers,
// large files answered by a redirect to a storage path with X-Linked-Etag and X-Linked-Size,
// relative redirects for renamed repositories, 404s with X-Error-Code, byte ranges, and the
// file listing /api/models/{repo}/revision/{revision}, and the model search /api/models.
// Faults on demand: a connection cut in the middle of a file, ranges ignored, transfers held
// until released. Safe to drive from the test thread while its own threads answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brelvo::testing {

// The hub repository of the catalogue's speech models.
inline const std::string kWhisperRepo = "ggerganov/whisper.cpp";

class FakeModelHub {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string range;  // the Range header, "" when absent
    std::string query;  // the raw query text after "?", "" when absent
    std::string user_agent;
  };

  FakeModelHub();
  ~FakeModelHub();
  FakeModelHub(const FakeModelHub&) = delete;
  FakeModelHub& operator=(const FakeModelHub&) = delete;

  // "http://127.0.0.1:{port}", the value for HF_ENDPOINT.
  std::string endpoint() const;

  // Adds (or replaces) a file and gives the repository a new commit. Large-file-storage files
  // are served through the storage redirect; others directly.
  void add_file(const std::string& repo, const std::string& file, const std::string& content, bool lfs = true);
  // Changes one byte of the file's content while the hub goes on announcing the old ETag and size.
  void corrupt_file(const std::string& repo, const std::string& file);
  // The repository's current commit (40 hex digits).
  std::string commit(const std::string& repo) const;
  // The ETag the hub announces for a file (without quotes).
  std::string etag(const std::string& repo, const std::string& file) const;
  // Requests for `old_repo` answer a relative redirect to `new_repo`.
  void rename_repo(const std::string& old_repo, const std::string& new_repo);

  // The next `times` transfers of the file's bytes stop after `after_bytes` and close the socket.
  void cut_transfers(const std::string& repo, const std::string& file, size_t after_bytes, int times = 1);
  // Whether Range headers are honoured (206) or ignored (200 with the whole file).
  void set_ranges_supported(bool supported);
  // While held, every transfer sends its headers and first `after_bytes` bytes, then waits.
  void hold_transfers(bool hold, size_t after_bytes = 1024);

  // The reply of the model search (GET /api/models with any query): a JSON text.
  void set_search_reply(std::string body, int status = 200);

  // Transfers of a file's bytes begun so far (GETs of the storage path or direct GETs).
  int transfers(const std::string& repo, const std::string& file) const;
  std::vector<Request> requests() const;

 private:
  struct FileEntry {
    std::string content;
    std::string etag;
    bool lfs = true;
    size_t cut_after = 0;
    int cuts_left = 0;
    int transfers = 0;
  };
  struct Repo {
    std::string commit;
    int version = 0;
    std::map<std::string, FileEntry> files;
  };

  void serve();
  void handle(int fd);
  void answer_resolve(int fd, const std::string& method, const std::string& repo, const std::string& revision,
                      const std::string& file, const std::string& range);
  void answer_storage(int fd, const std::string& method, const std::string& etag, const std::string& range);
  void send_content(int fd, const std::string& method, FileEntry& entry, const std::string& range,
                    std::unique_lock<std::mutex>& lock);

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  bool ranges_ = true;
  bool hold_ = false;
  size_t hold_after_ = 1024;
  std::map<std::string, Repo> repos_;
  std::map<std::string, std::string> renames_;
  std::vector<Request> requests_;
  std::string search_reply_ = "[]";
  int search_status_ = 200;
  std::vector<std::thread> workers_;
};

}  // namespace brelvo::testing
