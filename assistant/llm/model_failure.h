// How a failed language-model call reaches the user: input beyond the context window (413), a
// model the engine cannot load (503), any other provider failure (502). One mapping for every
// caller, so the texts and the log fields stay the same everywhere. Plain functions, any thread.
#pragma once

#include "common/json_text.h"
#include "diagnostics/diag_log.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace brelvo {

// A model call that failed, with the status and text its route answers.
class ModelCallFailed : public std::runtime_error {
 public:
  ModelCallFailed(int status, const std::string& detail) : std::runtime_error(detail), status(status) {}
  int status;
};

// What the failure was doing, for its texts and its log line.
struct ModelFailureContext {
  std::string action;    // "summarize": "can't {action}: this is longer than ..."
  std::string fallback;  // before the provider's text of any other failure: "ask failed: "
  std::string model;
  std::string event;             // the warning's event name
  json fields = json::object();  // the warning's fields; error, reason and the engine tail are added
};

// Logs `context.event` as a warning and throws ModelCallFailed for `failure`: 413 for a context
// overflow, 503 for a model the engine cannot load, 502 for anything else. A ModelCallFailed
// passes through unlogged.
[[noreturn]] void throw_model_failure(const std::exception_ptr& failure, ModelFailureContext context, DiagLog& diag,
                                      const std::filesystem::path& log_dir);

// The 413 and 503 details.
std::string context_overflow_detail(const std::string& action, const std::string& model);
std::string model_unavailable_detail(const std::string& model, const std::optional<std::string>& architecture);

// Last 25 lines (at most 2000 characters) of engine.log in the log folder, or nullopt.
std::optional<std::string> engine_log_tail(const std::filesystem::path& log_dir);

}  // namespace brelvo
