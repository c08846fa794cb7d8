// What the meeting tests read from the recording routes, whether they reach the application over
// HTTP or in this process.
#pragma once

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace brelvo::testing {

// The final lines of a /recording/status answer, in its order.
inline std::vector<json> final_lines_in(const json& status) {
  std::vector<json> out;
  for (const json& l : status["lines"])
    if (l["final"] == true) out.push_back(l);
  return out;
}

// Follows a stop's finalize job to its end, reading GET /jobs/{id} through `get`: the job's answer
// (its result fields inline).
inline json follow_finalize_job(const json& stop_answer, const std::function<json(const std::string& path)>& get) {
  EXPECT_EQ(stop_answer["status"], "running") << stop_answer.dump();
  const std::string id = stop_answer.value("job_id", std::string());
  json job;
  EXPECT_TRUE(wait_until(
      [&] {
        job = get("/jobs/" + id);
        return job["status"] != "running";
      },
      std::chrono::seconds(120)))
      << job.dump();
  return job;
}

}  // namespace brelvo::testing
