/*
 * Serves canned answers, redirects and file downloads over HTTP, and can break or pause a download
 * at a chosen byte. The GET handler picks the reply under mutex_; file bytes are then sent piece
 * by piece through provide(), which applies cuts and holds. A test sets offsets with hold_at(),
 * waits in wait_held() until a transfer gets there, and lets it go on with release(). Both sides
 * signal through the one condition variable changed_.
 */
#include "fakes/fake_release_host.h"

#include "fakes/listening.h"

#include <httplib.h>

#include <strings.h>
#include <algorithm>
#include <chrono>

namespace brelvo::testing {

FakeReleaseHost::FakeReleaseHost() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<const std::string> content;
    bool length = true;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req.path);
      auto& seen = request_headers_[req.path];
      // Only the headers of the latest request to a path are kept.
      seen.clear();
      for (const auto& [name, value] : req.headers) seen[name] = value;
      // Lookup order matters when a path is registered more than once: a fixed answer wins over a
      // redirect, and a redirect over a file.
      if (auto a = answers_.find(req.path); a != answers_.end()) {
        res.status = a->second.status;
        for (const auto& [name, value] : a->second.headers) res.set_header(name, value);
        res.set_content(a->second.body, "application/json");
        return;
      }
      if (auto r = redirects_.find(req.path); r != redirects_.end()) {
        res.status = 302;
        res.set_header("Location", r->second);
        return;
      }
      auto f = files_.find(req.path);
      if (f == files_.end()) {
        res.status = 404;
        res.set_content("Not Found", "text/plain");
        return;
      }
      content = f->second;
      length = announce_length_;
    }
    // The providers run after this handler has returned, so they capture the shared pointer to
    // keep the bytes alive. A file replaced by add_file() meanwhile does not disturb a running
    // transfer.
    auto shared = std::move(content);
    if (length) {
      res.set_content_provider(shared->size(), "application/octet-stream",
                               [this, shared](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return provide(*shared, offset, length, sink.write);
                               });
    } else {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this, shared](size_t offset, httplib::DataSink& sink) {
                                         // Without a length the library keeps asking for more, so
                                         // the end has to be signalled with done().
                                         if (offset >= shared->size()) {
                                           sink.done();
                                           return true;
                                         }
                                         return provide(*shared, offset, shared->size() - offset, sink.write);
                                       });
    }
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  wait_until_listening(*server_);
}

FakeReleaseHost::~FakeReleaseHost() {
  {
    // A held transfer waits on changed_ inside a server thread. It must be woken with stopping_
    // set before the server is stopped, or the join below would never finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Sends one piece of at most 65536 bytes; the library calls again with the advanced offset. Pieces
// are shortened to end exactly at a cut or hold. With a cut after 100000 bytes, the calls send 0
// to 65536, then 65536 to 100000, and the third returns false, which ends the transfer early.
bool FakeReleaseHost::provide(const std::string& content, size_t offset, size_t length,
                              const std::function<bool(const char*, size_t)>& write) {
  size_t end = std::min(offset + length, offset + 65536);
  {
    std::unique_lock lock(mutex_);
    if (cut_pending_ && offset >= cut_after_) {
      // The cut is spent on one transfer, so a retry passes this point.
      cut_pending_ = false;
      return false;
    }
    if (!holds_.empty() && offset >= holds_.front()) {
      // Publishes the requested offset, not the current one, since a transfer may start beyond it;
      // wait_held() compares for equality.
      held_at_ = static_cast<long>(holds_.front());
      changed_.notify_all();
      changed_.wait(lock, [&] { return stopping_ || held_at_ < 0; });
      if (stopping_) return false;
    }
    if (!holds_.empty() && holds_.front() > offset) end = std::min(end, holds_.front());
    if (cut_pending_ && cut_after_ > offset) end = std::min(end, cut_after_);
  }
  end = std::min(end, content.size());
  // Written after the lock is released, so a slow reader cannot block the other requests or the
  // test thread.
  return write(content.data() + offset, end - offset);
}

std::string FakeReleaseHost::root_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeReleaseHost::add_file(const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  files_[path] = std::make_shared<const std::string>(std::move(content));
}

void FakeReleaseHost::add_answer(const std::string& path, int status, std::string body,
                                 std::map<std::string, std::string> headers) {
  std::lock_guard lock(mutex_);
  answers_[path] = Answer{status, std::move(body), std::move(headers)};
}

void FakeReleaseHost::redirect(const std::string& path, const std::string& location) {
  std::lock_guard lock(mutex_);
  redirects_[path] = location;
}

void FakeReleaseHost::set_content_length(bool announce) {
  std::lock_guard lock(mutex_);
  announce_length_ = announce;
}

void FakeReleaseHost::cut_next_after(size_t bytes) {
  std::lock_guard lock(mutex_);
  cut_after_ = bytes;
  cut_pending_ = true;
}

void FakeReleaseHost::hold_at(std::vector<size_t> offsets) {
  std::lock_guard lock(mutex_);
  // Only the front offset is ever examined, so the list has to be in ascending order.
  holds_.assign(offsets.begin(), offsets.end());
  held_at_ = -1;
}

bool FakeReleaseHost::wait_held(size_t offset, int timeout_ms) {
  std::unique_lock lock(mutex_);
  // On timeout the result is the condition's final value, so false means no transfer is held at
  // that offset.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return held_at_ == static_cast<long>(offset); });
}

void FakeReleaseHost::release() {
  {
    std::lock_guard lock(mutex_);
    // Drops the front hold even if no transfer has reached it yet, so call wait_held() first when
    // the pause itself matters.
    if (!holds_.empty()) holds_.pop_front();
    held_at_ = -1;
  }
  changed_.notify_all();
}

std::vector<std::string> FakeReleaseHost::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string FakeReleaseHost::request_header(const std::string& path, const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto seen = request_headers_.find(path);
  if (seen == request_headers_.end()) return "";
  // Header names are compared without regard to case, as HTTP defines them.
  for (const auto& [key, value] : seen->second)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return "";
}

}  // namespace brelvo::testing
