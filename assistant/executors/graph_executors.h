// The Microsoft Graph executors: `graph.email` makes a draft mail (never sends it) and
// `graph.calendar` makes a calendar event, in the account of the task's `instance_id`. Both
// follow the executor rules unchanged (approved tasks only, dry run previews and posts nothing).
// An executor belongs to one request and its thread.
#pragma once

#include "connectors/graph_auth.h"
#include "connectors/graph_http.h"
#include "executors/executors.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brelvo {

struct GraphExecutorOptions {
  bool dry_run = true;
  std::shared_ptr<GraphAuthFlow> flow;  // when set, used instead of the slot's
  std::shared_ptr<const GraphAuthSlot> slot;
  GraphPoster poster;               // handed to graph_post
  std::optional<std::string> base;  // empty: graph_base()
};

class GraphExecutorBase : public Executor {
 public:
  GraphExecutorBase(std::string tool, GraphExecutorOptions options);

 protected:
  // The instance's access token, or ExecutionError (with needs_auth where a sign-in helps).
  std::string token_for(const Task& task) const;
  // POSTs under the Graph base; failures as ExecutionError.
  json post(const std::string& path, const std::string& token, const json& body) const;

 private:
  std::shared_ptr<GraphAuthFlow> flow() const;
  GraphExecutorOptions options_;
  std::string base_;
};

class GraphEmailExecutor : public GraphExecutorBase {
 public:
  explicit GraphEmailExecutor(GraphExecutorOptions options = {})
      : GraphExecutorBase("graph.email", std::move(options)) {}

 protected:
  json preview(const Task& task) override;
  json run(const Task& task) override;
};

class GraphCalendarExecutor : public GraphExecutorBase {
 public:
  explicit GraphCalendarExecutor(GraphExecutorOptions options = {})
      : GraphExecutorBase("graph.calendar", std::move(options)) {}

 protected:
  json preview(const Task& task) override;
  json run(const Task& task) override;
};

// Both Graph executors, for an execution request's registry.
std::vector<std::shared_ptr<Executor>> make_graph_executors(bool dry_run, std::shared_ptr<const GraphAuthSlot> slot);

}  // namespace brelvo
