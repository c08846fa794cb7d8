// The open route the browser lands on after a Microsoft sign-in.
#include "server/http.h"
#include "services/integration_service.h"

namespace brelvo {
namespace {

Response graph_sign_in_callback(IntegrationService& svc, const Request& req) {
  json outcome = svc.graph_callback(req.query_value("state").value_or(""), req.query_value("code").value_or(""),
                                    req.query_value("error").value_or(""));
  if (outcome.value("ok", false))
    return sign_in_result_page(200, "Signed in", "You can close this tab and return to the app.");
  std::string message =
      outcome.contains("error") && outcome["error"].is_string() ? outcome["error"].get<std::string>() : std::string();
  return sign_in_result_page(400, "Sign-in didn't complete",
                             message.empty() ? "Start the sign-in again from the app." : message);
}

}  // namespace

void register_graph_routes(Router& router, IntegrationService& svc) {
  add_routes(router, svc, {{"GET", "/graph/oauth/callback", graph_sign_in_callback, /*guarded=*/false}});
}

}  // namespace brelvo
