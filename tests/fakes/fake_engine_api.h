// A stand-in for the managed local engine's native API on 127.0.0.1 (a port the system picks):
// GET /api/tags, a streamed POST /api/pull that sends scripted pieces of JSON lines (and can
// hold after any piece until released), and DELETE /api/delete. Safe to drive from the test
// thread while its own threads answer.
#pragma once

#include "common/json_text.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace brelvo::testing {

class FakeEngineApi {
 public:
  FakeEngineApi();
  ~FakeEngineApi();
  FakeEngineApi(const FakeEngineApi&) = delete;
  FakeEngineApi& operator=(const FakeEngineApi&) = delete;

  int port() const { return port_; }
  // The content of an engine runtime file that points here.
  json runtime_record(const std::string& models_dir = "/tmp/models") const;

  void set_models(std::vector<std::string> names);
  // The body of the next pull: these pieces in order, each sent on its own; after each count of
  // pieces in `holds` (ascending) the stream stops until `release_pull`.
  void set_pull_script(std::vector<std::string> pieces, std::vector<size_t> holds = {});
  // Waits until the pull stream is held after `pieces` pieces; false after `timeout_ms`.
  bool wait_pull_held(size_t pieces, int timeout_ms = 30000);
  void release_pull();
  // Status of the delete call (200 by default).
  void set_delete_status(int status);

  std::vector<json> pull_bodies() const;
  std::vector<json> delete_bodies() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> models_;
  std::vector<std::string> pieces_;
  std::deque<size_t> holds_;
  long held_at_ = -1;
  bool stopping_ = false;
  int delete_status_ = 200;
  std::vector<json> pulls_, deletes_;
};

}  // namespace brelvo::testing
