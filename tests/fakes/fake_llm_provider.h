// A real OpenAI-compatible provider pointed at a fake language-model server, for the tests that
// drive the language-model layer end to end (the test links assistant_llm).
#pragma once

#include "fakes/fake_llm_server.h"
#include "llm/openai_provider.h"

#include <memory>

namespace brelvo::testing {

inline std::unique_ptr<OpenAICompatibleProvider> fake_openai_provider(const FakeLlmServer& server) {
  OpenAICompatibleProvider::Options o;
  o.api_key = "k";
  o.base_url = server.base_url();
  o.provider_label = "openai_compatible";
  return std::make_unique<OpenAICompatibleProvider>("m", o);
}

}  // namespace brelvo::testing
