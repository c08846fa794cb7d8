// Candidate values of one tool field for the review dialog, searched with the server's read-only
// lookup tools; the lookup decision is kept per server, tool and field.
#include "services/task_service.h"

#include "common/text.h"
#include "llm/lazy_provider.h"
#include "llm/provider.h"

#include <set>

namespace brelvo {
namespace {

// The schema's description of `field`, or "".
std::string field_description(const json& schema, const std::string& field) {
  if (!schema.is_object()) return "";
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return "";
  auto prop = props->find(field);
  if (prop == props->end() || !prop->is_object()) return "";
  auto desc = prop->find("description");
  return desc != prop->end() && desc->is_string() ? desc->get<std::string>() : "";
}

// The search of `field`: the dialog's values over the saved arguments.
FieldSearchRequest search_request(const TaskTool& tool, const std::string& field, const FieldOptionsAsk& ask,
                                  const std::vector<mcp::ToolMeta>& lookups) {
  json current = tool.task.tool_arguments.is_object() ? tool.task.tool_arguments : json::object();
  if (ask.values)
    for (const auto& [k, v] : ask.values->items()) current[k] = v;
  FieldSearchRequest search;
  search.task = tool.task.to_dict();
  search.field = field;
  search.field_description = field_description(tool.meta.input_schema, field);
  search.tool_name = tool.name;
  search.current_arguments = current;
  search.query = ask.query;
  search.lookup_tools = lookups;
  return search;
}

FieldOptionsAnswer refused(const std::string& field, const std::string& error, std::vector<std::string> lookup_names) {
  FieldOptionsAnswer out;
  out.field = field;
  out.error = error;
  out.lookup_tools = std::move(lookup_names);
  return out;
}

}  // namespace

FieldOptionsAnswer TaskService::field_options(const std::string& id, const FieldOptionsAsk& ask) {
  Task task = this->task(id);
  const std::string field = trim(ask.field);
  if (field.empty()) throw FieldNameMissing();
  TaskTool tool = resolve_tool(std::move(task), "task has no execution tool");

  std::vector<mcp::ToolMeta> lookups = lookup_tools(tool);
  std::vector<std::string> lookup_names;
  for (const auto& t : lookups) lookup_names.push_back(t.name);
  if (lookups.empty()) {
    facilities_.diag.info("field_options", json{{"id", tool.task.id},
                                                {"tool", tool.name},
                                                {"field", field},
                                                {"ok", false},
                                                {"options", 0},
                                                {"lookup_pool", 0}});
    return refused(field, "no read-only lookup tools available on this server", {});
  }

  std::optional<std::string> forced;
  if (ask.tool && !trim(*ask.tool).empty()) forced = trim(*ask.tool);
  const std::set<std::string> name_set(lookup_names.begin(), lookup_names.end());
  if (forced && !name_set.count(*forced))
    return refused(field, "that tool is not an available lookup tool here", lookup_names);

  const std::string key = field_option_key(tool.server.id, tool.name, field);
  if (ask.reset) parts_.decisions->remove(key);
  json cached = parts_.decisions->get(key).value_or(json(nullptr));

  FieldSearchRequest search = search_request(tool, field, ask, lookups);
  search.decision = cached;
  search.forced_tool = forced;
  std::shared_ptr<TokenStore> secrets = facilities_.secrets;
  LLMConfig llm = facilities_.config.read([](const AppConfig& c) { return c.llm; });
  auto place = ModelGate::enter_or_busy(facilities_.model_gate);
  LazyProvider provider([llm, secrets] { return build_sync_provider(llm, secrets.get()); }, llm.provider, llm.model);
  McpService* mcp = &parts_.mcp;
  LookupCaller caller = [mcp, server = tool.server](const std::string& name, const json& arguments) {
    return mcp->call_tool(server, name, arguments);
  };
  FieldOptionsResult result = search_options(search, caller, provider);

  if (result.decision.is_object() && result.decision != cached) parts_.decisions->put(key, result.decision);
  FieldOptionsAnswer out;
  out.ok = result.ok;
  out.field = field;
  out.options = std::move(result.options);
  out.tool = result.tool;
  out.error = result.error;
  out.needs_auth = result.needs_auth;
  out.lookup_tools = std::move(lookup_names);
  out.manual = result.decision.is_object() && result.decision.value("manual", false) == true;
  facilities_.diag.info("field_options", json{{"id", tool.task.id},
                                              {"tool", tool.name},
                                              {"field", field},
                                              {"ok", out.ok},
                                              {"options", out.options.size()},
                                              {"lookup_pool", lookups.size()},
                                              {"lookup", value_or_null(out.tool)},
                                              {"manual", out.manual},
                                              {"error", value_or_null(out.error)}});
  return out;
}

void TaskService::prune_field_option_decisions() {
  parts_.decisions->prune_and_save(parts_.tools.snapshot());
}

}  // namespace brelvo
