#include "executors/graph_executors.h"

#include "common/clock.h"
#include "common/text.h"
#include "connectors/mail_values.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace brelvo {
namespace {

// A string argument: the text when it is a non-empty string.
std::optional<std::string> string_argument(const Task& task, const char* key) {
  const json& v = tool_argument(task, key);
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  return s && !s->empty() ? s : std::nullopt;
}

json text_list(const std::vector<std::string>& items) {
  json out = json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

std::chrono::system_clock::time_point time_point(double epoch) {
  return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(std::floor(epoch)));
}

// UTC "%Y-%m-%dT%H:%M:%S", the form Graph takes with the time zone named apart.
std::string utc_graph_time(double epoch) {
  return utc_format(epoch, "%Y-%m-%dT%H:%M:%S");
}

json recipients(const std::vector<std::string>& addresses, bool with_type) {
  json out = json::array();
  for (const auto& a : addresses) {
    json r{{"emailAddress", {{"address", a}}}};
    if (with_type) r["type"] = "required";
    out.push_back(std::move(r));
  }
  return out;
}

struct Draft {
  std::vector<std::string> to, cc;
  std::string subject, body;
  std::optional<std::string> reply_to_id;
};

Draft draft_of(const Task& task) {
  Draft d;
  d.to = address_list(tool_argument(task, "to"));
  if (d.to.empty()) d.to = address_list(task.owner ? json(*task.owner) : json(nullptr));
  d.subject = string_argument(task, "subject").value_or(utf8_head(task.task, 120));
  if (auto b = string_argument(task, "body")) {
    d.body = *b;
  } else if (auto a = non_empty(task.suggested_action)) {
    d.body = *a;
  } else {
    d.body = task.task;
  }
  d.cc = address_list(tool_argument(task, "cc"));
  d.reply_to_id = string_argument(task, "reply_to_id");
  if (!d.reply_to_id && task.link) d.reply_to_id = message_id_from_link(*task.link);
  return d;
}

struct Event {
  std::string title;
  std::optional<double> start, end;
  std::string body, location;
  std::vector<std::string> attendees;
};

Event event_of(const Task& task) {
  Event e;
  e.title = string_argument(task, "title").value_or(task.task.empty() ? "(untitled event)" : task.task);
  e.start = number_value(tool_argument(task, "start"));
  e.end = number_value(tool_argument(task, "end"));
  if (auto b = string_argument(task, "body")) {
    e.body = *b;
  } else {
    e.body = non_empty(task.context).value_or("");
  }
  e.location = string_argument(task, "location").value_or("");
  e.attendees = address_list(tool_argument(task, "attendees"));
  return e;
}

}  // namespace

