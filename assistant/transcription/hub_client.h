// Our client of the model hub's file API on libcurl: resolve URLs (following the hub's
// redirects), the commit and ETag headers, and byte ranges to resume. Files land in the shared
// cache of hub_cache.h through a ".part" file that is renamed in only when complete and of the
// announced size. Blocking calls, safe from any thread and any number of processes: downloads of
// one file take turns on a lock file, so two never write the same partial file. A download given
// a DownloadCancel ends as soon as it is cancelled, whether it transfers or waits for its turn.
#pragma once

#include "common/files.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace brelvo::transcription {

// Any failure to fetch from the hub: network, HTTP status, short transfer, refused ids or
// answers. The text says what failed and never holds a credential.
struct HubError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A download ended by its DownloadCancel; the partial file stays for the next attempt.
struct DownloadCancelled : HubError {
  DownloadCancelled() : HubError("model download cancelled") {}
};

// Stops the downloads it is given to, from any thread: a transfer, or a wait for another
// download of the same file, ends at once with DownloadCancelled, and later ones never begin.
class DownloadCancel {
 public:
  void cancel();
  bool cancelled() const;
  // Waits up to `seconds` for the cancel; whether it came.
  bool wait(double seconds) const;

  // Calls `wake` (under this object's lock, so it must not block) when the cancel comes, until
  // `unwatch` with the id returned; after `unwatch` returns, `wake` is never running.
  int watch(std::function<void()> wake) const;
  void unwatch(int id) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  mutable int next_watch_ = 0;
  mutable std::map<int, std::function<void()>> watchers_;
};

// The hub's base address: HF_ENDPOINT without trailing "/", default "https://huggingface.co".
std::string hub_endpoint();

// Makes `file` of `repo` (at "main") present in the cache and returns its snapshot path
// (snapshots/{commit}/{file}). A blob the cache already holds is linked without a transfer; a
// partial file of the same commit is resumed when the server honours ranges. Updates refs/main.
// Throws HubError (FileError for local disk failures), DownloadCancelled once `cancel` is set.
fs::path hub_download(const std::string& repo, const std::string& file, const DownloadCancel* cancel = nullptr);

// Makes every file of `repo` at its current "main" commit present and returns the snapshot
// folder; refs/main moves to that commit only once all files are in. Throws HubError.
fs::path snapshot_download(const std::string& repo);

// Fetches `url` into `target` through "{target}.part", renamed in only when the whole body has
// arrived (its announced length, when announced). Fetches of one target take turns on the lock
// file "{target}.lock"; a target present once the lock is held is not fetched again. Returns
// whether it transferred. Throws HubError (FileError for local disk failures); a failed fetch
// leaves no target and no partial file.
bool fetch_url_to_file(const std::string& url, const fs::path& target);

}  // namespace brelvo::transcription
