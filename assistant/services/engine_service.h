// The local model engine and the speech models as the settings screen drives them: the engine's
// status, its install and the model pull (each on a worker of its own, so an hour-long pull holds
// back nothing), model search, choice and removal, and the speech-model downloads. The install
// and pull records, their locks, flags and pools belong to the service; the speech-model
// downloader is the application's. Refusals throw EngineRequestRefused (400), EngineNotRunning
// (503) or EnginePullBusy (409). Safe from any thread.
#pragma once

#include "common/pools.h"
#include "engine/installer.h"
#include "services/facilities.h"
#include "transcription/model_downloader.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace brelvo {

// The managed engine's install, as its status route shows it; replaced at each start.
struct EngineInstallState {
  bool active = false;
  std::optional<int> percent;
  std::optional<std::uint64_t> received_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error;
  bool done = false;
};

// The model pull of the managed engine, as its status route shows it; replaced at each start.
struct EnginePullState {
  bool active = false;
  std::optional<std::string> model;
  std::string status;
  std::optional<int> percent;
  std::optional<std::string> error;
  bool done = false;
  bool cancelled = false;
};

// A request naming no model, or an unknown speech engine.
struct EngineRequestRefused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// "the local engine is not running".
struct EngineNotRunning : std::runtime_error {
  EngineNotRunning() : std::runtime_error("the local engine is not running") {}
};

// "a model pull is already in progress".
struct EnginePullBusy : std::runtime_error {
  EnginePullBusy() : std::runtime_error("a model pull is already in progress") {}
};

// What the service is built from: the installer's settings and the speech-model downloader,
// which it owns from then on (never null).
struct EngineParts {
  engine::InstallerSettings installer;
  std::unique_ptr<transcription::ModelDownloader> downloader;
};

class EngineService {
 public:
  EngineService(Facilities& facilities, EngineParts parts);

  json status() const;
  // Starts the install unless the engine is there or an install runs: {ok, already|started}.
  json start_install();
  json install_status() const;
  // Starts pulling `model` (trimmed) into the running engine: {ok, started, model}.
  json start_pull(const std::string& model);
  json pull_status() const;
  void cancel_pull();
  json recommend() const;
  // {ok, results} from the model hub, or {ok: false, results: [], error}.
  json search(const std::string& query, std::optional<std::int64_t> limit) const;
  // Makes `model` (trimmed) the managed engine's model: {ok, model}.
  json select_model(const std::string& model);
  // Removes `model` (trimmed) from the running engine: {ok, model} or {ok: false, error}.
  json delete_model(const std::string& model);

  // The speech models: a download started, its status, and the engines there are.
  json start_download(const std::string& model, const std::string& engine);
  json download_status(const std::string& model, const std::string& engine) const;
  json speech_engines() const;

  // The backend is stopping: a running install or pull is abandoned, not waited for, and no new
  // one starts.
  void stop_nowait();

 private:
  void run_install();
  void run_pull(const std::string& base, const std::string& model);

  Facilities& f_;
  const engine::InstallerSettings installer_;
  std::unique_ptr<transcription::ModelDownloader> downloader_;
  mutable std::mutex install_lock_;
  EngineInstallState install_;  // active false, percent, error null, done false
  std::atomic<bool> install_abandon_{false};
  mutable std::mutex pull_lock_;
  EnginePullState pull_;  // active false, model null, status "", percent, error null, done, cancelled false
  std::atomic<bool> pull_cancel_{false};
  // Last: destroyed first, so a running install or pull ends while the records are still there.
  SingleWorkerPool install_pool_{"engine-install"};
  SingleWorkerPool pull_pool_{"engine-pull"};
};

}  // namespace brelvo
