/*
 * Appends raw audio frames to one file per session and track, each up to a size cap. Held frames
 * wait in memory and are written ahead of the track's next frame that is not held. Files are
 * opened by write itself, once the session or the generation that restart advances has changed.
 * finish ends one session, while close and a disk shortage end all writing for good.
 */
#include "recording/raw_captures.h"

#include "audio/audio_frame.h"
#include "audio/block_recorder.h"
#include "recording/recorder_util.h"
#include "recording/recording_service.h"
#include "sessions/session_files.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brelvo::recording {

namespace {
// As much as the blocks hold back while a boundary waits for the next session.
constexpr std::size_t HELD_MAX_BYTES = static_cast<std::size_t>(audio::PREROLL_SECONDS * audio::SAMPLE_RATE) * 2;
}  // namespace

RawCaptures::RawCaptures(fs::path folder) : folder_(std::move(folder)) {}

RawCaptures::~RawCaptures() {
  std::lock_guard lock(mutex_);
  close_all_locked();
}

void RawCaptures::write(const std::string& track, std::string_view frame, const std::string& session, bool held) {
  std::lock_guard lock(mutex_);
  if (closed_ || short_) return;
  Track& t = tracks_[track];
  if (held) {
    t.held.emplace_back(frame);
    t.held_bytes += frame.size();
    // The newest frame stays even if it alone exceeds the limit.
    while (t.held_bytes > HELD_MAX_BYTES && t.held.size() > 1) {
      t.held_bytes -= t.held.front().size();
      t.held.pop_front();
    }
    return;
  }
  // Going on could switch the track back to the old session and truncate the file that finish left
  // complete.
  if (finished_.count(session)) return;  // a frame read just before its session ended
  if (t.session != session || t.generation != generation_) open_locked(t, track, session);
  // Moved to a local first: a failed append ends in close_all_locked, which clears `t.held` and
  // would invalidate the loop below.
  std::deque<std::string> before = std::move(t.held);
  t.held.clear();
  t.held_bytes = 0;
  if (t.fd < 0) return;
  for (const std::string& chunk : before) {
    if (!append_locked(t, chunk)) return;
  }
  append_locked(t, frame);
}

void RawCaptures::open_locked(Track& t, const std::string& track, const std::string& session) {
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
  // Recorded before the open is tried, so that a failure is not repeated for every frame.
  t.session = session;
  t.generation = generation_;
  t.written = 0;
  const fs::path path = folder_ / debug_capture_name(session, track);
  std::error_code ec;
  create_private_directories(folder_, ec);
  try {
    t.fd = open_no_follow(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } catch (const LinkRefused& e) {
    note_link_refused(e.path);
  }
  // A capture that cannot be opened is simply not kept; the next session or generation tries again.
  if (t.fd >= 0) files_[session].insert(path);
}

bool RawCaptures::append_locked(Track& t, std::string_view data) {
  // The inner minimum keeps the unsigned subtraction from wrapping. With 100 bytes left under the
  // cap, a 640-byte frame writes 100; later frames write none and still return true, so a full
  // file is not taken for a full disk.
  const std::size_t n = std::min(data.size(), DEBUG_CAPTURE_MAX_BYTES - std::min(t.written, DEBUG_CAPTURE_MAX_BYTES));
  std::size_t done = 0;
  while (done < n) {
    const ssize_t wrote = ::write(t.fd, data.data() + done, n - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      disk_short_locked(wrote < 0 ? std::strerror(errno) : "nothing was written");
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  t.written += n;
  return true;
}

void RawCaptures::restart() {
  std::lock_guard lock(mutex_);
  ++generation_;
}

void RawCaptures::finish(const std::string& session, bool remove) {
  std::lock_guard lock(mutex_);
  finished_.insert(session);
  for (auto& [track, t] : tracks_) {
    if (t.session != session || t.fd < 0) continue;
    ::close(t.fd);
    t.fd = -1;
  }
  // Files that are kept stay listed, so a later disk shortage still removes them.
  if (!remove) return;
  const auto it = files_.find(session);
  if (it == files_.end()) return;
  for (const fs::path& path : it->second) {
    std::error_code ec;
    fs::remove(path, ec);
  }
  files_.erase(it);
}

void RawCaptures::disk_short(const std::string& reason) {
  std::lock_guard lock(mutex_);
  disk_short_locked(reason);
}

void RawCaptures::disk_short_locked(const std::string& reason) {
  if (short_) return;
  short_ = true;
  // Closed before the removal, since the space of a deleted file is not freed while a descriptor
  // is open.
  close_all_locked();
  int removed = 0;
  for (const auto& [session, paths] : files_) {
    for (const fs::path& path : paths) {
      std::error_code ec;
      if (fs::remove(path, ec)) ++removed;
    }
  }
  files_.clear();
  recorder_log("raw echo-canceller captures stopped (" + reason + "); " + std::to_string(removed) +
               " removed to leave the room to the recording");
}

void RawCaptures::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  close_all_locked();
}

void RawCaptures::close_all_locked() {
  for (auto& [track, t] : tracks_) {
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    t.held.clear();
    t.held_bytes = 0;
  }
}

}  // namespace brelvo::recording
