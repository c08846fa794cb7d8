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

class OutlookEmailExecutor : public Executor {
 public:
  // `writer` replaces the platform's (tests); `config` goes to the writer factory.
  explicit OutlookEmailExecutor(bool dry_run = true, json config = json::object(),
                                std::shared_ptr<MailWriter> writer = nullptr,
                                std::string platform = std::string(build_platform_id()));

 protected:
  json preview(const Task& task) override;
  json run(const Task& task) override;

 private:
  json config_;
  std::shared_ptr<MailWriter> writer_;
  std::string platform_;
};

class OutlookCalendarExecutor : public Executor {
 public:
  explicit OutlookCalendarExecutor(bool dry_run = true, json config = json::object(),
                                   std::shared_ptr<CalendarWriter> writer = nullptr,
                                   std::string platform = std::string(build_platform_id()));

 protected:
  json preview(const Task& task) override;
  json run(const Task& task) override;

 private:
  json config_;
  std::shared_ptr<CalendarWriter> writer_;
  std::string platform_;
};

// Both executors for one execution request, with no further configuration (the writers use
// their defaults): the email one, then the calendar one.
std::vector<std::shared_ptr<Executor>> make_outlook_executors(bool dry_run,
                                                              std::string_view platform = build_platform_id());

}  // namespace brelvo
