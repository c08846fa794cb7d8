#include "server/http.h"
#include "services/session_audio_service.h"

namespace brelvo {
namespace diarization_http {
namespace {

Response job_started(const std::string& job_id) {
  return Response::json_body(json{{"status", "running"}, {"job_id", job_id}});
}

Response retranscribe(SessionAudioService& svc, const Request& req) {
  return job_started(svc.start_retranscribe(req.param("session_id"), [&req] {
    auto fields = FieldsReader::body(req);
    RetranscribeRequest request;
    request.engine = fields.required_string("engine");
    request.model = fields.required_string("model");
    fields.finish();
    return request;
  }));
}

Response diarize(SessionAudioService& svc, const Request& req) {
  return job_started(svc.start_diarize(req.param("session_id"), [&req] {
    auto fields = FieldsReader::body(req, true);
    DiarizeRequest request;
    request.retranscribe = fields.bool_or("retranscribe", false);
    request.diarize_you = fields.bool_or("diarize_you", false);
    request.engine = fields.optional_string("engine");
    request.model = fields.optional_string("model");
    request.num_speakers = fields.optional_int("num_speakers");
    fields.finish();
    return request;
  }));
}

Response download_models(SessionAudioService& svc, const Request&) {
  return job_started(svc.start_model_download());
}

}  // namespace
}  // namespace diarization_http

void register_diarization_routes(Router& router, SessionAudioService& svc) {
  add_routes(router, svc,
             {
                 {"POST", "/sessions/{session_id}/retranscribe", diarization_http::retranscribe},
                 {"POST", "/sessions/{session_id}/diarize", diarization_http::diarize},
                 {"POST", "/diarization/models/download", diarization_http::download_models},
             });
}

}  // namespace brelvo
