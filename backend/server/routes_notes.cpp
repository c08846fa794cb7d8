/*
 * Lists, clears and removes notes through SessionService, which holds the data; the handlers only
 * shape the JSON answers.
 */
#include "server/http.h"
#include "services/session_service.h"

namespace brelvo {
namespace notes_http {
namespace {

Response list_notes(SessionService& svc, const Request&) {
  return Response::json_body(json{{"notes", svc.notes()}});
}

Response clear_notes(SessionService& svc, const Request&) {
  // The result of clear_notes() is returned as `cleared`, so the client learns the outcome without
  // listing the notes again.
  return Response::json_body(json{{"ok", true}, {"cleared", svc.clear_notes()}});
}

Response remove_note(SessionService& svc, const Request& req) {
  // The name has to match the {note_id} placeholder in the route table below.
  svc.remove_note(req.param("note_id"));
  return Response::json_body(json{{"ok", true}});
}

}  // namespace
}  // namespace notes_http

void register_notes_routes(Router& router, SessionService& svc) {
  add_routes(router, svc,
             {
                 {"GET", "/notes", notes_http::list_notes},
                 {"DELETE", "/notes", notes_http::clear_notes},
                 {"DELETE", "/notes/{note_id}", notes_http::remove_note},
             });
}

}  // namespace brelvo
