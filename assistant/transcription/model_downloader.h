// Downloads one speech model at a time into the model-hub cache, in the background, with a
// status that the settings screen polls. One instance per backend process. Safe from any
// thread: one lock guards the state, and the status is a copy taken under it.
#pragma once

#include "common/json_text.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace brelvo::transcription {

struct DownloadStatus {
  std::optional<std::string> model;
  std::string engine = "whisper";
  std::string status = "idle";  // "idle", "downloading", "done" or "error"
  std::optional<std::string> error;
};

// {model, engine, status, error}, absent values as null.
json to_json(const DownloadStatus& status);

// A start refused because another model is downloading.
struct DownloadBusy : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ModelDownloader {
 public:
  ModelDownloader();
  // Does not wait for a running download: its thread finishes on its own (or with the process).
  ~ModelDownloader();
  ModelDownloader(const ModelDownloader&) = delete;
  ModelDownloader& operator=(const ModelDownloader&) = delete;

  // Starts downloading `model` (stripped) for `engine` on a background thread and answers the
  // status. Throws std::invalid_argument "model must not be empty" or "unknown engine: {engine}";
  // while a download runs, answers its status for the same model and engine, and throws
  // DownloadBusy "already downloading '{model}'" for any other. Ids that the cache refuses end
  // in the "error" status, before any address or path is built from them.
  DownloadStatus start(const std::string& model, const std::string& engine = "whisper");

  // The current status.
  DownloadStatus status() const;

  // Makes the checked 8-bit copy of Whisper `model` in the background when its F16 file is
  // already in the cache but has neither a copy nor a rejection marker: models downloaded by an
  // earlier version, or by a recording start. Returns at once; never throws.
  void prepare_cached(const std::string& model);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brelvo::transcription
