#include "common/text.h"
#include "server/app.h"
#include "server/integrations.h"
#include "sync/digests.h"

#include <algorithm>
#include <chrono>

namespace brelvo {
namespace {

constexpr auto AUTO_BRIEF_INTERVAL = std::chrono::seconds(600);
const char* const NOTHING_TO_ANSWER = "There's nothing synced for that period to answer from.";

// The provider of the current settings, refused before any job starts.
std::shared_ptr<LLMProvider> checked_provider(AppState& st) {
  LLMConfig c = st.config->read([](const AppConfig& a) { return a.llm; });
  if (!c.is_usable(st.secrets.get()))
    throw HttpError(400, "no AI provider configured — set one in AI Provider settings");
  try {
    return build_provider(c, st.secrets.get());
  } catch (const std::exception& e) {
    throw HttpError(400, std::string("AI provider error: ") + e.what());
  }
}

}  // namespace

void auto_brief_tick(AppState& st, double now) {
  try {
    AppConfig c = st.config->snapshot();
    if (!c.auto_briefing_enabled) return;
    auto newest = st.connector_store->list_digests(1);
    std::optional<double> last = newest.empty() ? std::nullopt : std::optional<double>(newest.front().created_at);
    double interval = static_cast<double>(std::max<std::int64_t>(1, c.auto_briefing_interval_hours));
    if (!should_auto_brief(now, true, interval, static_cast<int>(c.working_hours_start),
                           static_cast<int>(c.working_hours_end), last, st.connector_store->latest_item_change()))
      return;
    if (!c.llm.is_usable(st.secrets.get())) return;
    std::vector<ItemBrief> briefs = gather_period(st, "today", std::nullopt, now);
    if (briefs.empty()) return;
    auto provider = build_provider(c.llm, st.secrets.get());
    std::string text = generate_digest(*provider, briefs, "today", now);
    if (text.empty()) return;
    Digest d;
    d.period_start = local_midnight(now);
    d.period_end = now;
    d.body = text;
    st.connector_store->add_digest(d);
    st.diag->info("auto_briefing_saved", json{{"items", briefs.size()}});
  } catch (const std::exception& e) {
    st.diag->warn("auto_briefing_failed", json{{"error", e.what()}});
  }
}

void register_briefing_routes(App& app) {
  AppState& st = app.state;
  // Started with the application, between the routes of the integrations and of the briefings;
  // it ends with the process (its wait wakes at destruction).
  st.auto_brief_loop =
      std::make_unique<DaemonLoop>("auto-brief", AUTO_BRIEF_INTERVAL, [&st] { auto_brief_tick(st, st.clock()); });

  app.router.post("/integrations/digest", [&st](const Request& req) {
    auto body = FieldsReader::body(req, true);
    std::string period = body.string_or("period", "today");
    auto capability = body.optional_string("capability");
    body.finish();
    double now = st.clock();
    std::vector<ItemBrief> briefs = gather_period(st, period, capability, now);
    if (briefs.empty())
      return Response::json_body(json{{"status", "done"}, {"digest", ""}, {"item_count", 0}, {"period", period}});
    auto provider = checked_provider(st);
    std::string job = st.llm_jobs->start(
        [provider, briefs = std::move(briefs), period, now] {
          std::string text = generate_digest(*provider, briefs, period, now);
          return json{{"digest", text}, {"item_count", briefs.size()}, {"period", period}};
        },
        "digest");
    return Response::json_body(json{{"status", "running"}, {"job_id", job}});
  });

  app.router.get("/integrations/briefings", [&st](const Request& req) {
    auto query = FieldsReader::query(req);
    std::int64_t limit = std::clamp<std::int64_t>(query.int_or("limit", 30), 1, 200);
    query.finish();
    json out = json::array();
    for (const auto& d : st.connector_store->list_digests(limit))
      out.push_back(json{{"id", d.digest_id},
                         {"created_at", d.created_at},
                         {"period_start", d.period_start},
                         {"period_end", d.period_end},
                         {"body", d.body}});
    return Response::json_body(json{{"briefings", out}});
  });

  app.router.post("/integrations/ask", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    std::string question = body.required_string("question");
    std::string period = body.string_or("period", "week");
    auto capability = body.optional_string("capability");
    body.finish();
    if (trim(question).empty()) throw HttpError(400, "empty question");
    double now = st.clock();
    std::vector<ItemBrief> briefs = gather_window(st, period_bounds(period, now), capability, selection_map(st));
    if (briefs.empty())
      return Response::json_body(json{{"status", "done"}, {"item_count", 0}, {"answer", NOTHING_TO_ANSWER}});
    auto provider = checked_provider(st);
    std::string job = st.llm_jobs->start(
        [provider, briefs = std::move(briefs), question] {
          std::string answer = answer_question(*provider, briefs, question);
          return json{{"answer", answer}, {"item_count", briefs.size()}};
        },
        "integrations-ask");
    return Response::json_body(json{{"status", "running"}, {"job_id", job}});
  });
}

}  // namespace brelvo
