#include "changes/change_service.h"
#include "server/http.h"

#include <atomic>

namespace brelvo {
namespace {

Response wait_for_changes(ChangeFeed& feed, const Request& req) {
  auto query = FieldsReader::query(req);
  std::optional<std::string> name = query.optional_string("feed");
  std::optional<std::int64_t> since = query.optional_int("since");
  if (since && *since < 0)
    query.add_problem("since", "Input should be greater than or equal to 0", "greater_than_equal");
  query.finish();
  std::optional<std::uint64_t> count;
  if (since) count = static_cast<std::uint64_t>(*since);
  // A page that is gone frees its worker at once, not when the wait runs out.
  std::atomic<bool> gone{false};
  struct Watch {
    PeerGone* peer;
    ~Watch() {
      if (peer) peer->on_gone({});
    }
  } watch{req.peer.get()};
  if (watch.peer)
    watch.peer->on_gone([&gone, &feed] {
      gone = true;
      feed.wake();
    });
  return Response::json_body(feed.wait(name, count, &gone).to_json());
}

}  // namespace

void register_changes_routes(Router& router, ChangeFeed& feed) {
  add_routes(router, feed, {{"GET", "/changes", wait_for_changes}});
}

}  // namespace brelvo
