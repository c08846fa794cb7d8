// The provider for OpenAI chat-completions servers: the hosted OpenAI API, the local engine's
// "/v1" endpoint ("ollama", with a context-budget guard and engine options) and any other
// server speaking the same API. One object per use, on one thread.
#pragma once

#include "common/http_call.h"
#include "llm/call_pacing.h"
#include "llm/provider.h"

namespace brelvo {

class OpenAICompatibleProvider : public LLMProvider {
 public:
  struct Options {
    std::optional<std::string> api_key;         // sent as a bearer credential
    std::optional<std::string> base_url;        // absent: the hosted OpenAI API
    std::optional<std::string> provider_label;  // "openai", "ollama" or "openai_compatible" (the default)
    std::int64_t num_ctx = 0;                   // the local engine's context length; 0 = unset
    // The total bounds the whole of a completion: its retries and rate-limit waits included.
    http_call::Timeouts completion_timeouts{};
    http_call::Timeouts listing_timeouts{std::chrono::milliseconds(10000), std::chrono::milliseconds(30000)};
    CallPacing pacing;
  };

  // Throws ProviderError when the model is empty, no key is given, or the base URL is not an
  // http(s) URL; nothing is sent then.
  OpenAICompatibleProvider(std::string model, Options options);

  // The "ollama" guard may refuse the prompt with ContextLengthError before any request. A call
  // with `json_schema` that fails is sent once more without the schema, in the time left, unless
  // it timed out or was rate-limited; the second failure is the one mapped. A 429 or 503 with
  // Retry-After is waited out (CallBudget). Failures map to ContextLengthError,
  // ModelUnavailableError or ProviderError.
  LLMResponse complete(const std::vector<LLMMessage>& messages, const CompleteOptions& options = {}) override;

  // GET {base}/models; throws ProviderError "{name} model list failed: ...".
  std::vector<std::string> list_models() override;

  const std::string& base_url() const { return base_url_; }
  std::int64_t num_ctx() const { return num_ctx_; }

 private:
  std::vector<std::string> headers() const;

  std::string api_key_;
  std::string base_url_;
  std::int64_t num_ctx_;
  http_call::Timeouts completion_timeouts_;
  http_call::Timeouts listing_timeouts_;
  CallPacing pacing_;
};

// The hosted API's endpoint, used when no base URL is given.
inline constexpr const char* kOpenAIDefaultBaseUrl = "https://api.openai.com/v1";

}  // namespace brelvo
