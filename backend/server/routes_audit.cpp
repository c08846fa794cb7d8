#include "server/app.h"

#include <algorithm>

namespace brelvo {

std::size_t view_limit(const Request& req) {
  auto query = FieldsReader::query(req);
  std::int64_t limit = query.int_or("limit", 200);
  query.finish();
  return static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 1000));
}

void register_audit_routes(App& app) {
  AppState& st = app.state;
  app.router.get("/audit", [&st](const Request& req) {
    return Response::json_body(json{{"events", st.audit->tail(view_limit(req))}});
  });
}

}  // namespace brelvo
