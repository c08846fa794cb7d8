#include "transcription/model_downloader.h"

#include "common/text.h"
#include "transcription/engines.h"
#include "transcription/hub_cache.h"
#include "transcription/hub_client.h"
#include "transcription/model_catalogue.h"
#include "transcription/quantized_weights.h"

#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace brelvo::transcription {

struct ModelDownloader::State {
  mutable std::mutex mutex;
  DownloadStatus current;
  // Makers of 8-bit copies take turns: each holds two models in memory while it checks.
  std::mutex quantize_mutex;
};

namespace {

// The Whisper file downloaded, for the 8-bit copy; nullopt for other engines.
std::optional<fs::path> download(const std::string& model, const std::string& engine) {
  if (engine == "parakeet") {
    if (!is_valid_repo_id(model)) throw std::invalid_argument("not a model-hub repository id: " + model);
    snapshot_download(model);
    return std::nullopt;
  }
  const auto spec = resolve_whisper_model(model);
  if (!spec) throw std::invalid_argument("unknown Whisper model: " + model);
  return hub_download(spec->repo, spec->file);
}

// One copy at a time, at a lower priority so that it yields the cores to recording (threads
// whisper.cpp starts from here inherit it).
void make_copy(std::mutex& turns, const fs::path& whisper_file, const fs::path& dir) {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  std::lock_guard turn(turns);
  make_quantized_weights(whisper_file, load_check_clip(), dir);
}

}  // namespace

json to_json(const DownloadStatus& status) {
  return json{{"model", status.model ? json(*status.model) : json(nullptr)},
              {"engine", status.engine},
              {"status", status.status},
              {"error", status.error ? json(*status.error) : json(nullptr)}};
}

ModelDownloader::ModelDownloader() : state_(std::make_shared<State>()) {}

ModelDownloader::~ModelDownloader() = default;

DownloadStatus ModelDownloader::start(const std::string& raw_model, const std::string& engine) {
  const std::string model = trim(raw_model);
  if (model.empty()) throw std::invalid_argument("model must not be empty");
  if (!is_engine_id(engine)) throw std::invalid_argument("unknown engine: " + engine);

  std::lock_guard lock(state_->mutex);
  auto& current = state_->current;
  if (current.status == "downloading") {
    if (current.model == model && current.engine == engine) return current;
    throw DownloadBusy("already downloading '" + current.model.value_or("") + "'");
  }
  current.model = model;
  current.engine = engine;
  current.status = "downloading";
  current.error.reset();
  // The thread owns a share of the state, so it may outlive this object without harm.
  std::thread([state = state_, model, engine] {
    std::string failure;
    bool ok = false;
    std::optional<fs::path> whisper_file;
    fs::path q8_dir;
    try {
      whisper_file = download(model, engine);
      q8_dir = quantized_weights_dir();
      ok = true;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    {
      std::lock_guard lock(state->mutex);
      state->current.status = ok ? "done" : "error";
      if (!ok) state->current.error = failure;
    }
    if (!ok || !whisper_file) return;
    // After "done": the 8-bit copy never holds up the answer.
    make_copy(state->quantize_mutex, *whisper_file, q8_dir);
  }).detach();
  return current;
}

void ModelDownloader::prepare_cached(const std::string& raw_model) {
  try {
    const auto spec = resolve_whisper_model(trim(raw_model));
    if (!spec) return;
    const auto file = cached_file(spec->repo, spec->file);
    if (!file) return;
    const fs::path dir = quantized_weights_dir();
    const auto copy = quantized_path_for(*file, dir);
    const auto marker = rejected_marker_for(*file, dir);
    if (!copy || !marker || fs::exists(*copy) || fs::exists(*marker)) return;
    std::thread([state = state_, file = *file, dir] { make_copy(state->quantize_mutex, file, dir); }).detach();
  } catch (...) {
    // An unreadable cache only means no copy now; the next start tries again.
  }
}

DownloadStatus ModelDownloader::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->current;
}

}  // namespace brelvo::transcription
