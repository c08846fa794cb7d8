// Executors that act through the mail and calendar applications of this computer: "outlook.email"
// sends a mail and "outlook.calendar" adds an event, from the task's reviewed tool arguments with
// the task's own fields filling the gaps. A dry run only describes the action and never builds a
// writer; a live run builds the platform's writer on first use and keeps it.
#pragma once

#include "connectors/local_outlook.h"
#include "executors/executors.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

// The draft a task gives: `to` from the arguments, else the owner; subject, body, cc and the
// Message-ID being answered (argument, else the task's "message://" link).
EmailDraft email_draft_from_task(const Task& task);
// The event a task gives; a start that is missing, not a number or no time a calendar can show
// is 0.
EventSpec event_spec_from_task(const Task& task);

// What sets the two executors apart: the writer they use and how they build it, the thing a
// task gives (a draft, an event), and the texts of their answers.
struct OutlookEmailAction {
  using Writer = MailWriter;
  using Spec = EmailDraft;
  static constexpr const char* kName = "outlook.email";
  static constexpr const char* kUnavailable = "can't send via the local mail app: ";
  static Spec from_task(const Task& task) { return email_draft_from_task(task); }
  static json preview(const Spec& draft);
  static void check(const Spec& draft);  // throws ExecutionError when the draft cannot go
  static std::shared_ptr<Writer> build(const json& config, const std::string& platform);
  static json act(Writer& writer, const Spec& draft);
  static std::string result(const Spec& draft);
};

struct OutlookCalendarAction {
  using Writer = CalendarWriter;
  using Spec = EventSpec;
  static constexpr const char* kName = "outlook.calendar";
  static constexpr const char* kUnavailable = "can't create the event in the local calendar: ";
  static Spec from_task(const Task& task) { return event_spec_from_task(task); }
  static json preview(const Spec& spec);
  static void check(const Spec& spec);
  static std::shared_ptr<Writer> build(const json& config, const std::string& platform);
  static json act(Writer& writer, const Spec& spec);
  static std::string result(const Spec& spec);
};

template <class Action>
class OutlookExecutor : public Executor {
 public:
  using Writer = typename Action::Writer;
  // `writer` replaces the platform's (tests); `config` goes to the writer factory.
  explicit OutlookExecutor(bool dry_run = true, json config = json::object(), std::shared_ptr<Writer> writer = nullptr,
                           std::string platform = std::string(build_platform_id()))
      : Executor(Action::kName, dry_run),
        config_(std::move(config)),
        writer_(std::move(writer)),
        platform_(std::move(platform)) {}

 protected:
  json preview(const Task& task) override { return Action::preview(Action::from_task(task)); }
  json run(const Task& task) override;

 private:
  json config_;
  std::shared_ptr<Writer> writer_;
  std::string platform_;
};

// Instantiated in outlook_executors.cpp for these two only.
extern template class OutlookExecutor<OutlookEmailAction>;
extern template class OutlookExecutor<OutlookCalendarAction>;

using OutlookEmailExecutor = OutlookExecutor<OutlookEmailAction>;
using OutlookCalendarExecutor = OutlookExecutor<OutlookCalendarAction>;

// Both executors for one execution request, with no further configuration (the writers use
// their defaults): the email one, then the calendar one.
std::vector<std::shared_ptr<Executor>> make_outlook_executors(bool dry_run,
                                                              std::string_view platform = build_platform_id());

}  // namespace brelvo
