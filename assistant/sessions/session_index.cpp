#include "sessions/session_index.h"

#include "common/pools.h"
#include "common/posix_io.h"
#include "sessions/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace brelvo {

namespace {

SessionIndex::Indexed indexed_entry(SessionEntry entry) {
  SessionIndex::Indexed out;
  dump_into(out.text, entry.to_json(), {.indent = -1, .ensure_ascii = false});
  out.text.pop_back();  // the entry's closing "}"
  out.entry = std::move(entry);
  return out;
}

// Every change of a name directly in the folder, and the folder itself going away. Opening and
// reading are left out: the index's own reads would wake it.
constexpr std::uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// What the index knows of the folder: the files that the listing or the storage figures take,
// with the sums kept as files come and go.
class Picture {
 public:
  void clear() { *this = Picture(); }

  // Looks at `name` again: takes it as it is now, or drops it when it is gone.
  void refresh(const fs::path& folder, int dfd, const std::string& name) {
    FileRole role = file_role(name);
    if (role.listed == FileRole::Listed::no && role.counted == FileRole::Counted::no) return;
    forget(name, role);
    FolderFileStatus status = folder_file_status(folder, dfd, name.c_str());
    if (status.link) links_.insert(name);
    if (status.regular) take(folder, name, std::move(role), status);
  }

  // Looks again at every name that is a link: what it leads to may have changed under another name.
  void refresh_links(const fs::path& folder, int dfd) {
    const std::set<std::string> links = links_;
    for (const std::string& name : links) refresh(folder, dfd, name);
  }

  // Builds what `listing` hands out for every session changed since: on the scan's copy, so
  // that the first call after a scan finds them ready.
  void build() {
    for (auto& [id, s] : sessions_)
      if (!s.built && (s.transcript || !s.audio.empty())) s.built = indexed(id, s);
  }

  std::size_t listed() const {
    std::size_t n = 0;
    for (const auto& [id, s] : sessions_) n += s.transcript || !s.audio.empty();
    return n;
  }

  SessionIndex::Listing listing() {
    build();
    SessionIndex::Listing out;
    out.sessions.reserve(sessions_.size());
    for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
      if (it->second.built) out.sessions.push_back(it->second.built);
    out.storage = usage_;
    out.storage.sessions = static_cast<std::int64_t>(counted_sessions_.size());
    return out;
  }

 private:
  struct Session {
    std::optional<TranscriptFile> transcript;
    std::map<std::string, AudioFile> audio;  // by file name
    bool manifest = false;
    std::optional<json> meta;
    std::shared_ptr<const SessionIndex::Indexed> built;  // none once a file of it changed
    bool empty() const { return !transcript && audio.empty() && !manifest; }
  };

  static std::shared_ptr<const SessionIndex::Indexed> indexed(const std::string& id, const Session& s) {
    SessionEntry entry;
    entry.id = id;
    entry.started_at = session_start_iso(id);
    entry.transcript = s.transcript;
    entry.audio.reserve(s.audio.size());
    for (const auto& [name, file] : s.audio) entry.audio.push_back(file);
    sort_audio_files(entry.audio);
    if (s.manifest) entry.meta = s.meta;
    return std::make_shared<const SessionIndex::Indexed>(indexed_entry(std::move(entry)));
  }
  struct Counted {
    std::int64_t bytes = 0;
    FileRole::Counted kind = FileRole::Counted::no;
    std::optional<std::string> session;
  };

  void add_usage(const Counted& c, std::int64_t sign) {
    usage_.total_bytes += sign * c.bytes;
    if (c.kind == FileRole::Counted::audio) usage_.audio_bytes += sign * c.bytes;
    if (c.kind == FileRole::Counted::transcript) usage_.transcript_bytes += sign * c.bytes;
  }

  void forget(const std::string& name, const FileRole& role) {
    links_.erase(name);
    if (auto it = counted_.find(name); it != counted_.end()) {
      add_usage(it->second, -1);
      if (it->second.session) {
        auto refs = counted_sessions_.find(*it->second.session);
        if (refs != counted_sessions_.end() && --refs->second == 0) counted_sessions_.erase(refs);
      }
      counted_.erase(it);
    }
    if (role.listed == FileRole::Listed::no) return;
    auto it = sessions_.find(role.id);
    if (it == sessions_.end()) return;
    Session& s = it->second;
    s.built.reset();
    if (role.listed == FileRole::Listed::transcript && s.transcript && s.transcript->filename == name)
      s.transcript.reset();
    if (role.listed == FileRole::Listed::audio) s.audio.erase(name);
    if (role.listed == FileRole::Listed::manifest) {
      s.manifest = false;
      s.meta.reset();
    }
    if (s.empty()) sessions_.erase(it);
  }

