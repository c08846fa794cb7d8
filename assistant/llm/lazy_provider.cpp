#include "llm/lazy_provider.h"

namespace brelvo {

LazyProvider::LazyProvider(Factory factory, std::string name, std::string model)
    : LLMProvider(std::move(name), model.empty() ? std::string("unset") : std::move(model)),
      factory_(std::move(factory)) {}

LLMProvider& LazyProvider::real() {
  std::lock_guard lock(mutex_);
  if (!real_) {
    if (!factory_) throw ProviderError("no language-model provider configured");
    real_ = factory_();
    if (!real_) throw ProviderError("no language-model provider configured");
  }
  return *real_;
}

LLMResponse LazyProvider::complete(const std::vector<LLMMessage>& messages, const CompleteOptions& options) {
  return real().complete(messages, options);
}

bool LazyProvider::built() const {
  std::lock_guard lock(mutex_);
  return real_ != nullptr;
}

}  // namespace brelvo
