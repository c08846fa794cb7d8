#include "audit/audit_log.h"
#include "server/app.h"
#include "tasks/queue_store.h"

namespace brelvo {
namespace {

json task_list(const std::vector<Task>& tasks) {
  json out = json::array();
  for (const auto& t : tasks) out.push_back(t.to_dict());
  return out;
}

json session_value(const Task& t) {
  return t.session_id ? json(*t.session_id) : json(nullptr);
}

}  // namespace

void register_tasks_routes(App& app) {
  AppState& st = app.state;

  app.router.get("/tasks", [&st](const Request& req) {
    auto query = FieldsReader::query(req);
    auto status = query.optional_string("status");
    query.finish();
    std::optional<TaskStatus> wanted;
    if (status && !status->empty()) wanted = parse_status(*status);
    // Written task by task into the answer: no copy of the queue, no tree of the whole list.
    Response res;
    res.body.reserve(st.store->size() * 700);
    res.body = "{\"tasks\": [";
    bool first = true;
    st.store->visit(wanted, [&](const Task& t) {
      if (!first) res.body += ", ";
      first = false;
      t.append_json(res.body);
    });
    res.body += "]}";
    return res;
  });

  app.router.get("/tasks/{task_id}", [&st](const Request& req) {
    auto task = st.store->get(req.param("task_id"));
    if (!task) throw HttpError(404, "no such task");
    return Response::json_body(task->to_dict());
  });

  app.router.post("/tasks/import", [&st](const Request& req) {
    json body = parse_body(req);
    json problems = json::array();
    if (!body.is_array()) {
      problems.push_back(
          json{{"type", "list_type"}, {"loc", json::array({"body"})}, {"msg", "Input should be a valid list"}});
    } else {
      for (std::size_t i = 0; i < body.size(); ++i)
        if (!body[i].is_object())
          problems.push_back(json{
              {"type", "dict_type"}, {"loc", json::array({"body", i})}, {"msg", "Input should be a valid dictionary"}});
    }
    if (!problems.empty()) throw ValidationError(problems);
    std::vector<Task> added;
    try {
      added = st.store->import_extraction(body, std::string("api"));
    } catch (const ImportError& e) {
      // Every entry is converted before anything is added, so a bad one adds nothing.
      json loc = json::array({"body", e.index});
      if (!e.field.empty()) loc.push_back(e.field);
      throw ValidationError(json::array({json{{"type", "value_error"}, {"loc", loc}, {"msg", e.what()}}}));
    }
    return Response::json_body(json{{"added", task_list(added)}, {"count", added.size()}});
  });

  app.router.patch("/tasks/{task_id}", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    json values = json::object();
    for (const char* name : {"task", "owner", "context", "suggested_action", "suggested_tool"})
      if (auto v = body.optional_string(name)) values[name] = *v;
    for (const char* name : {"tool_arguments", "tool_argument_labels"})
      if (auto v = body.optional_object(name)) values[name] = *v;
    body.finish();
    return Response::json_body(st.store->update_fields(req.param("task_id"), values).to_dict());
  });

  app.router.post("/tasks/{task_id}/status", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    std::string text = body.required_string("status");
    body.finish();
    TaskStatus status = parse_status(text);
    Task task = st.store->set_status(req.param("task_id"), status);
    st.audit->log("task_status",
                  json{{"id", task.id}, {"status", status_text(task.status)}, {"session_id", session_value(task)}});
    return Response::json_body(task.to_dict());
  });

  app.router.post("/tasks/archive/clear", [&st](const Request&) {
    std::size_t removed = st.store->remove_by_status(TaskStatus::rejected);
    st.audit->log("archive_cleared", json{{"removed", removed}});
    return Response::json_body(json{{"removed", removed}});
  });

  app.router.del("/tasks/{task_id}", [&st](const Request& req) {
    const std::string& id = req.param("task_id");
    if (!st.store->remove(id)) throw HttpError(404, "task not found");
    st.audit->log("task_deleted", json{{"id", id}});
    return Response::json_body(json{{"ok", true}});
  });
}

}  // namespace brelvo