  void take(const fs::path& folder, const std::string& name, FileRole role, const FolderFileStatus& status) {
    if (role.counted != FileRole::Counted::no) {
      Counted c{static_cast<std::int64_t>(status.size), role.counted, role.counted_session};
      add_usage(c, 1);
      if (c.session) ++counted_sessions_[*c.session];
      counted_[name] = std::move(c);
    }
    switch (role.listed) {
      case FileRole::Listed::no:
        break;
      case FileRole::Listed::transcript: {
        Session& s = sessions_[role.id];
        s.built.reset();
        s.transcript = TranscriptFile{name, status.size};
        break;
      }
      case FileRole::Listed::audio: {
        Session& s = sessions_[role.id];
        s.built.reset();
        s.audio[name] = AudioFile{std::move(role.track), name, status.size};
        break;
      }
      case FileRole::Listed::manifest: {
        Session& s = sessions_[role.id];
        s.built.reset();
        s.manifest = true;
        // Only a link needs resolving again; a regular file is read where it was found.
        s.meta = status.link ? read_manifest(folder, role.id) : read_manifest_file(folder / name);
        break;
      }
    }
  }

  std::map<std::string, Session> sessions_;                        // by id
  std::unordered_map<std::string, Counted> counted_;               // by file name
  std::unordered_map<std::string, std::size_t> counted_sessions_;  // id to its counted files
  std::set<std::string> links_;                                    // names that are symbolic links
  StorageUsage usage_;                                             // without `sessions`
};

// Every file of `folder` (`dfd` open on it) that the listing or the storage figures take.
Picture scan_folder(const fs::path& folder, int dfd) {
  Picture picture;
  int own = ::dup(dfd);
  if (own < 0) throw_file_error("read", folder);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own), ::closedir);
  if (!dir) {
    ::close(own);
    throw_file_error("read", folder);
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) throw_file_error("read", folder);
      return picture;
    }
    if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
    picture.refresh(folder, dfd, entry->d_name);
  }
}

}  // namespace

struct SessionIndex::Impl {
  Options options;
  mutable std::mutex mutex;
  std::condition_variable changed;
  UniqueFd inotify;
  UniqueFd wake;  // eventfd: a scan is due, or the index stops
  std::thread thread;
  ManifestCache fresh_manifests;  // for the folders walked afresh

  // Guarded by `mutex`.
  bool stopping = false;
  fs::path target;  // the folder indexed
  int wd = -1;      // its watch, -1 while it has none
  // The folder watched, told apart from one put at its path later: while anyone holds it open
  // (a process working in it), removing it reports nothing.
  dev_t watched_dev = 0;
  ino_t watched_ino = 0;
  UniqueFd scan_fd;  // the folder as watched, for the first scan
  bool scan_due = false;
  bool scanning = false;
  std::string scan_reason;
  std::uint64_t generation = 0;  // counts the watches begun: a scan of an older one is dropped
  std::uint64_t scans = 0;
  Picture picture;

  void poke() const {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    (void)ignored;
  }

  void drop_watch() {
    if (wd >= 0) ::inotify_rm_watch(inotify.get(), wd);
    wd = -1;
    scan_fd.reset();
    picture.clear();
    scan_due = false;
  }

  void aim_at(const fs::path& folder) {
    if (folder == target) return;
    drop_watch();
    target = folder;
  }

  bool is_watched_folder(const struct stat& st) const { return st.st_dev == watched_dev && st.st_ino == watched_ino; }

  // The watched folder opened by its path; none when another one stands there now.
  UniqueFd open_watched(int mode) const {
    UniqueFd fd(::open(target.c_str(), mode | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !is_watched_folder(st))) fd.reset();
    return fd;
  }

  // Gives up the watch when another folder (or none) now stands at the target's path.
  void check_folder() {
    struct stat st {};
    if (wd >= 0 && (::stat(target.c_str(), &st) != 0 || !is_watched_folder(st))) drop_watch();
  }

