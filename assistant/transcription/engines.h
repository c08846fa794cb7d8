// The speech-to-text engine catalogue shown in the settings, the engines' availability, and the
// one place that builds an engine by id. Safe from any thread.
#pragma once

#include "common/json_text.h"
#include "transcription/hub_client.h"
#include "transcription/transcriber.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brelvo::transcription {

// (true, nullopt) when the Whisper engine library is usable, else (false, why not).
std::pair<bool, std::optional<std::string>> whisper_supported();

struct EngineSpec {
  const char* id;
  const char* label;
  const char* description;
  std::pair<bool, std::optional<std::string>> (*supported)();
  const char* default_model;
  std::vector<const char*> models;
};

// The catalogue, in display order: "whisper", then "parakeet".
const std::vector<EngineSpec>& engines();

// Whether `id` names an engine of the catalogue.
bool is_engine_id(const std::string& id);

// One entry of list_engines.
struct EngineEntry {
  std::string id;
  std::string label;
  std::string description;
  bool available = false;
  std::optional<std::string> reason;
  std::string default_model;
  std::vector<std::string> models;
};

// {id, label, description, available, reason (null when none), default_model, models}.
json to_json(const EngineEntry& entry);

// Every engine in catalogue order, availability checked at this call.
std::vector<EngineEntry> list_engines();

// Builds the engine `engine` ("whisper" or "parakeet") with `model`, loading (and perhaps first
// downloading) the model: slow, call it off the HTTP event loop. Throws std::invalid_argument
// "unknown backend: {engine}" for other ids, and the engine's own errors.
std::unique_ptr<Transcriber> build_transcriber(const std::string& engine, const std::string& model);

// The same, with a model download that `cancel` stops: it then throws DownloadCancelled
// (hub_client.h) and leaves the partial file for the next build. Loading itself runs to its end.
std::unique_ptr<Transcriber> build_transcriber(const std::string& engine, const std::string& model,
                                               const DownloadCancel& cancel);

}  // namespace brelvo::transcription
