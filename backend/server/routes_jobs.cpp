#include "server/http.h"
#include "jobs/job_service.h"

namespace brelvo {

void register_jobs_routes(Router& router, LLMJobs& jobs) {
  router.get("/jobs/{job_id}", [&jobs](const Request& req) {
    auto job = jobs.get(req.param("job_id"));
    if (!job) throw HttpError(404, "no such job (expired or never existed)");
    return Response::json_body(job->poll_answer());
  });
}

}  // namespace brelvo
