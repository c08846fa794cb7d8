// Cost of the checks that run on the recorder's path for every finished transcript line: the
// voice-trigger matcher against the default rules and the question gate with user names.
#include "llm/questions.h"
#include "triggers/trigger_rules.h"

#include <benchmark/benchmark.h>

namespace {

const char* kLine = "Okay so the rollout plan looks fine to me, but we still need the numbers from finance first";

void BM_MatchRulesDefaults(benchmark::State& state) {
  const brelvo::json rules = brelvo::default_triggers();
  for (auto _ : state) benchmark::DoNotOptimize(brelvo::match_rules(kLine, rules));
}
BENCHMARK(BM_MatchRulesDefaults);

void BM_LooksLikeQuestionNoNames(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(brelvo::looks_like_question(kLine, {}));
}
BENCHMARK(BM_LooksLikeQuestionNoNames);

void BM_LooksLikeQuestionTwoNames(benchmark::State& state) {
  const std::vector<std::string> names = {"Tobran", "Tob"};
  for (auto _ : state) benchmark::DoNotOptimize(brelvo::looks_like_question(kLine, names));
}
BENCHMARK(BM_LooksLikeQuestionTwoNames);

}  // namespace

BENCHMARK_MAIN();
