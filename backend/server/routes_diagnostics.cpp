#include "server/http.h"
#include "services/diagnostics_service.h"

namespace brelvo {
namespace {

// A field that must be present: absent or null is a problem of its own unless reading it already
// reported one.
template <class T>
void require(FieldsReader& body, const char* name, const std::optional<T>& value, std::size_t problems_before) {
  if (!value && body.problems().size() == problems_before) body.add_problem(name, "Field required", "missing");
}

bool required_bool(FieldsReader& body, const char* name) {
  std::size_t before = body.problems().size();
  auto value = body.optional_bool(name);
  require(body, name, value, before);
  return value.value_or(false);
}

std::vector<FrontendEntry> frontend_entries(const Request& req) {
  auto body = FieldsReader::body(req);
  std::size_t before = body.problems().size();
  auto entries = body.optional_array("entries");
  require(body, "entries", entries, before);
  json problems = body.problems();
  std::vector<FrontendEntry> out;
  if (entries) {
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const json& item = (*entries)[i];
      json loc = json::array({"body", "entries", i});
      if (!item.is_object()) {
        problems.push_back(json{{"type", "dict_type"}, {"loc", loc}, {"msg", "Input should be a valid dictionary"}});
        continue;
      }
      FieldsReader entry(item, loc);
      FrontendEntry e;
      e.event = entry.required_string("event");
      e.level = entry.string_or("level", "info");
      e.fields = entry.optional_object("fields").value_or(json::object());
      for (const auto& p : entry.problems()) problems.push_back(p);
      out.push_back(std::move(e));
    }
  }
  if (!problems.empty()) throw ValidationError(problems);
  return out;
}

// The `limit` query parameter of the log views, 200 when absent; refused alone before the rest.
std::int64_t limit_field(const Request& req) {
  auto query = FieldsReader::query(req);
  std::int64_t limit = query.int_or("limit", 200);
  query.finish();
  return limit;
}

Response logs(DiagnosticsService& svc, const Request& req) {
  std::int64_t limit = limit_field(req);
  auto query = FieldsReader::query(req);
  DiagTailOptions filters;
  for (auto [name, target] : {std::pair{"level", &filters.level}, {"source", &filters.source}, {"q", &filters.q}})
    if (auto v = query.optional_string(name); v && !v->empty()) *target = *v;
  query.finish();
  return Response::json_body(json{{"entries", svc.log_entries(limit, filters)}});
}

Response frontend_log(DiagnosticsService& svc, const Request& req) {
  svc.log_frontend(frontend_entries(req));
  return Response::json_body(json{{"ok", true}});
}

Response verbose_session(DiagnosticsService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  bool enabled = required_bool(body, "enabled");
  body.finish();
  svc.set_verbose_session(enabled);
  return Response::json_body(json{{"ok", true}});
}

Response export_bundle(DiagnosticsService& svc, const Request&) {
  return Response::json_body(json{{"ok", true}, {"path", svc.export_bundle().string()}});
}

Response get_settings(DiagnosticsService& svc, const Request&) {
  return Response::json_body(svc.settings());
}

Response put_settings(DiagnosticsService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  DiagnosticsChange change;
  change.usage_stats_enabled = required_bool(body, "usage_stats_enabled");
  change.crash_prompt_enabled = required_bool(body, "crash_prompt_enabled");
  change.verbose = required_bool(body, "verbose");
  change.retention_days = body.int_or("retention_days", 14);
  body.finish();
  svc.set_settings(change);
  return Response::json_body(json{{"ok", true}});
}

Response audit_events(DiagnosticsService& svc, const Request& req) {
  return Response::json_body(svc.audit_events(limit_field(req)));
}

}  // namespace

void register_diagnostics_routes(Router& router, DiagnosticsService& svc) {
  add_routes(router, svc,
             {
                 {"GET", "/diagnostics/logs", logs},
                 {"POST", "/diagnostics/log", frontend_log},
                 {"POST", "/diagnostics/verbose-session", verbose_session},
                 {"POST", "/diagnostics/export", export_bundle},
                 {"GET", "/config/diagnostics", get_settings},
                 {"PUT", "/config/diagnostics", put_settings},
             });
}

void register_audit_routes(Router& router, DiagnosticsService& svc) {
  add_routes(router, svc, {{"GET", "/audit", audit_events}});
}

}  // namespace brelvo
