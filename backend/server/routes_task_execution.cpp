// Carrying an approved task to its outside effect: drafting its MCP tool's arguments for review,
// the tool's schema and per-field candidate values for the review dialog, and the execution.
#include "common/text.h"
#include "llm/field_options.h"
#include "llm/field_resolver.h"
#include "llm/lazy_provider.h"
#include "llm/tool_args.h"
#include "mcp_client/lookup_gate.h"
#include "server/app.h"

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

// The one deadline of a prepare, on the application's clock. A lookup cut short by the time it
// was given has used up what was left, whatever the clock says.
class PrepareDeadline {
 public:
  PrepareDeadline(AppState& st, double at) : st_(st), at_(at) {}
  double left() const { return spent_ ? 0.0 : at_ - st_.clock(); }
  bool passed() const { return left() <= 0; }
  void spend() { spent_ = true; }

  // The time left, at most `cap`; at least 1 ms, since libcurl reads 0 as no limit.
  std::chrono::milliseconds budget(std::chrono::milliseconds cap) const {
    auto total = std::min(cap, std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, left()) * 1000.0)));
    return std::max(total, std::chrono::milliseconds(1));
  }

 private:
  AppState& st_;
  double at_;
  std::atomic<bool> spent_{false};
};

// Each exchange gets the time left before the deadline (at most the synchronous limit); none
// starts once it has passed.
class DeadlineProvider : public LLMProvider {
 public:
  DeadlineProvider(AppState& st, LLMConfig llm, const PrepareDeadline& deadline, const LLMProvider& built)
      : LLMProvider(built.name(), built.model()), st_(st), llm_(std::move(llm)), deadline_(deadline) {}

  LLMResponse complete(const std::vector<LLMMessage>& messages, const CompleteOptions& options = {}) override {
    if (deadline_.passed()) throw PrepareDeadlinePassed();
    return build_sync_provider(llm_, st_.secrets.get(), deadline_.budget(SYNC_MODEL_TIMEOUT))
        ->complete(messages, options);
  }

 private:
  AppState& st_;
  LLMConfig llm_;
  const PrepareDeadline& deadline_;
};

// A task's tool as the first enabled server lists it.
struct TaskTool {
  Task task;
  mcp::ServerEntry server;
  mcp::ToolMeta meta;
  std::string name;  // the listed name
};

Task find_task(const AppState& st, const std::string& id) {
  auto task = st.store->get(id);
  if (!task) throw HttpError(404, "no such task");
  return *task;
}

std::vector<mcp::ServerEntry> configured_servers(const AppState& st) {
  return mcp::server_entries(st.config->read([](const AppConfig& c) { return c.mcp_servers; }));
}

TaskTool resolve_tool(const AppState& st, Task task, const std::string& no_tool_detail) {
  const std::string wanted = trim(task.suggested_tool);
  if (wanted.empty() || ascii_lower(wanted) == "none") throw HttpError(400, no_tool_detail);
  auto found = st.mcp_tools->find_tool(configured_servers(st), wanted);
  if (!found)
    throw HttpError(400, "tool '" + task.suggested_tool +
                             "' is not on any enabled MCP server (run Discover in Settings \u2192 MCP)");
  TaskTool out{std::move(task), std::move(found->first), std::move(found->second), {}};
  out.name = out.meta.name.empty() ? unicode_lower(out.task.suggested_tool) : out.meta.name;
  return out;
}

// The found server's cached read-only tools other than the executing one, in cache order.
std::vector<mcp::ToolMeta> lookup_tools(const AppState& st, const TaskTool& tool) {
  std::vector<mcp::ToolMeta> out;
  const std::string executing = unicode_lower(tool.name);
  for (auto& t : st.mcp_tools->tools_of(tool.server.id).value_or(std::vector<mcp::ToolMeta>{}))
    if (!t.name.empty() && unicode_lower(t.name) != executing && mcp::is_lookup_tool(t)) out.push_back(std::move(t));
  return out;
}

json names_json(const std::vector<std::string>& names) {
  json out = json::array();
  for (const auto& n : names) out.push_back(n);
  return out;
}

LookupCaller bound_caller(AppState& st, const mcp::ServerEntry& server) {
  return
      [&st, server](const std::string& tool, const json& arguments) { return mcp_caller(st, server, tool, arguments); };
}

