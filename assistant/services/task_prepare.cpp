// Drafting a task's tool arguments for review: the model's draft, lookups for what it left
// missing, and the grounding check, all under one deadline.
#include "services/task_service.h"

#include "llm/provider.h"
#include "llm/tool_args.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

namespace brelvo {
namespace {

// Prepare may make six model exchanges and three lookups while the desktop program waits at most
// 60 s for the answer: all of them share this much time from the request's start.
constexpr double kPrepareDeadlineSeconds = 55.0;
const char* const PREPARE_DEADLINE_DETAIL =
    "preparing took longer than 55 seconds, so nothing was saved \u2014 try again or fill in the fields yourself";

struct PrepareDeadlinePassed : ProviderError {
  PrepareDeadlinePassed() : ProviderError(PREPARE_DEADLINE_DETAIL) {}
};

// The one deadline of a prepare, on the facilities' clock. A lookup cut short by the time it was
// given has used up what was left, whatever the clock says.
class PrepareDeadline {
 public:
  PrepareDeadline(const Facilities& facilities, double at) : facilities_(facilities), at_(at) {}
  double left() const { return spent_ ? 0.0 : at_ - facilities_.clock(); }
  bool passed() const { return left() <= 0; }
  void spend() { spent_ = true; }

  // The time left, at most `cap`; at least 1 ms, since libcurl reads 0 as no limit.
  std::chrono::milliseconds budget(std::chrono::milliseconds cap) const {
    auto total = std::min(cap, std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, left()) * 1000.0)));
    return std::max(total, std::chrono::milliseconds(1));
  }

 private:
  const Facilities& facilities_;
  double at_;
  std::atomic<bool> spent_{false};
};

// Each exchange gets the time left before the deadline (at most the synchronous limit); none
// starts once it has passed.
class DeadlineProvider : public LLMProvider {
 public:
  DeadlineProvider(const Facilities& facilities, LLMConfig llm, const PrepareDeadline& deadline,
                   const LLMProvider& built)
      : LLMProvider(built.name(), built.model()), facilities_(facilities), llm_(std::move(llm)), deadline_(deadline) {}

  LLMResponse complete(const std::vector<LLMMessage>& messages, const CompleteOptions& options = {}) override {
    if (deadline_.passed()) throw PrepareDeadlinePassed();
    return build_sync_provider(llm_, facilities_.secrets.get(), deadline_.budget(SYNC_MODEL_TIMEOUT),
                               CallPacing{.clock = facilities_.clock, .sleep = {}})
        ->complete(messages, options);
  }

 private:
  const Facilities& facilities_;
  LLMConfig llm_;
  const PrepareDeadline& deadline_;
};

std::unique_ptr<LLMProvider> deadline_provider(const Facilities& facilities, const LLMConfig& llm,
                                               const PrepareDeadline& deadline) {
  return std::make_unique<DeadlineProvider>(facilities, llm, deadline, *build_provider(llm, facilities.secrets.get()));
}

// Each lookup gets the time left (at most its usual limit), initialize included.
LookupCaller deadline_caller(McpService& mcp, const mcp::ServerEntry& server, PrepareDeadline& deadline) {
  return [&mcp, server, &deadline](const std::string& tool, const json& arguments) {
    if (deadline.passed()) {
      mcp::CallResult late;
      late.error = PREPARE_DEADLINE_DETAIL;
      return late;
    }
    const std::chrono::milliseconds total = deadline.budget(mcp::DEFAULT_TIMEOUT);
    mcp::CallResult result = mcp.call_tool(server, tool, arguments, total);
    if (result.timed_out && total < mcp::DEFAULT_TIMEOUT) deadline.spend();
    return result;
  };
}

PreparedArguments draft_arguments(const Facilities& facilities, const AppConfig& config, const TaskTool& tool,
                                  const json& task_dict, const PrepareDeadline& deadline) {
  auto provider = deadline_provider(facilities, config.llm, deadline);
  ToolArgsRequest request;
  request.task = task_dict;
  request.tool_name = tool.name;
  request.description = tool.meta.description;
  request.input_schema = tool.meta.input_schema;
  request.prompt = prompt_override(config, "tool_args");
  return prepare_tool_arguments(request, *provider);
}

// The lookups of one prepare, for the fields its draft left missing.
struct LookupRun {
  const Facilities& facilities;
  const LLMConfig& llm;
  McpService& mcp;
  const TaskTool& tool;
  const json& task_dict;
  PrepareDeadline& deadline;

