#include "diagnostics/diagnostics_service.h"
#include "server/http.h"

namespace brelvo {

void register_health_routes(Router& router, DiagnosticsService& svc) {
  router.get(
      "/health", [&svc](const Request&) { return Response::json_body(svc.health()); }, /*guarded=*/false);
}

}  // namespace brelvo
