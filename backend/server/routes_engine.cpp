#include "server/http.h"
#include "services/engine_service.h"

namespace brelvo {
namespace {

// The body's `model`; a body of the wrong shape answers 422 before anything else runs.
std::string model_field(const Request& req) {
  auto fields = FieldsReader::body(req);
  std::string model = fields.required_string("model");
  fields.finish();
  return model;
}

Response engine_status(EngineService& svc, const Request&) {
  return Response::json_body(svc.status());
}

Response install(EngineService& svc, const Request&) {
  return Response::json_body(svc.start_install());
}

Response install_status(EngineService& svc, const Request&) {
  return Response::json_body(svc.install_status());
}

Response pull(EngineService& svc, const Request& req) {
  return Response::json_body(svc.start_pull(model_field(req)));
}

Response pull_status(EngineService& svc, const Request&) {
  return Response::json_body(svc.pull_status());
}

Response pull_cancel(EngineService& svc, const Request&) {
  svc.cancel_pull();
  return Response::json_body(json{{"ok", true}});
}

Response recommend(EngineService& svc, const Request&) {
  return Response::json_body(svc.recommend());
}

Response search(EngineService& svc, const Request& req) {
  auto fields = FieldsReader::query(req);
  const std::string q = fields.string_or("q", "");
  const auto limit = fields.optional_int("limit");
  fields.finish();
  return Response::json_body(svc.search(q, limit));
}

Response select_model(EngineService& svc, const Request& req) {
  return Response::json_body(svc.select_model(model_field(req)));
}

Response delete_model(EngineService& svc, const Request& req) {
  return Response::json_body(svc.delete_model(model_field(req)));
}

}  // namespace

void register_engine_routes(Router& router, EngineService& svc) {
  add_routes(router, svc,
             {
                 {"GET", "/engine/status", engine_status},
                 {"POST", "/engine/install", install},
                 {"GET", "/engine/install/status", install_status},
                 {"POST", "/engine/pull", pull},
                 {"GET", "/engine/pull/status", pull_status},
                 {"POST", "/engine/pull/cancel", pull_cancel},
                 {"GET", "/engine/recommend", recommend},
                 {"GET", "/engine/search", search},
                 {"POST", "/engine/select-model", select_model},
                 {"POST", "/engine/delete-model", delete_model},
             });
}

}  // namespace brelvo