  // Nullopt when the server offers no lookup or no provider can be built.
  std::optional<ResolvedArguments> resolve(const json& arguments, const std::vector<mcp::ToolMeta>& lookups) {
    if (lookups.empty()) return std::nullopt;
    std::unique_ptr<LLMProvider> provider;
    try {
      provider = deadline_provider(facilities, llm, deadline);
    } catch (const ProviderError&) {
      // The settings broke since the draft: the fields stay missing for the user to fill.
      return std::nullopt;
    }
    PassGate before_deadline = [this] { return !deadline.passed(); };
    return resolve_missing_fields(task_dict, arguments, tool.name, tool.meta.input_schema, lookups,
                                  deadline_caller(mcp, tool.server, deadline), *provider, MAX_LOOKUPS,
                                  RESOLVER_MAX_TOKENS, before_deadline);
  }
};

// The draft's values that neither the task nor a lookup's text holds are dropped and counted
// missing with those still unfilled.
void ground(Preparation& out, json& arguments, const json& task_dict, const json& schema,
            const std::vector<std::string>& lookup_texts) {
  std::vector<std::string> corpus = task_grounding_texts(task_dict);
  corpus.insert(corpus.end(), lookup_texts.begin(), lookup_texts.end());
  out.unverified = find_ungrounded_arguments(arguments, schema, corpus);
  for (const auto& name : out.unverified) arguments.erase(name);
  std::set<std::string> missing_set(out.missing.begin(), out.missing.end());
  missing_set.insert(out.unverified.begin(), out.unverified.end());
  out.missing.assign(missing_set.begin(), missing_set.end());
}

}  // namespace

Preparation TaskService::drafting_failed(const TaskTool& tool, const std::string& message) const {
  facilities_.diag.warn(
      "tool_prepare",
      json{{"id", tool.task.id}, {"tool", tool.task.suggested_tool}, {"ok", false}, {"error", message}});
  Preparation out;
  out.error = message;
  return out;
}

Preparation TaskService::prepare(const std::string& id) {
  PrepareDeadline deadline(facilities_, facilities_.clock() + kPrepareDeadlineSeconds);
  TaskTool tool = resolve_tool(task(id), "task has no execution tool to prepare");
  auto place = ModelGate::enter_or_busy(facilities_.model_gate);
  const json task_dict = tool.task.to_dict();
  const AppConfig config = facilities_.config.snapshot();

  PreparedArguments draft;
  try {
    draft = draft_arguments(facilities_, config, tool, task_dict, deadline);
  } catch (const ToolArgumentError& e) {
    return drafting_failed(tool, deadline.passed() ? PREPARE_DEADLINE_DETAIL : e.what());
  } catch (const ProviderError& e) {
    return drafting_failed(tool, deadline.passed() ? PREPARE_DEADLINE_DETAIL : e.what());
  }

  Preparation out;
  json arguments = std::move(draft.arguments);
  out.missing = std::move(draft.missing);
  std::vector<std::string> lookup_texts;
  std::size_t lookup_pool = 0;
  if (!out.missing.empty()) {
    std::vector<mcp::ToolMeta> lookups = lookup_tools(tool);
    lookup_pool = lookups.size();
    LookupRun run{facilities_, config.llm, parts_.mcp, tool, task_dict, deadline};
    if (auto resolved = run.resolve(arguments, lookups)) {
      arguments = std::move(resolved->arguments);
      out.missing = std::move(resolved->missing);
      out.lookups = std::move(resolved->trace);
      lookup_texts = std::move(resolved->lookup_texts);
    }
  }
  ground(out, arguments, task_dict, tool.meta.input_schema, lookup_texts);

  // An answer the desktop program no longer waits for must not change the task behind it.
  if (deadline.passed()) return drafting_failed(tool, PREPARE_DEADLINE_DETAIL);
  out.task = parts_.store.update_fields(tool.task.id, json{{"tool_arguments", arguments}});

  facilities_.diag.info("tool_prepare", json{{"id", tool.task.id},
                                             {"tool", tool.task.suggested_tool},
                                             {"ok", true},
                                             {"missing", json(out.missing)},
                                             {"lookups", out.lookups.size()},
                                             {"lookup_pool", lookup_pool},
                                             {"unverified", out.unverified.size()}});
  out.ok = true;
  out.schema = tool.meta.input_schema;
  out.tool = tool.name;
  out.server_id = tool.server.id;
  return out;
}

}  // namespace brelvo
