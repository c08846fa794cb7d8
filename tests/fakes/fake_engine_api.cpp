#include "fakes/fake_engine_api.h"

#include "fakes/listening.h"

#include <httplib.h>

#include <chrono>

namespace brelvo::testing {

FakeEngineApi::FakeEngineApi() : server_(std::make_unique<httplib::Server>()) {
  server_->Get("/api/tags", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    json models = json::array();
    for (const auto& m : models_) models.push_back({{"name", m}, {"model", m}, {"size", 1000}});
    res.set_content(dumps_compact(json{{"models", models}}), "application/json");
  });
  server_->Post("/api/pull", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> pieces;
    {
      std::lock_guard lock(mutex_);
      pulls_.push_back(parse_json(req.body));
      pieces = pieces_;
    }
    auto index = std::make_shared<size_t>(0);
    res.set_chunked_content_provider("application/x-ndjson", [this, pieces, index](size_t, httplib::DataSink& sink) {
      {
        std::unique_lock lock(mutex_);
        if (!holds_.empty() && holds_.front() == *index) {
          held_at_ = static_cast<long>(*index);
          changed_.notify_all();
          changed_.wait(lock, [&] { return stopping_ || held_at_ < 0; });
          if (stopping_) return false;
        }
      }
      if (*index >= pieces.size()) {
        sink.done();
        return true;
      }
      const std::string& piece = pieces[(*index)++];
      return sink.write(piece.data(), piece.size());
    });
  });
  server_->Delete("/api/delete", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    deletes_.push_back(parse_json(req.body));
    res.status = delete_status_;
    if (delete_status_ >= 400) res.set_content(R"({"error":"model not found"})", "application/json");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  wait_until_listening(*server_);
}

FakeEngineApi::~FakeEngineApi() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

json FakeEngineApi::runtime_record(const std::string& models_dir) const {
  return json{{"host", "127.0.0.1"}, {"port", port_}, {"models_dir", models_dir}, {"pid", 1}};
}

void FakeEngineApi::set_models(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  models_ = std::move(names);
}

void FakeEngineApi::set_pull_script(std::vector<std::string> pieces, std::vector<size_t> holds) {
  std::lock_guard lock(mutex_);
  pieces_ = std::move(pieces);
  holds_.assign(holds.begin(), holds.end());
  held_at_ = -1;
}

bool FakeEngineApi::wait_pull_held(size_t pieces, int timeout_ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return held_at_ == static_cast<long>(pieces); });
}

void FakeEngineApi::release_pull() {
  {
    std::lock_guard lock(mutex_);
    if (!holds_.empty()) holds_.pop_front();
    held_at_ = -1;
  }
  changed_.notify_all();
}

void FakeEngineApi::set_delete_status(int status) {
  std::lock_guard lock(mutex_);
  delete_status_ = status;
}

std::vector<json> FakeEngineApi::pull_bodies() const {
  std::lock_guard lock(mutex_);
  return pulls_;
}

std::vector<json> FakeEngineApi::delete_bodies() const {
  std::lock_guard lock(mutex_);
  return deletes_;
}

}  // namespace brelvo::testing
