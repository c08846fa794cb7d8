#include "server/http.h"
#include "services/diagnostics_service.h"

namespace brelvo {
namespace {

Response health_status(DiagnosticsService& svc, const Request&) {
  return Response::json_body(svc.health());
}

}  // namespace

void register_health_routes(Router& router, DiagnosticsService& svc) {
  add_routes(router, svc, {{"GET", "/health", health_status, /*guarded=*/false}});
}

}  // namespace brelvo
