#include "diagnostics/diagnostics_service.h"
#include "server/http.h"

namespace brelvo {

void register_metrics_routes(Router& router, DiagnosticsService& svc) {
  router.get("/metrics", [&svc](const Request&) { return Response::json_body(svc.metrics()); });
}

}  // namespace brelvo