// Each lookup gets the time left (at most its usual limit), initialize included.
LookupCaller bound_caller(AppState& st, const mcp::ServerEntry& server, PrepareDeadline& deadline) {
  return [&st, server, &deadline](const std::string& tool, const json& arguments) {
    if (deadline.passed()) {
      mcp::CallResult late;
      late.error = PREPARE_DEADLINE_DETAIL;
      return late;
    }
    const std::chrono::milliseconds total = deadline.budget(mcp::DEFAULT_TIMEOUT);
    mcp::CallResult result = mcp_caller(st, server, tool, arguments, total);
    if (result.timed_out && total < mcp::DEFAULT_TIMEOUT) deadline.spend();
    return result;
  };
}

Response prepare_task(AppState& st, const Request& req) {
  PrepareDeadline deadline(st, st.clock() + kPrepareDeadlineSeconds);
  TaskTool tool = resolve_tool(st, find_task(st, req.param("task_id")), "task has no execution tool to prepare");
  auto place = ModelGate::enter_or_busy(st.model_gate);
  const json task_dict = tool.task.to_dict();
  const AppConfig config = st.config->snapshot();

  auto drafting_failed = [&](const std::string& message) {
    st.diag->warn("tool_prepare",
                  json{{"id", tool.task.id}, {"tool", tool.task.suggested_tool}, {"ok", false}, {"error", message}});
    return Response::json_body(json{{"ok", false}, {"error", message}});
  };
  PreparedArguments draft;
  try {
    DeadlineProvider provider(st, config.llm, deadline, *build_provider(config.llm, st.secrets.get()));
    ToolArgsRequest request;
    request.task = task_dict;
    request.tool_name = tool.name;
    request.description = tool.meta.description;
    request.input_schema = tool.meta.input_schema;
    request.prompt = prompt_override(config, "tool_args");
    draft = prepare_tool_arguments(request, provider);
  } catch (const ToolArgumentError& e) {
    return drafting_failed(deadline.passed() ? PREPARE_DEADLINE_DETAIL : e.what());
  } catch (const ProviderError& e) {
    return drafting_failed(deadline.passed() ? PREPARE_DEADLINE_DETAIL : e.what());
  }

  json arguments = std::move(draft.arguments);
  std::vector<std::string> still_missing = draft.missing;
  std::vector<LookupTraceEntry> trace;
  std::vector<std::string> lookup_texts;
  std::size_t lookup_pool = 0;
  if (!still_missing.empty()) {
    std::vector<mcp::ToolMeta> lookups = lookup_tools(st, tool);
    lookup_pool = lookups.size();
    if (!lookups.empty()) {
      std::unique_ptr<LLMProvider> provider;
      try {
        provider =
            std::make_unique<DeadlineProvider>(st, config.llm, deadline, *build_provider(config.llm, st.secrets.get()));
      } catch (const ProviderError&) {
        // The settings broke since the draft: the fields stay missing for the user to fill.
      }
      if (provider) {
        PassGate before_deadline = [&deadline] { return !deadline.passed(); };
        ResolvedArguments resolved = resolve_missing_fields(task_dict, arguments, tool.name, tool.meta.input_schema,
                                                            lookups, bound_caller(st, tool.server, deadline), *provider,
                                                            MAX_LOOKUPS, RESOLVER_MAX_TOKENS, before_deadline);
        arguments = std::move(resolved.arguments);
        still_missing = std::move(resolved.missing);
        trace = std::move(resolved.trace);
        lookup_texts = std::move(resolved.lookup_texts);
      }
    }
  }

  std::vector<std::string> corpus = task_grounding_texts(task_dict);
  corpus.insert(corpus.end(), lookup_texts.begin(), lookup_texts.end());
  std::vector<std::string> unverified = find_ungrounded_arguments(arguments, tool.meta.input_schema, corpus);
  for (const auto& name : unverified) arguments.erase(name);
  std::set<std::string> missing_set(still_missing.begin(), still_missing.end());
  missing_set.insert(unverified.begin(), unverified.end());
  std::vector<std::string> missing(missing_set.begin(), missing_set.end());

  // An answer the desktop program no longer waits for must not change the task behind it.
  if (deadline.passed()) return drafting_failed(PREPARE_DEADLINE_DETAIL);
  Task updated = st.store->update_fields(tool.task.id, json{{"tool_arguments", arguments}});

  st.diag->info("tool_prepare", json{{"id", tool.task.id},
                                     {"tool", tool.task.suggested_tool},
                                     {"ok", true},
                                     {"missing", names_json(missing)},
                                     {"lookups", trace.size()},
                                     {"lookup_pool", lookup_pool},
                                     {"unverified", unverified.size()}});

  json trace_json = json::array();
  for (const auto& entry : trace) trace_json.push_back(entry.to_json());
  return Response::json_body(json{{"ok", true},
                                  {"task", updated.to_dict()},
                                  {"arguments", updated.tool_arguments},
                                  {"missing", names_json(missing)},
                                  {"unverified", names_json(unverified)},
                                  {"lookups", trace_json},
                                  {"schema", tool.meta.input_schema},
                                  {"tool", tool.name},
                                  {"server_id", tool.server.id}});
}

