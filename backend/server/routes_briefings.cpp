#include "server/http.h"
#include "services/integration_service.h"

namespace brelvo {
namespace {

Response digest(IntegrationService& svc, const Request& req) {
  auto body = FieldsReader::body(req, true);
  std::string period = body.string_or("period", "today");
  auto capability = body.optional_string("capability");
  body.finish();
  return Response::json_body(svc.start_digest(period, capability));
}

Response briefings(IntegrationService& svc, const Request& req) {
  auto query = FieldsReader::query(req);
  std::int64_t limit = query.int_or("limit", 30);
  query.finish();
  return Response::json_body(json{{"briefings", svc.briefings(limit)}});
}

Response ask(IntegrationService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  std::string question = body.required_string("question");
  std::string period = body.string_or("period", "week");
  auto capability = body.optional_string("capability");
  body.finish();
  return Response::json_body(svc.start_ask(question, period, capability));
}

}  // namespace

void register_briefing_routes(Router& router, IntegrationService& svc) {
  add_routes(router, svc,
             {
                 {"POST", "/integrations/digest", digest},
                 {"GET", "/integrations/briefings", briefings},
                 {"POST", "/integrations/ask", ask},
             });
}

}  // namespace brelvo
