#include "executors/outlook_executors.h"

#include "common/clock.h"
#include "common/text.h"
#include "connectors/mail_values.h"

#include <chrono>
#include <cmath>

namespace brelvo {
namespace {

// Far enough for any meeting (about the year 2255) and near enough for the system clock's range.
constexpr double LATEST_START_SECONDS = 9.0e9;

// A text argument that is set: not null, not empty text.
std::optional<std::string> text_argument(const Task& task, const char* key) {
  const json& value = tool_argument(task, key);
  if (value.is_null()) return std::nullopt;
  std::string text = scalar_text(value);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> set_text(const std::optional<std::string>& text) {
  return text && !text->empty() ? text : std::nullopt;
}

// Runs a writer call: its own ExecutionError as it is, any other failure as its message.
template <typename F>
json through_writer(F&& call) {
  try {
    return call();
  } catch (const ExecutionError&) {
    throw;
  } catch (const std::exception& e) {
    throw ExecutionError(e.what());
  }
}

std::string start_text(double start) {
  if (start == 0.0) return "(no start time set — review first)";
  auto t = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(static_cast<std::int64_t>(std::floor(start)))));
  return local_format(t, "%Y-%m-%d %H:%M");
}

}  // namespace

EmailDraft email_draft_from_task(const Task& task) {
  EmailDraft draft;
  draft.to = address_list(tool_argument(task, "to"));
  if (draft.to.empty() && task.owner) draft.to = address_list(json(*task.owner));
  draft.subject = text_argument(task, "subject").value_or(utf8_head(task.task, 120));
  draft.body =
      text_argument(task, "body").value_or(set_text(task.suggested_action).value_or(set_text(task.task).value_or("")));
  draft.cc = address_list(tool_argument(task, "cc"));
  draft.reply_to_id = text_argument(task, "reply_to_id");
  if (!draft.reply_to_id && task.link) draft.reply_to_id = message_id_from_link(*task.link);
  return draft;
}

EventSpec event_spec_from_task(const Task& task) {
  EventSpec spec;
  spec.title = text_argument(task, "title").value_or(set_text(task.task).value_or("(untitled event)"));
  auto start = number_value(tool_argument(task, "start"));
  spec.start = start && std::fabs(*start) < LATEST_START_SECONDS ? *start : 0.0;
  spec.end = number_value(tool_argument(task, "end"));
  spec.body = text_argument(task, "body").value_or(set_text(task.context).value_or(""));
  spec.location = text_argument(task, "location").value_or("");
  spec.attendees = address_list(tool_argument(task, "attendees"));
  return spec;
}

json OutlookEmailAction::preview(const EmailDraft& draft) {
  json out = json::object();
  out["would"] =
      draft.to.empty() ? "send email (no recipient set — review first)" : "send email to " + join_texts(draft.to, ", ");
  out["to"] = draft.to;
  out["cc"] = draft.cc;
  out["subject"] = draft.subject;
  out["body"] = draft.body;
  out["reply_to_id"] = value_or_null(draft.reply_to_id);
  return out;
}

void OutlookEmailAction::check(const EmailDraft& draft) {
  if (draft.to.empty())
    throw ExecutionError("no recipient for the email — use 'Review args' to set one before sending");
}

std::shared_ptr<MailWriter> OutlookEmailAction::build(const json& config, const std::string& platform) {
  return build_mail_writer(config, platform);
}

json OutlookEmailAction::act(MailWriter& writer, const EmailDraft& draft) {
  return writer.send(draft);
}

std::string OutlookEmailAction::result(const EmailDraft& draft) {
  return "email sent to " + join_texts(draft.to, ", ");
}

json OutlookCalendarAction::preview(const EventSpec& spec) {
  json out = json::object();
  out["would"] = "create calendar event '" + spec.title + "' at " + start_text(spec.start);
  out["title"] = spec.title;
  out["start"] = spec.start;
  out["end"] = value_or_null(spec.end);
  out["location"] = spec.location;
  out["body"] = spec.body;
  out["attendees"] = spec.attendees;
  return out;
}

void OutlookCalendarAction::check(const EventSpec& spec) {
  if (spec.start == 0.0) throw ExecutionError("no start time for the event — use 'Review args' to set one first");
}

std::shared_ptr<CalendarWriter> OutlookCalendarAction::build(const json& config, const std::string& platform) {
  return build_calendar_writer(config, platform);
}

json OutlookCalendarAction::act(CalendarWriter& writer, const EventSpec& spec) {
  return writer.create_event(spec);
}

std::string OutlookCalendarAction::result(const EventSpec& spec) {
  return "event '" + spec.title + "' created";
}

// The writer is built on the first live run and kept.
template <class Action>
json OutlookExecutor<Action>::run(const Task& task) {
  typename Action::Spec spec = Action::from_task(task);
  Action::check(spec);
  if (!writer_) {
    try {
      writer_ = Action::build(config_, platform_);
    } catch (const UnsupportedPlatformError& e) {
      throw ExecutionError(e.what());
    }
  }
  auto [ok, detail] = writer_->available();
  if (!ok) throw ExecutionError(Action::kUnavailable + detail, json{{"needs_auth", true}});
  json done = through_writer([&] { return Action::act(*writer_, spec); });
  json out = json::object();
  out["result"] = Action::result(spec);
  merge_keys(out, done);
  return out;
}

template class OutlookExecutor<OutlookEmailAction>;
template class OutlookExecutor<OutlookCalendarAction>;

std::vector<std::shared_ptr<Executor>> make_outlook_executors(bool dry_run, std::string_view platform) {
  return {std::make_shared<OutlookEmailExecutor>(dry_run, json::object(), nullptr, std::string(platform)),
          std::make_shared<OutlookCalendarExecutor>(dry_run, json::object(), nullptr, std::string(platform))};
}

}  // namespace brelvo
