// Compaction of a long transcript, and an all-sessions question's catalog, pick and corpus over
// a large library (everything up to the model call).
#include "common/files.h"
#include "sessions/session_questions.h"
#include "sessions/transcript_compaction.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>

namespace brelvo {
namespace {

std::string transcript(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d] ", (i / 3600) % 24, (i / 60) % 60, i % 60);
    text += stamp;
    text += (i / 3) % 2 ? "Others: " : "You: ";
    text += "we agreed to move the launch review to next week and share notes " + std::to_string(i) + "\n";
  }
  return text;
}

void BM_CompactTranscript(benchmark::State& state) {
  std::string text = transcript(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(compact_transcript(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CompactTranscript)->Arg(40'000)->Unit(benchmark::kMillisecond);

void BM_AllSessionsCorpus(benchmark::State& state) {
  char pattern[] = "/tmp/brelvo-bench-XXXXXX";
  fs::path dir = mkdtemp(pattern);
  const int sessions = static_cast<int>(state.range(0));
  std::string body = transcript(300);
  for (int i = 0; i < sessions; ++i) {
    char id[32];
    // Ids stay distinct for the first 3,360 sessions: the day turns over every 28, the month every
    // 336, then the hour moves on. Days stop at 28, so every date is valid. Session 400 becomes
    // 20240309-091400.
    std::snprintf(id, sizeof id, "2024%02d%02d-%02d%02d00", 1 + (i / 28) % 12, 1 + i % 28, 8 + (i / 336) % 10,
                  (i / 28) % 60);
    // Only session 7 contains "roadmap", while "launch review" is in every transcript, so the
    // question has both a rare and a common match.
    write_file_atomic(dir / ("transcript-" + std::string(id) + ".txt"), body + (i == 7 ? "roadmap\n" : ""));
  }
  for (auto _ : state) {
    auto terms = question_terms("What did we decide about the roadmap and the launch review?");
    SessionCatalog catalog = build_catalog(dir, terms);
    Corpus corpus = assemble_corpus(catalog, pick_sessions(catalog, {}));
    benchmark::DoNotOptimize(corpus.text.size() + catalog.text.size());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_AllSessionsCorpus)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace brelvo

BENCHMARK_MAIN();