Response task_tool_schema(AppState& st, const Request& req) {
  TaskTool tool = resolve_tool(st, find_task(st, req.param("task_id")), "task has no execution tool");
  return Response::json_body(
      json{{"ok", true}, {"tool", tool.name}, {"schema", tool.meta.input_schema}, {"server_id", tool.server.id}});
}

Response field_options_answer(bool ok, const std::string& field, const json& options, const json& tool,
                              const json& error, bool needs_auth, const json& lookup_names, bool manual) {
  return Response::json_body(json{{"ok", ok},
                                  {"field", field},
                                  {"options", options},
                                  {"tool", tool},
                                  {"error", error},
                                  {"needs_auth", needs_auth},
                                  {"lookup_tools", lookup_names},
                                  {"manual", manual}});
}

Response task_field_options(AppState& st, const Request& req) {
  auto body = FieldsReader::body(req);
  std::string field_in = body.required_string("field");
  std::string query = body.string_or("query", "");
  std::optional<std::string> forced_in = body.optional_string("tool");
  std::optional<json> values = body.optional_object("values");
  bool reset = body.bool_or("reset", false);
  body.finish();

  Task task = find_task(st, req.param("task_id"));
  const std::string field = trim(field_in);
  if (field.empty()) throw HttpError(400, "field is required");
  TaskTool tool = resolve_tool(st, std::move(task), "task has no execution tool");

  std::vector<mcp::ToolMeta> lookups = lookup_tools(st, tool);
  json lookup_names = json::array();
  std::set<std::string> name_set;
  for (const auto& t : lookups) {
    lookup_names.push_back(t.name);
    name_set.insert(t.name);
  }
  if (lookups.empty()) {
    st.diag->info("field_options", json{{"id", tool.task.id},
                                        {"tool", tool.name},
                                        {"field", field},
                                        {"ok", false},
                                        {"options", 0},
                                        {"lookup_pool", 0}});
    return field_options_answer(false, field, json::array(), nullptr,
                                "no read-only lookup tools available on this server", false, json::array(), false);
  }

  std::optional<std::string> forced;
  if (forced_in && !trim(*forced_in).empty()) forced = trim(*forced_in);
  if (forced && !name_set.count(*forced))
    return field_options_answer(false, field, json::array(), nullptr, "that tool is not an available lookup tool here",
                                false, lookup_names, false);

  std::string field_description;
  const json& schema = tool.meta.input_schema;
  if (schema.is_object()) {
    auto props = schema.find("properties");
    if (props != schema.end() && props->is_object()) {
      auto prop = props->find(field);
      if (prop != props->end() && prop->is_object()) {
        auto desc = prop->find("description");
        if (desc != prop->end() && desc->is_string()) field_description = desc->get<std::string>();
      }
    }
  }

  const std::string key = field_option_key(tool.server.id, tool.name, field);
  if (reset) st.field_option_decisions->remove(key);
  json cached = st.field_option_decisions->get(key).value_or(json(nullptr));

  json current = tool.task.tool_arguments.is_object() ? tool.task.tool_arguments : json::object();
  if (values)
    for (const auto& [k, v] : values->items()) current[k] = v;

  FieldSearchRequest search;
  search.task = tool.task.to_dict();
  search.field = field;
  search.field_description = field_description;
  search.tool_name = tool.name;
  search.current_arguments = current;
  search.query = query;
  search.lookup_tools = lookups;
  search.decision = cached;
  search.forced_tool = forced;
  SharedConfig* config = st.config.get();
  std::shared_ptr<TokenStore> secrets = st.secrets;
  LLMConfig llm = config->read([](const AppConfig& c) { return c.llm; });
  auto place = ModelGate::enter_or_busy(st.model_gate);
  LazyProvider provider([llm, secrets] { return build_sync_provider(llm, secrets.get()); }, llm.provider, llm.model);
  FieldOptionsResult result = search_options(search, bound_caller(st, tool.server), provider);

  if (result.decision.is_object() && result.decision != cached) st.field_option_decisions->put(key, result.decision);
  const bool manual = result.decision.is_object() && result.decision.value("manual", false) == true;

  json options = json::array();
  for (const auto& o : result.options) options.push_back(o.to_json());
  st.diag->info("field_options", json{{"id", tool.task.id},
                                      {"tool", tool.name},
                                      {"field", field},
                                      {"ok", result.ok},
                                      {"options", result.options.size()},
                                      {"lookup_pool", lookups.size()},
                                      {"lookup", value_or_null(result.tool)},
                                      {"manual", manual},
                                      {"error", value_or_null(result.error)}});
  return field_options_answer(result.ok, field, options, value_or_null(result.tool), value_or_null(result.error),
                              result.needs_auth, lookup_names, manual);
}

