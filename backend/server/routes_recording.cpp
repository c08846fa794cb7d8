/*
 * Controls audio capture through CaptureService: device choice, preflight checks, start and stop,
 * status, muting and quick notes. Handlers with input read it through a FieldsReader and call
 * finish() before the service, so a bad request does not change a recording. Starting and changing
 * the system device share system_device_field, so both accept the same forms of device id.
 */
#include "server/http.h"
#include "services/capture_service.h"

#include <cmath>

namespace brelvo {
namespace {

// A `system_device` field: an integer, a text or null.
audio::DeviceId system_device_field(FieldsReader& body) {
  std::optional<json> raw = body.raw("system_device");
  // Absent and null both mean no particular device, expressed as std::monostate; neither is a
  // problem.
  if (!raw || raw->is_null()) return std::monostate{};
  if (raw->is_string()) return raw->get<std::string>();
  if (raw->is_number_integer()) return static_cast<int>(raw->get<std::int64_t>());
  // JSON clients may write a whole number as a float: 3.0 is accepted as device 3, while 3.5 falls
  // through to the problem below.
  if (raw->is_number_float() && std::floor(raw->get<double>()) == raw->get<double>())
    return static_cast<int>(raw->get<double>());
  body.add_problem("system_device", "Input should be a valid integer or string", "union_type");
  // Only a placeholder: the problem just added makes the caller's finish() throw before this value
  // is used.
  return std::monostate{};
}

Response devices(CaptureService& svc, const Request&) {
  return Response::json_body(svc.devices());
}

Response start(CaptureService& svc, const Request& req) {
  auto body = FieldsReader::body(req, true);
  std::optional<std::int64_t> device = body.optional_int("device");
  audio::DeviceId system_device = system_device_field(body);
  std::optional<std::string> model = body.optional_string("model");
  body.finish();
  // The microphone is chosen by number only, unlike the system device, which may also be a text.
  // With no number the service gets std::monostate.
  audio::DeviceId mic = device ? audio::DeviceId(static_cast<int>(*device)) : audio::DeviceId(std::monostate{});
  return Response::json_body(svc.start(mic, system_device, model));
}

Response system_device(CaptureService& svc, const Request& req) {
  auto body = FieldsReader::body(req, true);
  audio::DeviceId system_device = system_device_field(body);
  body.finish();
  return Response::json_body(svc.set_system_device(system_device));
}

Response preflight_mic(CaptureService& svc, const Request&) {
  return Response::json_body(svc.preflight_mic());
}

Response preflight_system_audio(CaptureService& svc, const Request&) {
  return Response::json_body(svc.preflight_system_audio());
}

Response status(CaptureService& svc, const Request& req) {
  auto query = FieldsReader::query(req);
  // Left as an optional so that the service can tell a first poll without a position from one that
  // passes 0.
  std::optional<std::int64_t> since = query.optional_int("since_ev");
  query.finish();
  return Response::json_body(svc.status(since));
}

Response mic_muted(CaptureService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  std::optional<bool> muted = body.optional_bool("muted");
  // Covers an absent field and an explicit null. A value of the wrong type has already left a
  // problem in the reader, and the second test avoids calling it missing as well.
  if (!body.has("muted") || (muted == std::nullopt && body.problems().empty()))
    body.add_problem("muted", "Field required", "missing");
  body.finish();
  // Dereferencing is valid because finish() has thrown in each case where `muted` is empty.
  return Response::json_body(svc.set_mic_muted(*muted));
}

Response quick_note(CaptureService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  std::string kind = body.required_string("kind");
  std::optional<double> seconds = body.optional_number("seconds");
  body.finish();
  // The kind is converted after finish(), so a wrong type in `seconds` is reported before an
  // unknown kind is looked at.
  return Response::json_body(svc.quick_note(quick_note_kind(kind), seconds));
}

Response stop(CaptureService& svc, const Request&) {
  return Response::json_body(svc.stop());
}

}  // namespace

void register_recording_routes(Router& router, CaptureService& svc) {
  add_routes(router, svc,
             {
                 {"GET", "/recording/devices", devices},
                 {"POST", "/recording/start", start},
                 {"POST", "/recording/system_device", system_device},
                 {"POST", "/recording/preflight_mic", preflight_mic},
                 {"POST", "/recording/preflight_system_audio", preflight_system_audio},
                 {"GET", "/recording/status", status},
                 {"POST", "/recording/mic_muted", mic_muted},
                 {"POST", "/recording/quick_note", quick_note},
                 {"POST", "/recording/stop", stop},
             });
}

}  // namespace brelvo