GraphExecutorBase::GraphExecutorBase(std::string tool, GraphExecutorOptions options)
    : Executor(std::move(tool), options.dry_run), options_(std::move(options)) {
  base_ = options_.base ? *options_.base : graph_base();
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::shared_ptr<GraphAuthFlow> GraphExecutorBase::flow() const {
  if (options_.flow) return options_.flow;
  return options_.slot ? options_.slot->get() : nullptr;
}

std::string GraphExecutorBase::token_for(const Task& task) const {
  auto f = flow();
  if (!f || f->config().client_id.empty()) throw ExecutionError("Microsoft app not configured");
  if (!task.instance_id || task.instance_id->empty()) throw ExecutionError("task has no source account to act as");
  std::optional<std::string> token;
  try {
    token = f->access_token(*task.instance_id);
  } catch (const GraphAuthError& e) {
    throw ExecutionError(e.what(), json{{"needs_auth", true}});
  }
  if (!token) throw ExecutionError("not signed in to Microsoft", json{{"needs_auth", true}});
  return *token;
}

json GraphExecutorBase::post(const std::string& path, const std::string& token, const json& body) const {
  std::string url = base_ + path;
  try {
    require_under_graph_base(url, base_);
    json answer = graph_post(url, token, body, options_.poster);
    return answer.is_object() ? answer : json::object();
  } catch (const GraphAuthError& e) {
    throw ExecutionError(e.what(), json{{"needs_auth", true}});
  } catch (const ExecutionError&) {
    throw;
  } catch (const std::exception& e) {
    throw ExecutionError(e.what());
  }
}

json GraphEmailExecutor::preview(const Task& task) {
  Draft d = draft_of(task);
  json out = json::object();
  out["would"] = d.to.empty() ? "create a draft email (no recipient — review first)"
                              : "create a draft email to " + join_texts(d.to, ", ") + " in Outlook";
  out["note"] = "creates a DRAFT — you review and send it yourself in Outlook";
  out["to"] = text_list(d.to);
  out["subject"] = d.subject;
  out["body"] = d.body;
  out["cc"] = text_list(d.cc);
  out["reply_to_id"] = value_or_null(d.reply_to_id);
  return out;
}

json GraphEmailExecutor::run(const Task& task) {
  Draft d = draft_of(task);
  if (d.to.empty()) throw ExecutionError("no recipient for the email — use 'Review args' to set one first");
  std::string token = token_for(task);
  json message{{"subject", d.subject},
               {"body", {{"contentType", "Text"}, {"content", d.body}}},
               {"toRecipients", recipients(d.to, false)}};
  if (!d.cc.empty()) message["ccRecipients"] = recipients(d.cc, false);
  json answer = post("/me/messages", token, message);
  json out = json::object();
  out["result"] = "draft to " + join_texts(d.to, ", ") + " created in Outlook";
  out["sent"] = false;
  out["draft_id"] = answer.contains("id") ? answer["id"] : json(nullptr);
  out["web_link"] = answer.contains("webLink") ? answer["webLink"] : json(nullptr);
  return out;
}

json GraphCalendarExecutor::preview(const Task& task) {
  Event e = event_of(task);
  json out = json::object();
  bool has_start = e.start && *e.start != 0;
  out["would"] = "create calendar event '" + e.title + "' at " +
                 (has_start ? local_format(time_point(*e.start), "%Y-%m-%d %H:%M") : "(no start time — review first)");
  out["title"] = e.title;
  out["start"] = value_or_null(e.start);
  out["end"] = value_or_null(e.end);
  out["body"] = e.body;
  out["location"] = e.location;
  out["attendees"] = text_list(e.attendees);
  return out;
}

json GraphCalendarExecutor::run(const Task& task) {
  Event e = event_of(task);
  if (!e.start || *e.start == 0)
    throw ExecutionError("no start time for the event — use 'Review args' to set one first");
  std::string token = token_for(task);
  double start = *e.start;
  double end = e.end ? *e.end : start + 3600;
  json event{{"subject", e.title},
             {"start", {{"dateTime", utc_graph_time(start)}, {"timeZone", "UTC"}}},
             {"end", {{"dateTime", utc_graph_time(end)}, {"timeZone", "UTC"}}}};
  if (!e.location.empty()) event["location"] = {{"displayName", e.location}};
  if (!e.body.empty()) event["body"] = {{"contentType", "Text"}, {"content", e.body}};
  if (!e.attendees.empty()) event["attendees"] = recipients(e.attendees, true);
  json answer = post("/me/events", token, event);
  json out = json::object();
  out["result"] = "event '" + e.title + "' created";
  out["event_id"] = answer.contains("id") ? answer["id"] : json(nullptr);
  out["web_link"] = answer.contains("webLink") ? answer["webLink"] : json(nullptr);
  return out;
}

std::vector<std::shared_ptr<Executor>> make_graph_executors(bool dry_run, std::shared_ptr<const GraphAuthSlot> slot) {
  return {std::make_shared<GraphEmailExecutor>(GraphExecutorOptions{.dry_run = dry_run, .slot = slot}),
          std::make_shared<GraphCalendarExecutor>(GraphExecutorOptions{.dry_run = dry_run, .slot = slot})};
}

}  // namespace brelvo
