// Our client of the managed local engine's native API (model list, streamed pull, delete, a
// liveness probe) and of the model hub's model search, plus the small rules the engine routes
// share: model presence, progress percents, search limits and the memory-based recommendation.
// Blocking calls, each on its own handle; safe from any thread.
#pragma once

#include "common/json_text.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo::engine {

// A failed call to the engine or the hub: connection, HTTP status, time-out or a reply that is
// not what the call reads. The text says which.
struct EngineApiError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "http://{host}:{port}" of an engine runtime record (host "127.0.0.1" when absent or empty);
// nullopt without a usable port.
std::optional<std::string> native_base(const json& runtime);

// Whether GET /api/tags answers within 2 s.
bool engine_alive(const std::string& base);

// The `name` of each listed model (GET /api/tags, 5 s). Throws EngineApiError.
std::vector<std::string> list_models(const std::string& base);

// DELETE /api/delete of `model` (30 s). Throws EngineApiError.
void delete_model(const std::string& base, const std::string& model);

// What a pull stream left behind.
struct PullOutcome {
  bool succeeded = false;  // a "success" status arrived
  bool cancelled = false;
  std::optional<std::string> error;
};

// Streams POST /api/pull of `model`. `on_progress` gets each line's status and percent. The
// cancel flag is tested before each line and while the stream is silent; a cancel stops the
// transfer. Failures of the request or stream become `error` unless "success" was seen.
PullOutcome pull_model(const std::string& base, const std::string& model, const std::atomic<bool>& cancel,
                       const std::function<void(const std::string& status, std::optional<int> percent)>& on_progress);

// Feeds a pull stream's bytes in whatever pieces they arrive and hands on complete lines; the
// last line needs no newline (`finish`).
class LineSplitter {
 public:
  explicit LineSplitter(std::function<bool(const std::string& line)> on_line) : on_line_(std::move(on_line)) {}
  // False once `on_line` asked to stop.
  bool feed(const char* data, size_t size);
  bool finish();

 private:
  std::function<bool(const std::string&)> on_line_;
  std::string pending_;
  bool stopped_ = false;
};

// received × 100 / total rounded to the nearest whole number, halves to even; nullopt when
// either is zero or absent.
std::optional<int> percent_of(std::optional<std::uint64_t> received, std::optional<std::uint64_t> total);

// Whether `model` is among `listed`: an explicit tag only as itself, a bare name as its
// ":latest" (or itself). An empty name is never present.
bool model_present(const std::vector<std::string>& listed, const std::string& model);

// The search limit: 20 when absent or 0, then clamped to 1..50.
int search_limit(std::optional<std::int64_t> limit);

// The short host name that prefixes a hub model's pull reference.
inline constexpr const char* HUB_PULL_HOST = "hf.co";

// Searches the hub's GGUF models by downloads ({endpoint}/api/models, 10 s) and answers
// [{id, downloads, likes, pull}], in reply order, for each object with a non-empty id.
// Throws EngineApiError.
json search_hub(const std::string& endpoint, const std::string& query, int limit);

struct Recommendation {
  std::string recommended;
  std::vector<std::string> options;
  std::optional<std::uint64_t> ram_bytes;
};

// The model for a machine with `ram_bytes` of memory (nullopt counts as 0).
Recommendation recommend_model(std::optional<std::uint64_t> ram_bytes);

// The machine's physical memory, or nullopt when it cannot be read.
std::optional<std::uint64_t> physical_memory_bytes();

}  // namespace brelvo::engine
