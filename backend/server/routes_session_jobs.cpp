#include "common/clock.h"
#include "common/text.h"
#include "llm/questions.h"
#include "llm/summaries.h"
#include "server/app.h"
#include "sessions/manifest.h"
#include "sessions/session_files.h"
#include "sessions/session_questions.h"
#include "sessions/transcript_compaction.h"

#include <chrono>
#include <cmath>

namespace brelvo {
namespace {

constexpr std::size_t MAX_CANCELLED_ASKS = 64;

json nullable(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

void check_session_id(const std::string& id) {
  if (!is_session_id(id)) throw HttpError(400, "invalid session id: '" + id + "'");
}

void check_not_recording(const AppState& st, const std::string& id) {
  if (st.live_session_id() == id) throw HttpError(409, "session is currently recording — stop it first");
}

// The transcript text; 404 without a file, 409 when it is blank.
std::string saved_transcript(const fs::path& folder, const std::string& id) {
  std::optional<fs::path> path = transcript_path(folder, id);
  std::optional<std::string> text = path ? read_file(*path) : std::nullopt;
  if (!text) throw HttpError(404, "no saved transcript for this session");
  if (trim(*text).empty()) throw HttpError(409, "the transcript is empty");
  return *text;
}

json speaker_names(const std::optional<json>& manifest) {
  if (manifest && manifest->is_object()) {
    auto it = manifest->find("speaker_names");
    if (it != manifest->end()) return *it;
  }
  return nullptr;
}

void check_usable(const AppState& st, const std::string& purpose) {
  LLMConfig c = st.config->read([](const AppConfig& a) { return a.llm; });
  if (auto error = c.usability_error(st.secrets.get())) throw HttpError(409, *error + " " + purpose);
}

// Calendar items near the session's start: the store is asked for that window only.
std::optional<MeetingContext> find_meeting(AppState& st, const std::string& id) {
  std::optional<double> start = session_start_epoch(id);
  if (!start || !st.connector_store) return std::nullopt;
  try {
    ItemQuery query;
    query.capability = "calendar";
    query.from = *start - CALENDAR_WINDOW_S;
    query.until = *start + CALENDAR_WINDOW_S;
    return meeting_context(id, st.connector_store->list_items(query));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes a manifest change only while the session's transcript is still there, under the
// session's claim: a job that ends after its session was trashed, combined away or split must
// not leave a stray manifest behind.
void update_saved_manifest(AppState& st, const fs::path& folder, const std::string& id,
                           const std::function<void(json&)>& change) {
  auto claim = st.session_claims.try_claim({id});
  if (!claim)
    throw SessionBusy(
        st.session_claims.refusal({id}, "the session is busy with another operation; try again when it has finished"));
  if (!transcript_path(folder, id) || !fs::exists(*transcript_path(folder, id)))
    throw HttpError(404, "no saved transcript for this session");
  update_manifest(folder, id, change);
}

// The provider failure as the job's answer: 413, 503 or 502 with `fallback` before the text.
[[noreturn]] void throw_llm_failure(AppState& st, const std::exception_ptr& failure, const std::string& action,
                                    const std::string& fallback, const std::string& model, json& fields,
                                    const char* event) {
  try {
    std::rethrow_exception(failure);
  } catch (const ContextLengthError& e) {
    fields["error"] = e.what();
    fields["reason"] = "context_overflow";
    st.diag->warn(event, fields);
    throw HttpError(413, context_overflow_detail(action, model));
  } catch (const ModelUnavailableError& e) {
    fields["error"] = e.what();
    fields["reason"] = "model_unavailable";
    fields["architecture"] = e.architecture ? json(*e.architecture) : json(nullptr);
    fields["engine_tail"] = nullable(engine_log_tail(st.log_dir));
    st.diag->warn(event, fields);
    throw HttpError(503, model_unavailable_detail(model, e.architecture));
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& e) {
    fields["error"] = e.what();
    fields["engine_tail"] = nullable(engine_log_tail(st.log_dir));
    st.diag->warn(event, fields);
    throw HttpError(502, fallback + e.what());
  }
}

// Removes a request id from the cancel set when its job ends.
struct CancelEntry {
  AppState& st;
  std::string request_id;
  ~CancelEntry() {
    if (request_id.empty()) return;
    std::lock_guard lock(st.ask_cancel_lock);
    st.ask_cancelled.erase(request_id);
  }
  bool cancelled() const {
    if (request_id.empty()) return false;
    std::lock_guard lock(st.ask_cancel_lock);
    return st.ask_cancelled.count(request_id) > 0;
  }
};

json ask_thread(const std::optional<json>& manifest) {
  json thread = json::array();
  if (manifest && manifest->is_object()) {
    auto it = manifest->find("ask");
    if (it != manifest->end() && it->is_array()) {
      for (const auto& entry : *it) {
        if (entry.is_object()) thread.push_back(entry);
      }
    }
  }
  return thread;
}

struct AskRequest {
  std::string session_id, question, scope, request_id;
};

json run_ask(AppState& st, const AskRequest& ask) {
  auto started = std::chrono::steady_clock::now();
  CancelEntry cancel{st, ask.request_id};
  const fs::path folder = st.data_dir();
  AppConfig config = st.config->snapshot();
  const LLMConfig& c = config.llm;

  json history = ask_thread(read_manifest(folder, ask.session_id));
  std::unique_ptr<LLMProvider> provider;
  auto use_provider = [&]() -> LLMProvider& {
    if (!provider) provider = build_provider(c, st.secrets.get());
    return *provider;
  };

  Corpus corpus;
  if (ask.scope == "session") {
    std::string text = trim(saved_transcript(folder, ask.session_id));
    const std::optional<json> manifest = read_manifest(folder, ask.session_id);
    corpus.text = apply_speaker_names(text, speaker_names(manifest), line_labels_of(manifest));
    corpus.considered = 1;
    corpus.read_ids = {ask.session_id};
  } else {
    std::vector<std::string> terms = question_terms(ask.question);
    SessionCatalog catalog = build_catalog(folder, terms);
    if (catalog.sessions.empty()) throw HttpError(404, "no saved transcripts to ask about");
    std::vector<std::string> routed;
    try {
      RouteOptions options;
      options.prompt = prompt_override(config, "session_route");
      options.temperature = c.temperature;
      routed = valid_routed_ids(catalog, route_sessions(use_provider(), catalog.text, ask.question, options));
    } catch (const std::exception& e) {
      st.diag->warn("session_ask_route_failed", json{{"error", e.what()}});
    }
    std::vector<std::string> picked = pick_sessions(catalog, routed);
    // The terms are the user's own words: only their number goes into the log.
    st.diag->info("session_ask_routed", json{{"catalog", catalog.sessions.size()},
                                             {"terms", terms.size()},
                                             {"lexical", catalog.lexical_hits.size()},
                                             {"routed", routed.size()},
                                             {"picked", picked}});
    corpus = assemble_corpus(catalog, picked);
  }

  auto cancelled_answer = [&](const char* stage) {
    st.diag->info("session_ask_cancelled",
                  json{{"session_id", ask.session_id}, {"stage", stage}, {"ms", elapsed_ms(started)}});
    return json{{"ok", false}, {"cancelled", true}};
  };
  if (cancel.cancelled()) return cancelled_answer("before_answer");

  std::string answer;
  try {
    AskOptions options;
    options.prompt = prompt_override(config, "session_ask");
    options.max_tokens = config.session_ask_max_tokens;
    options.temperature = c.temperature;
    std::size_t skip = history.size() > ASK_HISTORY_TURNS ? history.size() - ASK_HISTORY_TURNS : 0;
    options.history = json::array();
    for (std::size_t i = skip; i < history.size(); ++i) options.history.push_back(history[i]);
    answer = ask_transcripts(use_provider(), corpus.text, ask.question, options);
  } catch (...) {
    json fields{{"session_id", ask.session_id},
                {"scope", ask.scope},
                {"provider", c.provider},
                {"model", c.model},
                {"ms", elapsed_ms(started)}};
    throw_llm_failure(st, std::current_exception(), "answer that", "ask failed: ", c.model, fields,
                      "session_ask_failed");
  }
  if (cancel.cancelled()) return cancelled_answer("after_answer");
  if (trim(answer).empty()) throw HttpError(502, "the model returned an empty answer");

  json entry{{"question", ask.question},
             {"answer", answer},
             {"scope", ask.scope},
             {"sessions_searched", corpus.considered},
             {"sessions_read", corpus.read_ids},
             {"created_at", utc_now_iso()},
             {"provider", c.provider},
             {"model", provider ? provider->model() : c.model}};
  std::size_t thread_len = 0;
  update_saved_manifest(st, folder, ask.session_id, [&](json& manifest) {
    json thread = manifest.contains("ask") && manifest["ask"].is_array() ? manifest["ask"] : json::array();
    thread.push_back(entry);
    thread_len = thread.size();
    manifest["ask"] = std::move(thread);
  });
  st.diag->info("session_ask", json{{"session_id", ask.session_id},
                                    {"scope", ask.scope},
                                    {"considered", corpus.considered},
                                    {"read", corpus.read_ids.size()},
                                    {"thread_len", thread_len},
                                    {"ms", elapsed_ms(started)}});
  st.usage->increment("session_asks");
  return json{{"ok", true}, {"entry", entry}};
}

}  // namespace

json generate_session_summary(AppState& st, const std::string& session_id, bool auto_summary) {
  const fs::path folder = st.data_dir();
  std::string text = saved_transcript(folder, session_id);
  const std::optional<json> manifest = read_manifest(folder, session_id);
  std::string compacted =
      compact_transcript(apply_speaker_names(text, speaker_names(manifest), line_labels_of(manifest)));
  check_usable(st, "to summarize");
  auto started = std::chrono::steady_clock::now();
  std::optional<MeetingContext> meeting = find_meeting(st, session_id);

  AppConfig config = st.config->snapshot();
  const LLMConfig& c = config.llm;
  std::string summary;
  std::string model = c.model;
  try {
    auto provider = build_provider(c, st.secrets.get());
    model = provider->model();
    SessionSummaryOptions options;
    options.prompt = prompt_override(config, "session_summary");
    options.max_tokens = config.session_summary_max_tokens;
    options.temperature = c.temperature;
    if (meeting) options.meeting_context = meeting->text;
    summary = summarize_session(*provider, compacted, options);
  } catch (...) {
    json fields{{"session_id", session_id},
                {"provider", c.provider},
                {"model", c.model},
                {"auto", auto_summary},
                {"ms", elapsed_ms(started)}};
    throw_llm_failure(st, std::current_exception(), "summarize", "summarization failed: ", c.model, fields,
                      "session_summary_failed");
  }
  if (trim(summary).empty()) throw HttpError(502, "the model returned an empty summary");

  json record{{"text", summary},
              {"created_at", utc_now_iso()},
              {"provider", c.provider},
              {"model", model},
              {"auto", auto_summary}};
  if (meeting && meeting->title) {
    record["meeting"] = *meeting->title;
    st.diag->info("session_summary_meeting_matched", json{{"session_id", session_id}});
  }
  update_saved_manifest(st, folder, session_id, [&record](json& manifest) { manifest["summary"] = record; });
  st.diag->info("session_summary",
                json{{"session_id", session_id}, {"auto", auto_summary}, {"ms", elapsed_ms(started)}});
  st.audit->log("session_summarized", json{{"session_id", session_id}, {"auto", auto_summary}});
  st.usage->increment("session_summaries");
  return record;
}

void register_session_job_routes(App& app) {
  AppState& st = app.state;

  app.router.post("/sessions/{session_id}/summarize", [&st](const Request& req) {
    std::string id = req.param("session_id");
    check_session_id(id);
    check_not_recording(st, id);
    saved_transcript(st.data_dir(), id);
    check_usable(st, "to summarize");
    std::string job = st.llm_jobs->start(
        [&st, id] {
          return json{{"ok", true}, {"summary", generate_session_summary(st, id, false)}};
        },
        "summarize");
    return Response::json_body(json{{"status", "running"}, {"job_id", job}});
  });

  app.router.post("/sessions/ask/cancel", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    std::string request_id = trim(body.required_string("request_id"));
    body.finish();
    if (!is_request_id(request_id)) throw HttpError(400, "invalid request id: '" + request_id + "'");
    {
      std::lock_guard lock(st.ask_cancel_lock);
      if (st.ask_cancelled.size() > MAX_CANCELLED_ASKS) st.ask_cancelled.clear();
      st.ask_cancelled.insert(request_id);
    }
    st.diag->info("session_ask_cancel", json{{"request_id", request_id}});
    return Response::json_body(json{{"ok", true}});
  });

  app.router.post("/sessions/{session_id}/ask", [&st](const Request& req) {
    AskRequest ask;
    ask.session_id = req.param("session_id");
    auto body = FieldsReader::body(req);
    std::string question = body.required_string("question");
    ask.scope = body.string_or("scope", "session");
    ask.request_id = trim(body.optional_string("request_id").value_or(""));
    body.finish();
    check_session_id(ask.session_id);
    ask.question = trim(question);
    if (ask.question.empty()) throw HttpError(400, "question must not be empty");
    if (ask.scope != "session" && ask.scope != "all") throw HttpError(400, "invalid scope: '" + ask.scope + "'");
    if (!ask.request_id.empty() && !is_request_id(ask.request_id))
      throw HttpError(400, "invalid request id: '" + ask.request_id + "'");
    check_not_recording(st, ask.session_id);
    check_usable(st, "to ask questions");
    if (ask.scope == "session") saved_transcript(st.data_dir(), ask.session_id);
    std::string job = st.llm_jobs->start([&st, ask] { return run_ask(st, ask); }, "session-ask");
    return Response::json_body(json{{"status", "running"}, {"job_id", job}});
  });

  app.router.del("/sessions/{session_id}/ask", [&st](const Request& req) {
    std::string id = req.param("session_id");
    check_session_id(id);
    const fs::path folder = st.data_dir();
    std::optional<json> manifest = read_manifest(folder, id);
    if (manifest && manifest->is_object() && manifest->contains("ask")) {
      auto claim = st.session_claims.try_claim({id});
      if (!claim)
        throw SessionBusy(st.session_claims.refusal(
            {id}, "the session is busy with another operation; try again when it has finished"));
      // Gone meanwhile (trashed): nothing to write.
      if (read_manifest(folder, id)) update_manifest(folder, id, [](json& m) { m.erase("ask"); });
    }
    return Response::json_body(json{{"ok", true}});
  });
}

}  // namespace brelvo
