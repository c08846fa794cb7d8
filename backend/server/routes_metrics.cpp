/*
 * Answers GET /metrics with the JSON that DiagnosticsService reports at that moment; the request
 * itself is not read.
 */
#include "server/http.h"
#include "services/diagnostics_service.h"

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
