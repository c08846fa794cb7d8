/*
 * Starts speech-model downloads, reports their progress and lists the speech engines through
 * EngineService. A client starts a download with a body, then asks for its status with the same
 * model and engine in the query.
 */
#include "server/http.h"
#include "services/engine_service.h"

namespace brelvo {
namespace {

Response download(EngineService& svc, const Request& req) {
  auto fields = FieldsReader::body(req);
  std::string model = fields.required_string("model");
  std::string engine = fields.string_or("engine", "whisper");
  fields.finish();
  return Response::json_body(svc.start_download(model, engine));
}

Response download_status(EngineService& svc, const Request& req) {
  auto fields = FieldsReader::query(req);
  std::string model = fields.required_string("model");
  // Must be the same default as in download, or a client that omits the engine in both requests
  // would ask about a different engine's download.
  std::string engine = fields.string_or("engine", "whisper");
  fields.finish();
  return Response::json_body(svc.download_status(model, engine));
}

Response engines(EngineService& svc, const Request&) {
  return Response::json_body(svc.speech_engines());
}

}  // namespace

void register_models_routes(Router& router, EngineService& svc) {
  add_routes(router, svc,
             {
                 {"POST", "/models/download", download},
                 {"GET", "/models/download/status", download_status},
                 {"GET", "/models/engines", engines},
             });
}

}  // namespace brelvo
