// The one interface through which the backend asks a language model anything: chat turns in,
// one reply out, with three error kinds that callers can tell apart (input too long, model not
// loadable, everything else). `build_provider` turns the language-model settings into a provider.
// A provider object is cheap, holds no shared state and belongs to the thread that built it;
// any number of providers may run calls at the same time.
#pragma once

#include "common/json_text.h"
#include "config/app_config.h"
#include "llm/call_pacing.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvo {

// One chat turn. Callers build only "user" and "assistant" turns; the system text travels apart.
struct LLMMessage {
  std::string role;
  std::string content;
};

// The result of one completion.
struct LLMResponse {
  std::string text;      // the reply with surrounding whitespace removed; may be empty
  std::string model;     // the model the provider was built with (not what the server reports)
  std::string provider;  // the provider's `name()`
};

// Any configuration or call failure of any provider. Messages never carry a model's reply.
class ProviderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The prompt plus the requested completion does not fit the model's context window. The
// map-reduce callers catch exactly this one to split their input.
class ContextLengthError : public ProviderError {
 public:
  using ProviderError::ProviderError;
};

// The model could not be reached, did not answer in time, or asked to be asked later (a rate
// limit): the same call may well succeed later, unlike a refusal of the request itself.
class TransientProviderError : public ProviderError {
 public:
  using ProviderError::ProviderError;
};

// The server was reached but cannot load or serve the selected model.
class ModelUnavailableError : public ProviderError {
 public:
  explicit ModelUnavailableError(const std::string& message, std::optional<std::string> architecture = std::nullopt)
      : ProviderError(message), architecture(std::move(architecture)) {}
  std::optional<std::string> architecture;  // the unsupported architecture the server named
};

// The arguments of `complete`, passed by name.
struct CompleteOptions {
  std::optional<std::string> system;  // absent or empty: no system text is sent
  std::int64_t max_tokens = 2000;     // the completion budget
  double temperature = 0.0;
  // A JSON Schema the reply should conform to; providers without constrained output ignore it.
  // Callers parse every reply defensively either way.
  std::optional<json> json_schema;
  // How long the local engine keeps the model loaded after the call (e.g. "30m"); only the
  // OpenAI-compatible provider built for "ollama" sends it.
  std::optional<std::string> keep_alive;
};

class LLMProvider {
 public:
  virtual ~LLMProvider() = default;
  LLMProvider(const LLMProvider&) = delete;
  LLMProvider& operator=(const LLMProvider&) = delete;

  // "anthropic", or the provider id an OpenAI-compatible provider was built for.
  const std::string& name() const { return name_; }
  // Never empty.
  const std::string& model() const { return model_; }

  // Completes `messages` (in conversation order, alternating, ending with a user turn).
  // Throws ContextLengthError, ModelUnavailableError or ProviderError; every failure of the
  // transport, the HTTP status or the reply decoding reaches the caller as one of these.
  // An empty reply is not an error here.
  virtual LLMResponse complete(const std::vector<LLMMessage>& messages, const CompleteOptions& options = {}) = 0;

  // The server's model ids sorted ascending. The base answers an empty list (listing is
  // optional); the concrete providers throw ProviderError when the listing fails.
  virtual std::vector<std::string> list_models() { return {}; }

 protected:
  // Throws ProviderError "a model name is required" when `model` is empty.
  LLMProvider(std::string name, std::string model);

 private:
  std::string name_;
  std::string model_;
};

// A new provider for one use, from the language-model settings: provider id (trimmed and
// lower-cased), model, key (`secrets` first, then the environment; `secrets` may be null) and
// base URL (the managed engine's published address for a managed "ollama"). Throws
// ProviderError before any network traffic when the settings cannot work (unknown id, no model,
// managed engine not running, "openai_compatible" without a base URL).
// The Anthropic provider gets its base address from ANTHROPIC_BASE_URL when that is set.
// `completion_total`, when given, bounds each completion exchange as a whole, measured on the
// clock of `pacing`, whose sleep waits out rate limits.
std::unique_ptr<LLMProvider> build_provider(const LLMConfig& config, SecretReader* secrets,
                                            std::optional<std::chrono::milliseconds> completion_total = std::nullopt,
                                            CallPacing pacing = {});

// Whether `id` (already trimmed and lower-cased) is one of the four provider ids.
bool is_known_provider(std::string_view id);
// "unknown provider '<id>'. Expected one of: anthropic, openai, ollama, openai_compatible."
std::string unknown_provider_message(const std::string& id);

// Splits a text in two for map-reduce: at the middle line break when it has several lines
// (that break is dropped), else at the separator nearest the middle, else hard at the middle
// code point. Concatenated, the parts give the input back (less at most one line break).
// nullopt when the text has fewer than two code points.
std::optional<std::pair<std::string, std::string>> halve_text(std::string_view text);

// Failure classification of a failed call's text (the server's error message or the transport
// failure's description) and, for overflow, the `code` of the server's error object.
bool is_context_overflow(std::string_view failure, const std::optional<std::string>& error_code);
bool is_model_unavailable(std::string_view failure);
// The name in "model architecture: '<name>'" (case ignored), or nullopt.
std::optional<std::string> model_architecture(std::string_view failure);

}  // namespace brelvo
