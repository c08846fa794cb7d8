#include "jobs/job_service.h"

#include "common/ids.h"
#include "common/pools.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace brelvo {

struct LLMJobs::Table {
  std::mutex mutex;
  std::map<std::string, LLMJob> jobs;
  std::deque<std::string> order;

  void finish(const std::string& id, LLMJob done) {
    std::lock_guard lock(mutex);
    auto it = jobs.find(id);
    if (it != jobs.end()) it->second = std::move(done);
  }
};

namespace {

struct CurrentJob {
  std::weak_ptr<LLMJobs::Table> table;
  std::string id;
};
thread_local CurrentJob current_job;

// The finished record of `work`: its result, or the failure with the code it carries.
LLMJob run_job(const std::function<json()>& work, const LLMJobs::FailureStatus& status) {
  LLMJob done;
  done.status = "error";
  try {
    done.result = work();
    done.status = "done";
  } catch (const std::exception& e) {
    done.error = e.what();
    if (status) done.code = status(e);
  } catch (...) {
    done.error = "unknown error";
  }
  if (done.status == "error") done.result = nullptr;
  return done;
}

}  // namespace

json LLMJob::poll_answer() const {
  json out = json::object();
  out["status"] = status;
  if (status == "running") {
    out["progress"] = progress.value_or(0.0);
  } else if (status == "error") {
    out["error"] = error ? json(*error) : json(nullptr);
    if (code && *code != 0) out["code"] = *code;
  } else if (result.is_object()) {
    for (auto it = result.begin(); it != result.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

LLMJobs::LLMJobs(FailureStatus failure_status)
    : table_(std::make_shared<Table>()), failure_status_(std::move(failure_status)) {}

std::string LLMJobs::start(std::function<json()> work, const std::string& thread_name) {
  std::string id = random_hex(8);
  {
    std::lock_guard lock(table_->mutex);
    LLMJob running;
    running.progress = 0.0;
    table_->jobs[id] = std::move(running);
    table_->order.push_back(id);
    while (table_->order.size() > MAX_JOBS) {
      table_->jobs.erase(table_->order.front());
      table_->order.pop_front();
    }
  }
  auto run = [table = table_, id, work = std::move(work), thread_name, status = failure_status_] {
    set_thread_name(thread_name);
    current_job = {table, id};
    table->finish(id, run_job(work, status));
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::exception& e) {
    LLMJob failed;
    failed.status = "error";
    failed.error = std::string("could not start the job: ") + e.what();
    table_->finish(id, std::move(failed));
  }
  return id;
}

std::optional<LLMJob> LLMJobs::get(const std::string& job_id) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->jobs.find(job_id);
  if (it == table_->jobs.end()) return std::nullopt;
  return it->second;
}

void LLMJobs::report(double fraction) {
  auto table = current_job.table.lock();
  if (!table) return;
  std::lock_guard lock(table->mutex);
  auto it = table->jobs.find(current_job.id);
  if (it == table->jobs.end() || it->second.status != "running") return;
  if (std::isnan(fraction)) return;
  it->second.progress = std::clamp(fraction, 0.0, 1.0);
}

}  // namespace brelvo
