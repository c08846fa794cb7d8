// Our client of the model hub's file API on libcurl: resolve URLs (following the hub's
// redirects), the commit and ETag headers, and byte ranges to resume. Files land in the shared
// cache of hub_cache.h through a ".part" file that is renamed in only when complete and of the
// announced size. Blocking calls, safe from any thread and any number of processes: downloads of
// one file take turns on a lock file, so two never write the same partial file.
#pragma once

#include "common/files.h"

#include <stdexcept>
#include <string>

namespace brelvo::transcription {

// Any failure to fetch from the hub: network, HTTP status, short transfer, refused ids or
// answers. The text says what failed and never holds a credential.
struct HubError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The hub's base address: HF_ENDPOINT without trailing "/", default "https://huggingface.co".
std::string hub_endpoint();

// Makes `file` of `repo` (at "main") present in the cache and returns its snapshot path
// (snapshots/{commit}/{file}). A blob the cache already holds is linked without a transfer; a
// partial file of the same commit is resumed when the server honours ranges. Updates refs/main.
// Throws HubError (FileError for local disk failures).
fs::path hub_download(const std::string& repo, const std::string& file);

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
