#include "common/app_identity.h"
#include "server/app.h"

namespace brelvo {

void register_health_routes(App& app) {
  app.router.get(
      "/health", [](const Request&) { return Response::json_body(json{{"ok", true}, {"version", BACKEND_VERSION}}); },
      /*guarded=*/false);
}

}  // namespace brelvo