Response execute_task(AppState& st, const Request& req) {
  const Task task = find_task(st, req.param("task_id"));
  const std::string& id = task.id;
  const std::string& tool = task.suggested_tool;
  // Arguments not yet reviewed are drafted by the model during the execution.
  auto place = ModelGate::enter_or_busy(st.model_gate);
  // One execution per task at a time: a second request is refused (409) before anything runs.
  ExecutionClaim claim = st.store->claim_execution(id);
  const bool dry_run = st.config->read([](const AppConfig& c) { return c.dry_run; });
  ExecutorRegistry registry = build_executor_registry(st, dry_run);

  json result;
  try {
    result = dispatch(*st.store, claim, registry);
  } catch (const ExecutionError& e) {
    const bool needs_auth = e.details.is_object() && e.details.value("needs_auth", false) == true;
    st.diag->warn(
        "tool_failed",
        json{{"id", id}, {"tool", tool}, {"dry_run", dry_run}, {"error", e.what()}, {"needs_auth", needs_auth}});
    json failure{{"error", e.what()}};
    if (e.details.is_object())
      for (const auto& [k, v] : e.details.items()) failure[k] = v;
    if (!dry_run) st.audit->log("task_executed", json{{"id", id}, {"tool", tool}, {"status", "failed"}});
    Task failed = st.store->record_execution(id, failure, false);
    return Response::json_body(json{{"task", failed.to_dict()}, {"result", failure}});
  }

  st.diag->info("tool_dispatch", json{{"id", id}, {"tool", tool}, {"dry_run", dry_run}});
  if (result.value("status", "") == "dry_run") {
    Task previewed = st.store->record_preview(id, result);
    return Response::json_body(json{{"task", previewed.to_dict()}, {"result", result}});
  }
  st.usage->increment("tasks_executed");
  if (!dry_run) st.audit->log("task_executed", json{{"id", id}, {"tool", tool}, {"status", "executed"}});
  Task executed = st.store->record_execution(id, result, true);
  return Response::json_body(json{{"task", executed.to_dict()}, {"result", result}});
}

}  // namespace

void register_task_execution_routes(App& app) {
  AppState& st = app.state;
  app.router.post("/tasks/{task_id}/prepare", [&st](const Request& req) { return prepare_task(st, req); });
  app.router.get("/tasks/{task_id}/tool-schema", [&st](const Request& req) { return task_tool_schema(st, req); });
  app.router.post("/tasks/{task_id}/field-options", [&st](const Request& req) { return task_field_options(st, req); });
  app.router.post("/tasks/{task_id}/execute", [&st](const Request& req) { return execute_task(st, req); });
}

}  // namespace brelvo
