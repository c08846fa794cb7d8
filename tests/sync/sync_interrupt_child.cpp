// A test program: syncs one instance of a paging source (`total` items, `page` per call, the
// cursor is the next index) into the store at argv[1], printing "page <since>" before each page,
// then "done". The content key comes from the Secret Service named by the environment.
#include "connectors/registry.h"
#include "secrets/content_key.h"
#include "store/store.h"
#include "sync/sync_engine.h"

#include <cstdio>
#include <string>

namespace brelvo {
namespace {

class PagingConnector : public Connector {
 public:
  PagingConnector(const ConnectorInstance& instance, int total, int page)
      : Connector({"paging", "Paging", true, {Capability::EMAIL}}, instance), total_(total), page_(page) {}
  AuthResult auth() override { return {true}; }
  SyncResult sync(Capability, const std::optional<std::string>& since) override {
    int start = since ? std::stoi(*since) : 0;
    std::printf("page %d\n", start);
    std::fflush(stdout);
    SyncResult r;
    int end = std::min(start + page_, total_);
    for (int k = start; k < end; ++k) {
      Item item;
      char id[16];
      std::snprintf(id, sizeof id, "s%04d", k);
      item.source_id = id;
      item.ts = k;
      item.subject = "Interrupted secret " + std::string(id);
      item.body = std::string(200, 'b');
      r.items.push_back(std::move(item));
    }
    r.cursor = std::to_string(end);
    r.done = end >= total_;
    return r;
  }

 private:
  int total_, page_;
};

}  // namespace
}  // namespace brelvo

int main(int argc, char** argv) {
  using namespace brelvo;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s STORE INSTANCE TOTAL PAGE\n", argv[0]);
    return 2;
  }
  int total = std::stoi(argv[3]), page = std::stoi(argv[4]);
  const fs::path store_file(argv[1]);
  std::shared_ptr<Store> store = open_store(
      store_file, std::make_shared<ColumnCipher>(content_key_provider(std::make_shared<TokenStore>(), store_file)));
  if (store->cipher().backend() != "fernet") {
    std::fprintf(stderr, "no content key\n");
    return 3;
  }
  auto registry = std::make_shared<ConnectorRegistry>();
  registry->register_type(ConnectorType{
      "PagingConnector", {"paging", "Paging", true, {Capability::EMAIL}}, [total, page](const ConnectorInstance& i) {
        return std::make_unique<PagingConnector>(i, total, page);
      }});
  SyncEngine engine(SyncEngineOptions{.store = store, .registry = registry});
  InstanceReport report = engine.run_instance(argv[2]);
  std::printf("done %s\n", report.ok() ? "ok" : "failed");
  std::fflush(stdout);
  return report.ok() ? 0 : 1;
}
