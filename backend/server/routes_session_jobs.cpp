/*
 * Starts and cancels the language-model jobs of a session through SessionService. Summaries and
 * questions run as jobs: the handler answers at once with a job id, not with the finished text. A
 * question can be cancelled by the request id that the client chose when asking.
 */
#include "server/http.h"
#include "services/session_service.h"

namespace brelvo {
namespace session_jobs_http {
namespace {

// Shared by both kinds of job so that clients can handle the answers alike.
Response job_started(const std::string& job_id) {
  return Response::json_body(json{{"status", "running"}, {"job_id", job_id}});
}

Response summarize(SessionService& svc, const Request& req) {
  return job_started(svc.start_summary(req.param("session_id")));
}

Response cancel_ask(SessionService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  // The cancel route has no session in its path, so this id alone tells the service which question
  // is meant.
  std::string request_id = body.required_string("request_id");
  body.finish();
  svc.cancel_ask(request_id);
  return Response::json_body(json{{"ok", true}});
}

Response ask(SessionService& svc, const Request& req) {
  AskRequest ask;
  ask.session_id = req.param("session_id");
  auto body = FieldsReader::body(req);
  ask.question = body.required_string("question");
  // Without a scope the question covers the session; the text is not checked against known scopes
  // here.
  ask.scope = body.string_or("scope", "session");
  ask.request_id = body.optional_string("request_id").value_or("");
  body.finish();
  // Moved because `ask` is not used again; finish() has already run, so an incomplete question
  // starts no job.
  return job_started(svc.start_ask(std::move(ask)));
}

Response clear_ask(SessionService& svc, const Request& req) {
  svc.clear_ask(req.param("session_id"));
  return Response::json_body(json{{"ok", true}});
}

}  // namespace
}  // namespace session_jobs_http

void register_session_job_routes(Router& router, SessionService& svc) {
  add_routes(router, svc,
             {
                 {"POST", "/sessions/{session_id}/summarize", session_jobs_http::summarize},
                 {"POST", "/sessions/ask/cancel", session_jobs_http::cancel_ask},
                 {"POST", "/sessions/{session_id}/ask", session_jobs_http::ask},
                 {"DELETE", "/sessions/{session_id}/ask", session_jobs_http::clear_ask},
             });
}

}  // namespace brelvo
