// A provider that builds the real one only at its first `complete` call and reuses it after: a
// caller that mostly needs no model (the field option search) keeps working while the model
// settings are unusable, and no provider is built when no call is made.
#pragma once

#include "llm/provider.h"

#include <functional>
#include <memory>
#include <mutex>

namespace brelvo {

class LazyProvider : public LLMProvider {
 public:
  using Factory = std::function<std::unique_ptr<LLMProvider>()>;

  // `name` and `model` stand in until the real provider exists (an empty model reads "unset").
  LazyProvider(Factory factory, std::string name, std::string model);

  // Builds on first use (a failed build throws to the caller and is tried again next time), then
  // passes the arguments through unchanged.
  LLMResponse complete(const std::vector<LLMMessage>& messages, const CompleteOptions& options = {}) override;

  bool built() const;

 private:
  LLMProvider& real();
  Factory factory_;
  mutable std::mutex mutex_;
  std::unique_ptr<LLMProvider> real_;
};

}  // namespace brelvo