  // Watches the target when it is not watched yet; the scan then becomes due.
  void watch(const std::string& reason) {
    if (wd >= 0 || !inotify.valid()) return;
    UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat opened {
    }, named{};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0) return;
    wd = ::inotify_add_watch(inotify.get(), target.c_str(), kWatched);
    if (wd < 0) return;
    watched_dev = opened.st_dev;
    watched_ino = opened.st_ino;
    if (::stat(target.c_str(), &named) != 0 || !is_watched_folder(named)) {
      drop_watch();  // replaced between the two looks
      return;
    }
    scan_fd = std::move(fd);
    ++generation;
    scan_due = true;
    scan_reason = reason;
    poke();
  }

  // Reads every queued event and applies it. Afterwards either the picture is current, or a
  // scan is due (events were lost), or the folder is no longer watched (it went away).
  void apply_queued() {
    alignas(inotify_event) char buffer[64 * 1024];
    std::set<std::string> names;
    bool lost = false, gone = false, any = false;
    for (;;) {
      ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EAGAIN: nothing more queued
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) lost = true;
        if (event->wd != wd) continue;  // a watch given up before
        if (event->mask & kFolderGone) gone = true;
        if (event->mask & IN_ISDIR) continue;  // the trash and other sub-folders
        if (event->len > 0 && event->name[0] != '\0') {
          names.insert(event->name);
          any = true;
        }
      }
    }
    if (wd < 0) return;  // drained all the same: left queued, they would wake the thread at once
    if (gone) {
      drop_watch();
      return;
    }
    if (lost) {
      scan_due = true;
      scan_reason = "overflow";
      poke();
      return;
    }
    if (!any) return;
    UniqueFd folder = open_watched(O_PATH);
    if (!folder.valid()) {
      drop_watch();
      return;
    }
    for (const std::string& name : names) picture.refresh(target, folder.get(), name);
    picture.refresh_links(target, folder.get());
  }

  // The scan that is due, its disk work outside the lock (calls wait for it meanwhile).
  void run_scan(std::unique_lock<std::mutex>& lock) {
    const fs::path folder = target;
    const std::uint64_t of = generation;
    const std::string reason = scan_reason;
    UniqueFd fd = scan_fd.valid() ? std::move(scan_fd) : open_watched(O_RDONLY);
    // Events from here on are applied over the scan; each looks again at its name, so one that
    // the scan saw already changes nothing.
    scan_due = false;
    scanning = true;
    lock.unlock();
    std::optional<Picture> scanned;
    try {
      if (fd.valid()) {
        scanned = scan_folder(folder, fd.get());
        scanned->build();
      }
    } catch (const std::exception&) {
      // A folder that cannot be read is walked afresh by each call, which reports why.
    }
    fd.reset();
    lock.lock();
    scanning = false;
    if (of == generation && wd >= 0 && !scan_due) {
      if (scanned) {
        picture = std::move(*scanned);
        ++scans;
        apply_queued();
        // Before any call is answered from it: whoever saw the line finds the index ready.
        if (options.on_scan) options.on_scan(picture.listed(), reason);
      } else {
        drop_watch();
      }
    }
    changed.notify_all();
  }

  void run() {
    set_thread_name("session-index");
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (scan_due) {
        run_scan(lock);
        continue;
      }
      lock.unlock();
      bool events = wait(-1);
      if (events) wait(static_cast<int>(options.gather.count()), /*wake_only=*/true);
      lock.lock();
      if (events) {
        apply_queued();
        changed.notify_all();
      }
    }
  }

  // Waits for queued events or the wake-up (`wake_only`: for the wake-up alone, at most
  // `timeout_ms`); true when events are queued.
  bool wait(int timeout_ms, bool wake_only = false) const {
    pollfd fds[2] = {{wake.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}};
    int n = ::poll(fds, wake_only ? 1 : 2, timeout_ms);
    if (n > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t count = 0;
      ssize_t ignored = ::read(wake.get(), &count, sizeof count);
      (void)ignored;
    }
    return !wake_only && n > 0 && (fds[1].revents & POLLIN);
  }
};

SessionIndex::SessionIndex() : SessionIndex(Options{}) {}

SessionIndex::SessionIndex(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  impl_->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl_->inotify.valid() || !impl_->wake.valid()) {
    impl_->inotify.reset();  // no thread: every call walks the folder
    return;
  }
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (const std::system_error&) {
    impl_->inotify.reset();
  }
}

SessionIndex::~SessionIndex() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  if (impl_->thread.joinable()) {
    impl_->poke();
    impl_->thread.join();
  }
}

void SessionIndex::start(const fs::path& folder) {
  std::lock_guard lock(impl_->mutex);
  impl_->aim_at(folder);
  impl_->watch("start");
}

SessionIndex::Listing SessionIndex::list(const fs::path& folder) {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mutex);
    s.aim_at(folder);
    for (;;) {
      s.check_folder();
      s.watch("folder");
      s.changed.wait(lock, [&] { return s.stopping || s.wd < 0 || (!s.scan_due && !s.scanning); });
      if (s.stopping || s.wd < 0 || s.target != folder) break;
      s.apply_queued();
      if (s.scan_due || s.wd < 0) continue;
      return s.picture.listing();
    }
  }
  // Not watched: as the library lists it.
  Listing out;
  for (SessionEntry& entry : list_sessions(folder, s.fresh_manifests))
    out.sessions.push_back(std::make_shared<const Indexed>(indexed_entry(std::move(entry))));
  out.storage = storage_usage(folder);
  return out;
}

std::uint64_t SessionIndex::scans() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->scans;
}

}  // namespace brelvo
