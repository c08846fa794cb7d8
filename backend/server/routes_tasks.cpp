#include "server/http.h"
#include "services/task_service.h"

namespace brelvo {
namespace {

json task_list(const std::vector<Task>& tasks) {
  json out = json::array();
  for (const auto& t : tasks) out.push_back(t.to_dict());
  return out;
}

// Entries that are not objects, as validation problems of the body.
json import_shape_problems(const json& body) {
  json problems = json::array();
  if (!body.is_array()) {
    problems.push_back(
        json{{"type", "list_type"}, {"loc", json::array({"body"})}, {"msg", "Input should be a valid list"}});
    return problems;
  }
  for (std::size_t i = 0; i < body.size(); ++i)
    if (!body[i].is_object())
      problems.push_back(json{
          {"type", "dict_type"}, {"loc", json::array({"body", i})}, {"msg", "Input should be a valid dictionary"}});
  return problems;
}

Response list_tasks(TaskService& svc, const Request& req) {
  auto query = FieldsReader::query(req);
  auto status = query.optional_string("status");
  query.finish();
  std::optional<TaskStatus> wanted;
  if (status && !status->empty()) wanted = parse_status(*status);
  // Written task by task into the answer: no copy of the queue, no tree of the whole list.
  Response res;
  res.body.reserve(svc.task_count() * 700);
  res.body = "{\"tasks\": [";
  bool first = true;
  svc.each_task(wanted, [&](const Task& t) {
    if (!first) res.body += ", ";
    first = false;
    t.append_json(res.body);
  });
  res.body += "]}";
  return res;
}

Response get_task(TaskService& svc, const Request& req) {
  return Response::json_body(svc.task(req.param("task_id")).to_dict());
}

Response import_tasks(TaskService& svc, const Request& req) {
  json body = parse_body(req);
  if (json problems = import_shape_problems(body); !problems.empty()) throw ValidationError(problems);
  std::vector<Task> added;
  try {
    added = svc.import_tasks(body);
  } catch (const ImportError& e) {
    // Every entry is converted before anything is added, so a bad one adds nothing.
    json loc = json::array({"body", e.index});
    if (!e.field.empty()) loc.push_back(e.field);
    throw ValidationError(json::array({json{{"type", "value_error"}, {"loc", loc}, {"msg", e.what()}}}));
  }
  return Response::json_body(json{{"added", task_list(added)}, {"count", added.size()}});
}

Response update_task(TaskService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  json values = json::object();
  for (const char* name : {"task", "owner", "context", "suggested_action", "suggested_tool"})
    if (auto v = body.optional_string(name)) values[name] = *v;
  for (const char* name : {"tool_arguments", "tool_argument_labels"})
    if (auto v = body.optional_object(name)) values[name] = *v;
  body.finish();
  return Response::json_body(svc.update_task(req.param("task_id"), values).to_dict());
}

Response set_task_status(TaskService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  std::string text = body.required_string("status");
  body.finish();
  return Response::json_body(svc.set_status(req.param("task_id"), parse_status(text)).to_dict());
}

Response clear_archive(TaskService& svc, const Request&) {
  return Response::json_body(json{{"removed", svc.clear_archive()}});
}

Response delete_task(TaskService& svc, const Request& req) {
  svc.delete_task(req.param("task_id"));
  return Response::json_body(json{{"ok", true}});
}

}  // namespace

void register_tasks_routes(Router& router, TaskService& svc) {
  add_routes(router, svc,
             {
                 {"GET", "/tasks", list_tasks},
                 {"GET", "/tasks/{task_id}", get_task},
                 {"POST", "/tasks/import", import_tasks},
                 {"PATCH", "/tasks/{task_id}", update_task},
                 {"POST", "/tasks/{task_id}/status", set_task_status},
                 {"POST", "/tasks/archive/clear", clear_archive},
                 {"DELETE", "/tasks/{task_id}", delete_task},
             });
}

}  // namespace brelvo
