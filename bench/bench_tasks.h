// Task lists for the bench programs: realistic suggestions, imported into a running backend.
#pragma once

#include "support/test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace brelvo::bench {

// `n` suggestions numbered from `from`, of the size a meeting's extraction gives.
inline json suggestions(int n, int from) {
  json out = json::array();
  for (int i = 0; i < n; ++i)
    out.push_back(json{{"task", "Follow up on item " + std::to_string(from + i) + " with the team, see notes"},
                       {"owner", "Anna"},
                       {"context", "Raised in the weekly planning meeting; needs a date and an owner"},
                       {"tags", json::array({"follow-up", "planning"})},
                       {"suggested_tool", "jira"}});
  return out;
}

// Imports `count` tasks in batches of 500; returns their ids. Exits on a refused import.
inline std::vector<std::string> import_tasks(const testing::BackendProcess& backend, int count) {
  std::vector<std::string> ids;
  for (int done = 0; done < count; done += 500) {
    auto r = backend.post("/tasks/import", suggestions(std::min(500, count - done), done));
    if (r.status != 200) {
      std::fprintf(stderr, "import failed: %d %s\n", r.status, r.body.c_str());
      std::exit(1);
    }
    // Held by name: a range over a member of a temporary would outlive it.
    const json answer = r.json_body();
    for (const auto& t : answer["added"]) ids.push_back(t["id"].get<std::string>());
  }
  return ids;
}

}  // namespace brelvo::bench
