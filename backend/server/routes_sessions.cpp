/*
 * Maps the session, trash, transcript, audio and people routes onto SessionService. Handlers take
 * ids from the path and options from the body, let finish() reject bad input, then call the
 * service and shape its result. Results with a to_json() are joined with an ok flag by with_ok,
 * while others have their fields picked by hand. Sessions and people have separate route tables,
 * which the function at the end registers together.
 */
#include "server/http.h"
#include "services/session_service.h"

#include <cmath>

namespace brelvo {
namespace sessions_http {
namespace {

// {"ok": true} followed by the result's keys.
json with_ok(const json& result) {
  json out = {{"ok", true}};
  // update() overwrites equal keys, so an "ok" in the result would win over the true set above. It
  // throws if the result is not a JSON object.
  out.update(result);
  return out;
}

// A field that must be present.
void require_field(FieldsReader& body, const std::string& name) {
  // Tests presence only; the type is checked by the typed read that follows in the caller.
  if (!body.has(name)) body.add_problem(name, "Field required", "missing");
}

json person_json(const VoiceProfile& p) {
  return json{{"id", p.profile_id},
              {"name", p.name},
              {"samples", p.sample_count},
              {"updated_at", static_cast<std::int64_t>(std::floor(p.updated_at))}};
}

Response list_sessions_route(SessionService& svc, const Request&) {
  Response res;
  // The service delivers the list as ready text, so it is put straight into the body and not
  // passed through json_body.
  res.body = svc.list_json();
  return res;
}

Response set_label(SessionService& svc, const Request& req) {
  const std::string& id = req.param("session_id");
  // Checked before the body is read, so a malformed id is reported ahead of any problem in the
  // body.
  SessionService::check_id(id);
  auto body = FieldsReader::body(req, true);
  // A missing label is read as an empty text, so the service receives the same value for both.
  std::string label = body.string_or("label", "");
  body.finish();
  std::optional<std::string> kept = svc.set_label(id, label);
  // Returns the label the service kept, which may differ from the one sent; null means that none
  // is set.
  return Response::json_body(json{{"ok", true}, {"label", kept ? json(*kept) : json(nullptr)}});
}

Response set_speakers(SessionService& svc, const Request& req) {
  const std::string& id = req.param("session_id");
  SessionService::check_id(id);
  auto body = FieldsReader::body(req, true);
  // Without `names` the service gets an empty object, not an error.
  json names = body.optional_object("names").value_or(json::object());
  body.finish();
  SpeakerNamesResult named = svc.set_speaker_names(id, names);
  return Response::json_body(json{{"ok", true}, {"speaker_names", named.names}, {"enrolled", named.enrolled}});
}

Response list_trash_route(SessionService& svc, const Request&) {
  return Response::json_body(svc.trash());
}

Response empty_trash_route(SessionService& svc, const Request&) {
  return Response::json_body(with_ok(svc.empty_trash().to_json()));
}

Response purge_trashed(SessionService& svc, const Request& req) {
  DeleteResult gone = svc.purge_trashed(req.param("session_id"));
  return Response::json_body(json{{"ok", true}, {"deleted", gone.deleted}, {"bytes_freed", gone.bytes_freed}});
}

Response restore(SessionService& svc, const Request& req) {
  return Response::json_body(json{{"ok", true}, {"restored", svc.restore(req.param("session_id"))}});
}

Response trash_session_route(SessionService& svc, const Request& req) {
  return Response::json_body(with_ok(svc.move_to_trash(req.param("session_id")).to_json()));
}

Response combine(SessionService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  require_field(body, "session_ids");
  // The empty list stands in when the field is absent or of the wrong type, and finish() throws in
  // those cases. A list the client sent empty does reach combine().
  std::vector<std::string> ids = body.optional_string_list("session_ids").value_or(std::vector<std::string>{});
  bool merge_audio = body.bool_or("merge_audio", false);
  body.finish();
  return Response::json_body(with_ok(svc.combine(ids, merge_audio).to_json()));
}

Response split(SessionService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  require_field(body, "at_seconds");
  // The 0 is never used for an absent field, because require_field has already noted the problem
  // and finish() throws. A client that really sends 0 does reach split().
  std::int64_t at = body.int_or("at_seconds", 0);
  body.finish();
  return Response::json_body(with_ok(svc.split(req.param("session_id"), at).to_json()));
}

Response merge_audio(SessionService& svc, const Request& req) {
  return Response::json_body(with_ok(svc.merge_audio(req.param("session_id")).to_json()));
}

Response transcript(SessionService& svc, const Request& req) {
  const std::string& id = req.param("session_id");
  return Response::json_body(json{{"id", id}, {"text", svc.transcript(id)}});
}

Response audio_track(SessionService& svc, const Request& req) {
  Response res;
  // As with the session list, the service supplies finished text; the track name comes from the
  // path and is passed on unchecked.
  res.body = svc.audio_json(req.param("session_id"), req.param("track"));
  return res;
}

Response people(SessionService& svc, const Request&) {
  // Starts as an array so that having no people gives [] and not null.
  json list = json::array();
  for (const auto& p : svc.people()) list.push_back(person_json(p));
  return Response::json_body(json{{"people", std::move(list)}});
}

Response merge_people(SessionService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  std::string keep = body.required_string("keep_id");
  std::string drop = body.required_string("drop_id");
  body.finish();
  // Turns the service's own error into a 400 with its message. Other exceptions pass through
  // unchanged.
  try {
    VoiceProfile kept = svc.merge_people(keep, drop);
    return Response::json_body(
        json{{"ok", true}, {"id", kept.profile_id}, {"name", kept.name}, {"samples", kept.sample_count}});
  } catch (const VoiceProfileError& e) {
    throw HttpError(400, e.what());
  }
}

Response rename_person(SessionService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  std::string name = body.required_string("name");
  body.finish();
  try {
    svc.rename_person(req.param("profile_id"), name);
  } catch (const VoiceProfileError& e) {
    // Here the same error type becomes a 409, not a 400 as in merge_people, so the two handlers
    // cannot share one translation.
    throw HttpError(409, e.what());
  }
  return Response::json_body(json{{"ok", true}});
}

Response remove_person(SessionService& svc, const Request& req) {
  svc.remove_person(req.param("profile_id"));
  return Response::json_body(json{{"ok", true}});
}

// "/sessions/trash" before DELETE /sessions/{session_id}, so "trash" is never read as an id.
void add_session_routes(Router& router, SessionService& svc) {
  add_routes(router, svc,
             {
                 {"GET", "/sessions", list_sessions_route},
                 {"POST", "/sessions/{session_id}/label", set_label},
                 {"POST", "/sessions/{session_id}/speakers", set_speakers},
                 {"GET", "/sessions/trash", list_trash_route},
                 {"DELETE", "/sessions/trash", empty_trash_route},
                 {"DELETE", "/sessions/trash/{session_id}", purge_trashed},
                 {"POST", "/sessions/{session_id}/restore", restore},
                 {"DELETE", "/sessions/{session_id}", trash_session_route},
                 {"POST", "/sessions/combine", combine},
                 {"POST", "/sessions/{session_id}/split", split},
                 {"POST", "/sessions/{session_id}/merge-audio", merge_audio},
                 {"GET", "/sessions/{session_id}/transcript", transcript},
                 {"GET", "/sessions/{session_id}/audio/{track}", audio_track},
             });
}

// The literal merge path has two segments and the rename path three, so "merge" is not taken for a
// profile id by the POST routes.
void add_people_routes(Router& router, SessionService& svc) {
  add_routes(router, svc,
             {
                 {"GET", "/people", people},
                 {"POST", "/people/merge", merge_people},
                 {"POST", "/people/{profile_id}/rename", rename_person},
                 {"DELETE", "/people/{profile_id}", remove_person},
             });
}

}  // namespace
}  // namespace sessions_http

void register_sessions_routes(Router& router, SessionService& svc) {
  sessions_http::add_session_routes(router, svc);
  sessions_http::add_people_routes(router, svc);
}

}  // namespace brelvo
