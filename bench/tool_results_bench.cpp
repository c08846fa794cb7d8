// Tool-result and argument figures: `summarize` over a 5 MB JSON result (a page of 5,000 issues),
// over 1 MB of braces with no valid JSON (the salvage scan's bound on failed attempts), and over
// 1 MB of an object that never closes; `find_ungrounded_arguments` over a 200,000-character corpus;
// `extract_options` over a 2 MB lookup result with 10,000 candidates; `rank_lookup_tools` over 200
// tools.
#include "llm/field_options.h"
#include "llm/tool_args.h"
#include "plugins/result_summary.h"

#include <benchmark/benchmark.h>

#include <random>

namespace brelvo {
namespace {

std::string issue_page(std::size_t min_bytes) {
  json issues = json::array();
  std::string text;
  for (int i = 0; text.size() < min_bytes; ++i) {
    issues.push_back({{"id", std::to_string(10000 + i)},
                      {"key", "OPS-" + std::to_string(i)},
                      {"self", "https://api.atlassian.com/ex/jira/1a2b3c4d/rest/api/3/issue/" + std::to_string(i)},
                      {"fields",
                       {{"summary", "Issue number " + std::to_string(i) + " about the login page and its errors"},
                        {"status", {{"name", "To Do"}, {"id", "1"}, {"statusCategory", {{"key", "new"}}}}},
                        {"labels", json::array({"web", "login", "bug"})},
                        {"description", std::string(700, 'd')}}}});
    if (i % 500 == 0) text = dumps_compact(json{{"issues", issues}});
  }
  return dumps_compact(json{{"issues", issues}});
}

void BM_SummarizeLargeResult(benchmark::State& state) {
  const json content = json::array({issue_page(5 << 20)});
  for (auto _ : state) benchmark::DoNotOptimize(summarize("searchJiraIssues", content, nullptr));
  state.SetBytesProcessed(state.iterations() * content[0].get_ref<const std::string&>().size());
}
BENCHMARK(BM_SummarizeLargeResult)->Unit(benchmark::kMillisecond);

void BM_SummarizeBraces(benchmark::State& state) {
  const json content = json::array({std::string(1 << 20, '{')});
  for (auto _ : state) benchmark::DoNotOptimize(summarize("createIssue", content, nullptr));
}
BENCHMARK(BM_SummarizeBraces)->Unit(benchmark::kMillisecond);

void BM_SummarizeUnclosedObjects(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += "{\"a\": [";
  const json content = json::array({text});
  for (auto _ : state) benchmark::DoNotOptimize(summarize("createIssue", content, nullptr));
}
BENCHMARK(BM_SummarizeUnclosedObjects)->Unit(benchmark::kMillisecond);

void BM_FindUngrounded(benchmark::State& state) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> letter(0, 25);
  std::vector<std::string> texts;
  std::size_t total = 0;
  while (total < 200000) {
    std::string t;
    for (int i = 0; i < 2000; ++i) t += static_cast<char>(i % 9 == 8 ? ' ' : 'a' + letter(rng));
    total += t.size();
    texts.push_back(std::move(t));
  }
  const json schema = json::parse(R"({"properties": {"issueType": {"enum": ["Task", "Epic"]}},
    "required": ["projectKey", "cloudId", "accountId", "issueType", "parentKey"]})");
  const json args = {{"projectKey", "ZZQQ"},
                     {"cloudId", "0f9e8d7c-6b5a-4321"},
                     {"accountId", "557058:abcdef"},
                     {"issueType", "Task"},
                     {"parentKey", "QQZZ-1"},
                     {"summary", "A title"},
                     {"description", "Replace with the actual description"}};
  for (auto _ : state) benchmark::DoNotOptimize(find_ungrounded_arguments(args, schema, texts));
}
BENCHMARK(BM_FindUngrounded)->Unit(benchmark::kMillisecond);

void BM_ExtractOptions(benchmark::State& state) {
  json users = json::array();
  for (int i = 0; i < 10000; ++i)
    users.push_back({{"accountId", "557058:" + std::to_string(1000000 + i)},
                     {"accountType", "atlassian"},
                     {"displayName", "User Number " + std::to_string(i)},
                     {"emailAddress", "user" + std::to_string(i) + "@example.com"},
                     {"active", true},
                     {"avatarUrls", {{"48x48", "https://avatar.example/" + std::to_string(i) + ".png"}}},
                     {"notes", std::string(60, 'n')}});
  const std::vector<std::string> texts = {dumps_compact(users)};
  for (auto _ : state) benchmark::DoNotOptimize(extract_options(texts, "assigneeAccountId", "", 10000));
  state.SetBytesProcessed(state.iterations() * texts[0].size());
}
BENCHMARK(BM_ExtractOptions)->Unit(benchmark::kMillisecond);

void BM_RankLookupTools(benchmark::State& state) {
  std::vector<mcp::ToolMeta> tools;
  const char* nouns[] = {"Projects", "Issues", "Users", "Boards", "Sprints", "Pages", "Spaces", "Comments"};
  for (int i = 0; i < 200; ++i) {
    mcp::ToolMeta t;
    t.name = std::string(i % 2 ? "get" : "list") + nouns[i % 8] + std::to_string(i);
    t.description = "Returns the " + std::string(nouns[(i + 3) % 8]) + " visible to the caller, with paging. " +
                    std::string(200, 'x');
    t.input_schema = json::parse(R"({"type": "object", "properties": {"cloudId": {"type": "string"},
      "query": {"type": "string"}, "limit": {"type": "integer"}}})");
    tools.push_back(std::move(t));
  }
  for (auto _ : state) benchmark::DoNotOptimize(rank_lookup_tools("projectKey", "The key of the project", tools));
}
BENCHMARK(BM_RankLookupTools)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelvo

BENCHMARK_MAIN();
