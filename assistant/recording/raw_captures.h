// The echo canceller's raw captures of one recording: each source's frames as they came, before
// any cancellation, for tuning the canceller. They are the meeting's audio uncompressed, so each
// belongs to the session it was recorded in ("aec-{id}-{track}.raw", the first
// DEBUG_CAPTURE_MAX_BYTES of it) and ends with that session; a capture generation starts them
// afresh. Once a write fails for them or for the blocks, the disk is short: every capture stops
// and its files go, so that what room is left is the recording's. Thread-safe under one lock, a
// leaf that is never held while calling out.
#pragma once

#include "common/files.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace brelvo::recording {

class RawCaptures {
 public:
  explicit RawCaptures(fs::path folder);
  ~RawCaptures();
  RawCaptures(const RawCaptures&) = delete;
  RawCaptures& operator=(const RawCaptures&) = delete;

  // One frame of `track`, recorded in `session`. While `held` (a session boundary waits for the
  // next session's id) the frame waits, as the blocks' pre-roll does, and goes with the next
  // frame that is not held, to that frame's session.
  void write(const std::string& track, std::string_view frame, const std::string& session, bool held);
  // A new capture generation: each capture starts afresh at its next frame.
  void restart();
  // The session has ended: its captures take no more frames and are closed; with `remove` their
  // files go.
  void finish(const std::string& session, bool remove);
  // The disk is short (`reason`): no capture is written again, and this recording's go.
  void disk_short(const std::string& reason);
  // No frame comes any more; the files stay.
  void close();

 private:
  struct Track {
    int fd = -1;
    std::string session;  // the open file's
    std::uint64_t generation = 0;
    std::size_t written = 0;
    std::deque<std::string> held;
    std::size_t held_bytes = 0;
  };
  void open_locked(Track& t, const std::string& track, const std::string& session);
  bool append_locked(Track& t, std::string_view data);
  void disk_short_locked(const std::string& reason);
  void close_all_locked();

  const fs::path folder_;
  std::mutex mutex_;
  std::map<std::string, Track> tracks_;
  std::map<std::string, std::set<fs::path>> files_;  // by session: every capture opened
  std::set<std::string> finished_;
  std::uint64_t generation_ = 1;
  bool closed_ = false;
  bool short_ = false;
};

}  // namespace brelvo::recording
