// Carrying an approved task to its outside effect: drafting its MCP tool's arguments for review,
// the tool's schema and per-field candidate values for the review dialog, and the execution.
#include "server/http.h"
#include "services/task_service.h"

namespace brelvo {
namespace {

json prepared_json(const Preparation& p) {
  if (!p.ok) return json{{"ok", false}, {"error", p.error}};
  json trace = json::array();
  for (const auto& entry : p.lookups) trace.push_back(entry.to_json());
  return json{{"ok", true},
              {"task", p.task.to_dict()},
              {"arguments", p.task.tool_arguments},
              {"missing", json(p.missing)},
              {"unverified", json(p.unverified)},
              {"lookups", trace},
              {"schema", p.schema},
              {"tool", p.tool},
              {"server_id", p.server_id}};
}

json field_options_json(const FieldOptionsAnswer& a) {
  json options = json::array();
  for (const auto& o : a.options) options.push_back(o.to_json());
  return json{{"ok", a.ok},
              {"field", a.field},
              {"options", options},
              {"tool", value_or_null(a.tool)},
              {"error", value_or_null(a.error)},
              {"needs_auth", a.needs_auth},
              {"lookup_tools", json(a.lookup_tools)},
              {"manual", a.manual}};
}

Response prepare_task(TaskService& svc, const Request& req) {
  return Response::json_body(prepared_json(svc.prepare(req.param("task_id"))));
}

Response task_tool_schema(TaskService& svc, const Request& req) {
  TaskTool tool = svc.tool_schema(req.param("task_id"));
  return Response::json_body(
      json{{"ok", true}, {"tool", tool.name}, {"schema", tool.meta.input_schema}, {"server_id", tool.server.id}});
}

Response task_field_options(TaskService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  FieldOptionsAsk ask;
  ask.field = body.required_string("field");
  ask.query = body.string_or("query", "");
  ask.tool = body.optional_string("tool");
  ask.values = body.optional_object("values");
  ask.reset = body.bool_or("reset", false);
  body.finish();
  return Response::json_body(field_options_json(svc.field_options(req.param("task_id"), ask)));
}

Response execute_task(TaskService& svc, const Request& req) {
  Execution done = svc.execute(req.param("task_id"));
  return Response::json_body(json{{"task", done.task.to_dict()}, {"result", done.result}});
}

}  // namespace

void register_task_execution_routes(Router& router, TaskService& svc) {
  add_routes(router, svc,
             {
                 {"POST", "/tasks/{task_id}/prepare", prepare_task},
                 {"GET", "/tasks/{task_id}/tool-schema", task_tool_schema},
                 {"POST", "/tasks/{task_id}/field-options", task_field_options},
                 {"POST", "/tasks/{task_id}/execute", execute_task},
             });
}

}  // namespace brelvo
