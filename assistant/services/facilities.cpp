/*
 * Reads the data folder from the current configuration and keeps the language model's health up to
 * date, from call outcomes and from a background probe. A recheck claims a generation, runs a tiny
 * completion on the probe pool and hands its verdict back under that same generation.
 */
#include "services/facilities.h"

#include "common/clock.h"

#include <chrono>

namespace brelvo {
namespace {

// How often an unreachable model is tried again, and how long one try may take.
constexpr double kLlmRecheckSeconds = 60.0;
constexpr std::chrono::milliseconds kLlmProbeTimeout{10000};

}  // namespace

std::filesystem::path Facilities::data_dir() const {
  return config.read([](const AppConfig& c) { return c.data_dir(); });
}

void Facilities::record_llm(const std::optional<std::string>& error) const {
  llm_health.record(error, clock ? clock() : epoch_seconds_now());
}

void Facilities::recheck_llm_if_due() const {
  std::optional<std::uint64_t> generation = llm_health.claim_recheck(clock(), kLlmRecheckSeconds);
  if (!generation) return;
  const bool queued = llm_probe_pool.submit([this, generation = *generation] {
    std::optional<LlmHealth> verdict;
    try {
      LLMConfig c = config.read([](const AppConfig& a) { return a.llm; });
      CompleteOptions options;
      options.max_tokens = 5;
      build_sync_provider(c, secrets.get(), kLlmProbeTimeout)
          ->complete({LLMMessage{"user", "Reply with the word: ok"}}, options);
      verdict = LlmHealth{};
    } catch (const std::exception& e) {
      // Any other failure came from a model that answered.
      verdict = unreachable_error(e.what()) ? LlmHealth{false, std::string(e.what())} : LlmHealth{};
    }
    // Built before the verdict is moved into the monitor on the next line.
    json fields{{"reachable", verdict->reachable}, {"error", value_or_null(verdict->error)}};
    llm_health.finish_recheck(generation, std::move(verdict));
    diag.info("llm_recheck", fields);
  });
  // When the pool refuses the job no probe will close the claim, so it is handed back here without
  // a verdict.
  if (!queued) llm_health.finish_recheck(*generation, std::nullopt);
}

}  // namespace brelvo
