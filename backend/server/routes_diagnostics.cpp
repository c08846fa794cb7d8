#include "common/app_identity.h"
#include "common/clock.h"
#include "common/text.h"
#include "diagnostics/bundle.h"
#include "server/app.h"

#include <algorithm>

namespace brelvo {
namespace {

constexpr std::size_t kMaxFrontendEntries = 100;
constexpr std::size_t kMaxEventChars = 120;

struct FrontendEntry {
  std::string event;
  std::string level;
  json fields;
};

// A field that must be present: absent or null is a problem of its own unless reading it already
// reported one.
template <class T>
void require(FieldsReader& body, const char* name, const std::optional<T>& value, std::size_t problems_before) {
  if (!value && body.problems().size() == problems_before) body.add_problem(name, "Field required", "missing");
}

bool required_bool(FieldsReader& body, const char* name) {
  std::size_t before = body.problems().size();
  auto value = body.optional_bool(name);
  require(body, name, value, before);
  return value.value_or(false);
}

std::vector<FrontendEntry> frontend_entries(const Request& req) {
  auto body = FieldsReader::body(req);
  std::size_t before = body.problems().size();
  auto entries = body.optional_array("entries");
  require(body, "entries", entries, before);
  json problems = body.problems();
  std::vector<FrontendEntry> out;
  if (entries) {
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const json& item = (*entries)[i];
      json loc = json::array({"body", "entries", i});
      if (!item.is_object()) {
        problems.push_back(json{{"type", "dict_type"}, {"loc", loc}, {"msg", "Input should be a valid dictionary"}});
        continue;
      }
      FieldsReader entry(item, loc);
      FrontendEntry e;
      e.event = entry.required_string("event");
      e.level = entry.string_or("level", "info");
      e.fields = entry.optional_object("fields").value_or(json::object());
      for (const auto& p : entry.problems()) problems.push_back(p);
      out.push_back(std::move(e));
    }
  }
  if (!problems.empty()) throw ValidationError(problems);
  return out;
}

json diagnostics_settings(const AppState& st) {
  DiagnosticsConfig d = st.config->read([](const AppConfig& c) { return c.diagnostics; });
  return json{{"usage_stats_enabled", d.usage_stats_enabled},
              {"crash_prompt_enabled", d.crash_prompt_enabled},
              {"verbose", d.verbose},
              {"retention_days", d.retention_days},
              {"consented_at", d.consented_at ? json(*d.consented_at) : json(nullptr)},
              {"logs_dir", st.log_dir.string()}};
}

}  // namespace

void register_diagnostics_routes(App& app) {
  AppState& st = app.state;

  app.router.get("/diagnostics/logs", [&st](const Request& req) {
    std::size_t limit = view_limit(req);
    auto query = FieldsReader::query(req);
    DiagTailOptions options{.limit = limit};
    for (auto [name, target] : {std::pair{"level", &options.level}, {"source", &options.source}, {"q", &options.q}})
      if (auto v = query.optional_string(name); v && !v->empty()) *target = *v;
    query.finish();
    return Response::json_body(json{{"entries", st.diag->tail(options)}});
  });

  app.router.post("/diagnostics/log", [&st](const Request& req) {
    std::vector<FrontendEntry> entries = frontend_entries(req);
    if (entries.size() > kMaxFrontendEntries) entries.resize(kMaxFrontendEntries);
    for (const auto& e : entries) st.diag->log(utf8_head(e.event, kMaxEventChars), e.level, e.fields, "frontend");
    return Response::json_body(json{{"ok", true}});
  });

  app.router.post("/diagnostics/verbose-session", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    bool enabled = required_bool(body, "enabled");
    body.finish();
    st.diag->set_session_verbose(enabled);
    st.diag->info("verbose_session", json{{"enabled", enabled}});
    return Response::json_body(json{{"ok", true}});
  });

  app.router.post("/diagnostics/export", [&app, &st](const Request&) {
    BundleRequest bundle;
    bundle.config_dir = st.config_dir;
    bundle.data_dir = st.data_dir();
    bundle.config = st.config->snapshot().to_dict();
    bundle.version = BACKEND_VERSION;
    bundle.log_dir = st.log_dir;
    bundle.crash_dir = st.crash_dir;
    bundle.secrets = {app.token};
    fs::path path = build_bundle(bundle);
    st.diag->info("bundle_exported");
    st.audit->log("diagnostics_exported");
    return Response::json_body(json{{"ok", true}, {"path", path.string()}});
  });

  app.router.get("/config/diagnostics",
                 [&st](const Request&) { return Response::json_body(diagnostics_settings(st)); });

  app.router.put("/config/diagnostics", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    const bool usage = required_bool(body, "usage_stats_enabled");
    const bool crash_prompt = required_bool(body, "crash_prompt_enabled");
    const bool verbose = required_bool(body, "verbose");
    std::int64_t retention = body.int_or("retention_days", 14);
    body.finish();
    retention = std::clamp<std::int64_t>(retention, 1, 90);

    bool switched_off = false;
    st.config->update([&](AppConfig& c) {
      DiagnosticsConfig& d = c.diagnostics;
      if (usage && !d.usage_stats_enabled) d.consented_at = utc_now_iso();
      if (!usage && d.usage_stats_enabled) {
        d.consented_at = std::nullopt;
        switched_off = true;
      }
      d.usage_stats_enabled = usage;
      d.crash_prompt_enabled = crash_prompt;
      d.verbose = verbose;
      d.retention_days = retention;
    });
    if (switched_off) st.usage->reset();
    st.diag->apply_settings(retention, verbose);
    st.audit->log("diagnostics_config_saved",
                  json{{"usage_stats", usage}, {"crash_prompt", crash_prompt}, {"verbose", verbose}});
    return Response::json_body(json{{"ok", true}});
  });
}

}  // namespace brelvo
