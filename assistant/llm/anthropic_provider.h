// The provider for the Anthropic Messages API ("anthropic"). It does not classify failures:
// every failure is a plain ProviderError. One object per use, on one thread.
#pragma once

#include "common/http_call.h"
#include "llm/call_pacing.h"
#include "llm/provider.h"

namespace brelvo {

class AnthropicProvider : public LLMProvider {
 public:
  struct Options {
    std::optional<std::string> base_url;  // absent: the public API endpoint
    // The total bounds the whole of a completion, its rate-limit waits included.
    http_call::Timeouts completion_timeouts{};
    http_call::Timeouts listing_timeouts{std::chrono::milliseconds(10000), std::chrono::milliseconds(30000)};
    CallPacing pacing;
  };

  // Without `api_key` the key comes from ANTHROPIC_API_KEY; without either every call fails
  // with ProviderError before sending anything. Throws ProviderError for an empty model or a
  // base URL that is not an http(s) URL.
  AnthropicProvider(std::string model, std::optional<std::string> api_key, Options options);
  AnthropicProvider(std::string model, std::optional<std::string> api_key)
      : AnthropicProvider(std::move(model), std::move(api_key), Options()) {}

  // `json_schema` and `keep_alive` are ignored. A 429 or 503 with Retry-After is waited out
  // (CallBudget). Throws ProviderError "anthropic call failed: ...".
  LLMResponse complete(const std::vector<LLMMessage>& messages, const CompleteOptions& options = {}) override;

  // Every page of the listing; throws ProviderError "anthropic model list failed: ...".
  std::vector<std::string> list_models() override;

 private:
  std::vector<std::string> headers() const;

  std::optional<std::string> api_key_;
  std::string base_url_;
  http_call::Timeouts completion_timeouts_;
  http_call::Timeouts listing_timeouts_;
  CallPacing pacing_;
};

inline constexpr const char* kAnthropicDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr const char* kAnthropicVersion = "2023-06-01";

}  // namespace brelvo
