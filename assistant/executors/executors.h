// Executors turn one approved task into an effect in an outside system, and every path to such an
// effect goes through three rules here: only an approved task is dispatched (and only under its
// execution claim, so it never runs twice at once), dry run (the default) previews and touches
// nothing, and a task whose tool has no executor is noted for manual handling. Dispatch changes no
// task state; the caller records the returned execution record while it still holds the claim.
// A registry and its executors belong to one request and its thread.
#pragma once

#include "common/json_text.h"
#include "mcp_client/mcp_client.h"
#include "plugins/plugins.h"
#include "tasks/queue_store.h"
#include "tasks/task.h"

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo {

// An expected failure of an execution, with machine-readable `details` (`needs_auth`,
// `server_id`) that the execute route merges into the stored result.
struct ExecutionError : std::runtime_error {
  explicit ExecutionError(const std::string& message, json details = json::object())
      : std::runtime_error(message), details(std::move(details)) {}
  json details;
};

// "task {id} is '{status}', must be 'approved' to dispatch".
struct NotApproved : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The task's tool argument `key`; null when it, or the arguments object, is missing.
const json& tool_argument(const Task& task, const char* key);

class Executor {
 public:
  explicit Executor(std::string tool = "none", bool dry_run = true);
  virtual ~Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  const std::string& tool() const { return tool_; }
  bool dry_run() const { return dry_run_; }

  // The execution record: tool, dry_run, task_id, at, then the preview's keys with status
  // "dry_run" (dry run), or the live result's keys with status "done" unless it set its own.
  // Live failures pass through from `run` (ExecutionError for every expected one).
  virtual json execute(const Task& task);

  // Whether executing `task` asks the language model (for its arguments).
  virtual bool calls_model(const Task& task) const {
    (void)task;
    return false;
  }
  // Whether a live execution reaches an outside system (whose effect a quit could leave unknown).
  virtual bool reaches_outside() const { return true; }

 protected:
  // What the executor would do; never acts. The base: would, summary, owner.
  virtual json preview(const Task& task);
  // Performs the effect and returns the live result object, or throws ExecutionError.
  virtual json run(const Task& task) = 0;
  json record_base(const Task& task) const;

 private:
  std::string tool_;
  bool dry_run_;
};

// Keeps the base preview; a live run always fails.
class StubExecutor : public Executor {
 public:
  using Executor::Executor;
  bool reaches_outside() const override { return false; }

 protected:
  json run(const Task& task) override;
};

// Records the task for manual handling, the same in both modes.
class NoneExecutor : public Executor {
 public:
  explicit NoneExecutor(bool dry_run = true) : Executor("none", dry_run) {}
  json execute(const Task& task) override;
  bool reaches_outside() const override { return false; }

 protected:
  json run(const Task& task) override;
};

// (task dict, tool name, description, input schema) -> argument object; may throw anything.
using ArgumentBuilder =
    std::function<json(const json& task, const std::string& tool, const std::string& description, const json& schema)>;
// (server, tool name, arguments) -> call result; never throws.
using ToolCaller =
    std::function<mcp::CallResult(const mcp::ServerEntry& server, const std::string& tool, const json& arguments)>;

// Calls one discovered MCP tool: reviewed arguments as the user left them (nulls dropped,
// validated), else arguments built now and checked for invented values; one call; the result
// summarised (and passed through the plugins).
class McpToolExecutor : public Executor {
 public:
  struct Options {
    std::string tool;
    mcp::ServerEntry server;
    ArgumentBuilder argument_builder;
    ToolCaller caller;
    std::string description;
    json input_schema;  // null when absent
    bool dry_run = true;
    std::shared_ptr<const PluginRegistry> plugins;  // may be null
    // The same server's tools, for the plugins: one list shared by all of its executors.
    std::shared_ptr<const std::vector<mcp::ToolMeta>> tools;
  };
  explicit McpToolExecutor(Options options);

  // Live, with no reviewed arguments: the model builds them.
  bool calls_model(const Task& task) const override;

 protected:
  json preview(const Task& task) override;
  json run(const Task& task) override;

 private:
  json resolve_arguments(const Task& task) const;
  std::string server_label() const;
  PluginContext plugin_context(const json& arguments) const;
  Options options_;
};

class ExecutorRegistry {
 public:
  // Stored under the lower-cased tool name, replacing one of the same name.
  void register_executor(std::shared_ptr<Executor> executor);
  // The executor for a name (lower-cased; empty means "none"), or null.
  std::shared_ptr<Executor> get(const std::string& tool) const;

  // The executor that `dispatch` picks for the tool: its own, else "none"; null when neither.
  std::shared_ptr<Executor> executor_for(const std::string& tool) const;

  // A NoneExecutor and stubs named jira, linear, notion, calendar and email.
  static ExecutorRegistry defaults(bool dry_run);

 private:
  std::map<std::string, std::shared_ptr<Executor>> executors_;
};

// Dispatches the task that `claim` holds, read afresh from `store` (NoSuchTask when gone): any
// status but approved throws NotApproved before an executor is chosen; then the executor of its
// suggested tool, else "none", else ExecutionError. Keep the claim until the outcome is recorded.
json dispatch(const QueueStore& store, const ExecutionClaim& claim, const ExecutorRegistry& registry);

}  // namespace brelvo
