#include "diagnostics/diagnostics_service.h"
#include "server/http.h"

namespace brelvo {
namespace {

Response metrics_snapshot(DiagnosticsService& svc, const Request&) {
  return Response::json_body(svc.metrics());
}

}  // namespace

void register_metrics_routes(Router& router, DiagnosticsService& svc) {
  add_routes(router, svc, {{"GET", "/metrics", metrics_snapshot}});
}

}  // namespace brelvo
