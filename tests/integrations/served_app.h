// The backend application built in this process over a private folder (config, queue, a real
// connector store file, secrets in an owner-only file) and served on loopback, with its clock in
// the test's hands. Requests go through real HTTP with the bearer token.
#pragma once

#include "server/app.h"
#include "server/http_server.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

#include <atomic>
#include <memory>
#include <thread>

namespace brelvo::testing {

class ServedApp {
 public:
  // `folder` holds everything; a second app on the same folder sees the same files.
  explicit ServedApp(const fs::path& folder, AppConfig config = {})
      : store_env_("BRELVO_STORE", (folder / "store.db").string()) {
    fs::create_directories(folder);
    config.source_path = folder / "config.json";
    config.queue_path = (folder / "out" / "queue.json").string();
    config.output_dir = (folder / "out").string();
    std::atomic<double>* now = &now_;
    app_ =
        create_app(CreateOptions{.token = "tok",
                                 .config = std::move(config),
                                 .secrets = std::make_shared<TokenStore>(folder / "mcp-tokens.json", nullptr, "tests"),
                                 .clock = [now] { return now->load(); }});
    App* raw = app_.get();
    server_ = std::make_unique<HttpServer>(
        [raw](Request req) { return raw->handle(std::move(req)); },
        [raw](const Request& head) {
          return raw->router.answer_from_head(
              head, PipelineOptions{raw->token, raw->allowed_origins, raw->state.facilities.diag.get()});
        },
        [](const std::string&, const std::string&, int, const std::string&) {});
    port_ = server_->bind("127.0.0.1", 0);
    app_->state.public_port = port_;
    app_->run_startup();
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~ServedApp() {
    server_->stop();
    thread_.join();
    app_->run_shutdown();
    app_.reset();
  }

  AppState& state() { return app_->state; }
  int port() const { return port_; }
  void set_now(double t) { now_ = t; }

  HttpResult request(const std::string& method, const std::string& path, const std::string& body = "") const {
    return http_request(port_, method, path, body, {{"Authorization", "Bearer tok"}});
  }
  HttpResult get(const std::string& path) const { return request("GET", path); }
  HttpResult post(const std::string& path, const json& body = json::object()) const {
    return request("POST", path, dumps_compact(body));
  }

  // Waits until no on-demand sync or grant thread is running.
  bool settle() {
    return wait_until([this] { return app_->state.integrations->threads().running() == 0; }, std::chrono::seconds(60));
  }

  // The audit trail's lines.
  std::vector<json> audit_lines() {
    std::vector<json> out;
    auto text = read_file(app_->state.data_dir() / "audit.log");
    if (!text) return out;
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      if (end > start) out.push_back(parse_json(text->substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

 private:
  ScopedEnv store_env_;
  std::atomic<double> now_{1.0e9};
  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace brelvo::testing
