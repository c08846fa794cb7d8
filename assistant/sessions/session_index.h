// The library's listing and storage figures of one data folder, held in memory and kept current
// through inotify, so that answering them reads nothing from disk. A full scan runs on the
// index's own thread at start, for a folder it has not watched yet and after the kernel dropped
// events (its queue overflowed); between scans each event looks again at the one file it names.
// A call applies the events already queued before it answers, so its answer is the one
// `list_sessions` and `storage_usage` give for the folder as it stands at the call. A folder that
// cannot be watched (missing, or inotify unavailable) is walked afresh on each call. The events
// of files changed by other machines (a network file system) never arrive. Safe from any thread.
#pragma once

#include "sessions/session_files.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brelvo {

class SessionIndex {
 public:
  struct Options {
    // How long the thread lets events gather before it applies them: a recording writes its
    // files in many small pieces. A call applies what is queued at once, whatever this says.
    std::chrono::milliseconds gather = std::chrono::milliseconds(250);
    // After each full scan, on the index's thread: the sessions listed and why it ran ("start",
    // "folder" for one not watched before, "overflow").
    std::function<void(std::size_t sessions, const std::string& reason)> on_scan;
  };

  SessionIndex();
  explicit SessionIndex(Options options);
  ~SessionIndex();
  SessionIndex(const SessionIndex&) = delete;
  SessionIndex& operator=(const SessionIndex&) = delete;

  // Starts watching and scanning `folder` on the index's thread; returns at once.
  void start(const fs::path& folder);

  // One listed session as the index holds it; shared with the answers given from it and never
  // changed (a change on disk makes a new one).
  struct Indexed {
    SessionEntry entry;
    // `entry.to_json()` written as the routes write JSON (one line, other than ASCII as it is)
    // without its closing "}", so that an answer adds its own keys without writing it again.
    std::string text;
  };

  struct Listing {
    std::vector<std::shared_ptr<const Indexed>> sessions;  // as `list_sessions`
    StorageUsage storage;                                  // as `storage_usage`
  };

  // The listing of `folder`; waits for a scan that is due or running (the first call after a
  // start, or after a lost event). Throws FileError when the folder cannot be read.
  Listing list(const fs::path& folder);

  // Full scans completed so far.
  std::uint64_t scans() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelvo
