// Microsoft Graph mail sync figures: a 5,000-message mailbox in 50 delta pages from the fake
// Graph on loopback through `run_instance` into an encrypted store.db (time, peak resident
// memory), and the connector's own share of that work (parsing the pages, mapping, sorting) with
// the pages served from memory and nothing stored.
#include "common/files.h"
#include "connectors/msgraph_connector.h"
#include "fakes/fake_microsoft.h"
#include "store/fernet.h"
#include "store/store.h"
#include "sync/sync_engine.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

namespace brelvo {
namespace {

// Builds one mailbox of linked pages and takes it through the connector by two routes. In the
// first, a sync engine fetches the pages from a fake server and writes them to a new store in each
// iteration; in the second, the connector gets the same kind of pages as text from a map. Both
// take their pages from page(), their token from signed_flow() and their folder from BenchDir, and
// both report an error unless 5,000 messages come out. A page is found only under the exact URL
// that the page before it links to.
constexpr int kPages = 50;
constexpr int kPerPage = 100;

// The process id in the path keeps two processes running at once apart. The destructor removes the
// folder with the databases in it, so the next benchmark can use the same path and start empty.
struct BenchDir {
  fs::path path = fs::temp_directory_path() / ("brelvo-graph-bench-" + std::to_string(::getpid()));
  BenchDir() { fs::create_directories(path); }
  ~BenchDir() { fs::remove_all(path); }
};

// Linux gives ru_maxrss in KiB, so 524288 becomes 512.0. It is the high-water mark of the whole
// process: the fake server and earlier runs count too, and it never falls.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Page i (1-based) of the mailbox, linked to the next by absolute links under `base`.
json page(const std::string& base, int i) {
  json value = json::array();
  for (int k = 0; k < kPerPage; ++k) {
    // n runs on across the pages, from 0 to 4999; page 3 starts at 200. The day stays within 10 to
    // 27 and the minute within 10 to 59, so neither needs zero padding.
    int n = (i - 1) * kPerPage + k;
    value.push_back(
        {{"id", "AAMkAG" + std::to_string(n)},
         {"receivedDateTime",
          "2024-03-" + std::to_string(10 + n % 18) + "T08:" + std::to_string(10 + n % 50) + ":00.1234567Z"},
         {"subject", "Quarterly planning follow-up " + std::to_string(n)},
         {"from", {{"emailAddress", {{"name", "Sender"}, {"address", "s" + std::to_string(n % 40) + "@x.com"}}}}},
         {"bodyPreview", std::string(200, 'p')},
         {"body", {{"contentType", "text"}, {"content", std::string(1500, 'b')}}},
         {"conversationId", "conv-" + std::to_string(n / 3)},
         {"webLink", "https://outlook.example/" + std::to_string(n)}});
  }
  json out{{"value", value}};
  // The last page carries a delta link in place of a next link, which ends the walk through the
  // pages.
  if (i < kPages) {
    out["@odata.nextLink"] = base + "/mail/page/" + std::to_string(i + 1);
  } else {
    out["@odata.deltaLink"] = base + "/mail/delta?t=1";
  }
  return out;
}

std::shared_ptr<GraphAuthFlow> signed_flow(const fs::path& dir, const std::string& authority) {
  GraphOAuthConfig config;
  config.client_id = "app-123";
  config.authority = authority;
  auto flow =
      std::make_shared<GraphAuthFlow>(config, std::make_shared<TokenStore>(dir / "tokens.json", nullptr, "bench"));
  // The key ends in the instance id that both benchmarks use.
  flow->store().set("graph-token:bench", json{{"tokens", {{"access_token", "bench-token"}, {"expires_at", 4e9}}}});
  return flow;
}

void BM_GraphMailboxIntoStore(benchmark::State& state) {
  testing::FakeMicrosoft ms;
  ms.accept_token("bench-token");
  BenchDir dir;
  auto flow = signed_flow(dir.path, ms.authority());
  ConnectorInstance probe;
  // Made only to ask for the first page's URL, so it needs the same base as the connectors that do
  // the sync.
  MsGraphConnector shape(probe, MsGraphOptions{.flow = flow, .base = ms.graph_base()});
  for (int i = 1; i <= kPages; ++i)
    ms.script(i == 1 ? shape.initial_mail_url().substr(ms.authority().size()) : "/v1.0/mail/page/" + std::to_string(i),
              {200, page(ms.graph_base(), i)});
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string key = Fernet::generate_key();
    auto cipher = std::make_shared<ColumnCipher>([key](std::string&) { return std::optional<std::string>(key); });
    // The counter gives each iteration its own database file, to go with its own key. In a reused
    // file the messages would already be there and the count of added ones would not reach 5,000.
    auto store = std::shared_ptr<Store>(open_store(dir.path / ("store-" + std::to_string(++round) + ".db"), cipher));
    ConnectorInstance instance;
    instance.instance_id = "bench";
    instance.provider = "msgraph";
    instance.capabilities = {"email"};
    store->upsert_instance(instance);
    auto registry = std::make_shared<ConnectorRegistry>();
    std::string base = ms.graph_base();
    registry->register_type(ConnectorType{
        MsGraphConnector::TYPE_NAME, MsGraphConnector::type_info(), [flow, base](const ConnectorInstance& i) {
          return std::make_unique<MsGraphConnector>(i, MsGraphOptions{.flow = flow, .base = base});
        }});
    SyncEngine engine(SyncEngineOptions{.store = store, .registry = registry});
    state.ResumeTiming();
    InstanceReport report = engine.run_instance("bench");
    state.PauseTiming();
    // ok() is tested first, so at(0) is read only from a successful report; index 0 is the single
    // "email" capability set above.
    if (!report.ok() || report.capabilities.at(0).added != kPages * kPerPage)
      state.SkipWithError("the sync did not store every message");
    // The timer has to run again before the next PauseTiming(). Engine, registry and store are
    // destroyed at the closing brace, hence within the timed part.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPages * kPerPage);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_GraphMailboxIntoStore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GraphConnectorOwnWork(benchmark::State& state) {
  BenchDir dir;
  const std::string base = "https://graph.example/v1.0";
  auto flow = signed_flow(dir.path, "https://login.example");
  std::map<std::string, std::string> texts;
  ConnectorInstance instance;
  instance.instance_id = "bench";
  MsGraphConnector shape(instance, MsGraphOptions{.flow = flow, .base = base});
  for (int i = 1; i <= kPages; ++i)
    texts[i == 1 ? shape.initial_mail_url() : base + "/mail/page/" + std::to_string(i)] = dumps_compact(page(base, i));
  // Parsing happens inside the getter, so it is timed, while the dump to text above is not. at()
  // throws on a URL that is not in the map.
  auto getter = [&texts](const std::string& url, const std::string&) { return json::parse(texts.at(url)); };
  for (auto _ : state) {
    MsGraphConnector connector(instance, MsGraphOptions{.flow = flow, .getter = getter, .base = base});
    // No cursor is passed, so every iteration starts again from the first page.
    SyncResult result = connector.sync(Capability::EMAIL, std::nullopt);
    if (result.items.size() != kPages * kPerPage) state.SkipWithError("not every message was mapped");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kPages * kPerPage);
}
BENCHMARK(BM_GraphConnectorOwnWork)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brelvo

BENCHMARK_MAIN();
