#include "server/app.h"

#include "llm/tool_args.h"

#include "audio/system_audio.h"
#include "common/app_identity.h"
#include "common/clock.h"
#include "common/ids.h"
#include "common/secret_values.h"
#include "common/text.h"
#include "diarization/diarization_models.h"
#include "recording/session_identity.h"
#include "secrets/content_key.h"
#include "server/test_hooks.h"
#include "services/auto_record.h"
#include "sessions/session_files.h"
#include "sessions/session_repair.h"
#include "sessions/session_steps.h"
#include "sessions/session_trash.h"
#include "sync/enrichment.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace brelvo {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A test's hand-off: with BRELVO_TEST_HOLD_SESSION_MOVE naming a fifo, a move into the trash or
// back says so on stderr before its second rename and waits until the fifo is written and closed.
FileStepHook session_move_hold() {
  std::string fifo = env_or_empty("BRELVO_TEST_HOLD_SESSION_MOVE");
  if (fifo.empty()) return {};
  auto renames = std::make_shared<std::atomic<int>>(0);
  return [fifo, renames](std::string_view what, const fs::path& path) {
    if (what == "write" && path.filename().string().ends_with(".json.move")) *renames = 0;
    if (what != "rename" || ++*renames != 2) return;
    std::fprintf(stderr, "[sessions] move held before %s\n", path.filename().c_str());
    std::fflush(stderr);
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  };
}

// Lets the sync engine's enricher reach the configuration and the "enrich" pool only until the
// server stops: a tick still running after the stop then hands nothing over.
struct EnrichGate {
  std::mutex mutex;
  bool open = true;
  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
};

// Connectors' lines reach the diagnostics log through the same gate, until the server stops.
ConnectorLog connector_log(AppState& st, std::shared_ptr<EnrichGate> gate) {
  DiagLog* diag = st.facilities.diag.get();
  return [gate, diag](const std::string& level, const std::string& event, const json& fields) {
    std::lock_guard lock(gate->mutex);
    if (gate->open) diag->log(event, level, fields);
  };
}

Enricher backend_enricher(AppState& st, std::shared_ptr<EnrichGate> gate) {
  SharedConfig* config = st.facilities.config.get();
  SingleWorkerPool* pool = &st.capture->enrich_pool();
  std::shared_ptr<TokenStore> secrets = st.facilities.secrets;
  EnrichmentEntry entry;
  entry.settings = [gate, config, secrets]() -> std::optional<EnrichSettings> {
    AppConfig c;
    {
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return std::nullopt;
      c = config->snapshot();
    }
    // Outside the gate: a slow keyring must not hold up the server's stop.
    if (!c.llm.is_usable(secrets.get())) return std::nullopt;
    return EnrichSettings{c.llm, c.task_tags, c.capture_mode};
  };
  entry.submit = [gate, pool](std::function<void()> work) {
    std::lock_guard lock(gate->mutex);
    return gate->open && pool->submit(std::move(work));
  };
  entry.build_provider = [secrets](const LLMConfig& c) { return build_provider(c, secrets.get()); };
  entry.store = st.connector_store;
  entry.queue = st.store;
  return make_enricher(std::move(entry));
}

// Whether a session still has a file in the data folder or its trash; the folders are read once,
// on the first question.
std::function<bool(const std::string&)> session_on_disk(const fs::path& data_dir) {
  auto ids = std::make_shared<std::optional<std::set<std::string>>>();
  return [ids, data_dir](const std::string& id) {
    if (!*ids) {
      std::set<std::string> found;
      for (const fs::path& folder : {data_dir, data_dir / kTrashFolder}) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
          // "transcript-{id}.txt", "recording-{id}...", "session-{id}.json...".
          std::string name = it->path().filename().string();
          std::size_t dash = name.find('-');
          if (dash == std::string::npos || name.size() < dash + 16) continue;
          std::string candidate = name.substr(dash + 1, 15);
          if (is_session_id(candidate)) found.insert(std::move(candidate));
        }
        // An unreadable folder may hide the session: keep every id then.
        if (ec && ec != std::errc::no_such_file_or_directory) return true;
      }
      *ids = std::move(found);
    }
    return (*ids)->count(id) > 0;
  };
}

// What the steps below build for a service to own, until the services are built.
struct ServiceParts {
  std::unique_ptr<transcription::ModelDownloader> model_downloader;
  std::unique_ptr<mcp::ServerKeeper> server_keeper;
  std::unique_ptr<mcp_auth::FlowManager> mcp_auth;
  std::unique_ptr<FieldOptionDecisions> field_option_decisions;
  PostRecordingHooks post_recording;
  ToolSuggester suggest_tool;
  std::unique_ptr<SessionIndex> session_index;
  std::unique_ptr<SingleWorkerPool> enrich_pool, segment_pool, repair_pool;
  std::unique_ptr<recording::RecordingService> recorder;
};

// The services start their background jobs on the one job table.
auto job_starter(AppState& st) {
  return
      [&st](std::function<json()> work, const std::string& name) { return st.llm_jobs->start(std::move(work), name); };
}

// The recording's server side over the application's members; it owns the recorder and its pools.
std::unique_ptr<CaptureService> capture_service(AppState& st, ServiceParts& parts) {
  return std::make_unique<CaptureService>(CaptureParts{
      .facilities = *st.facilities.view,
      .store = *st.store,
      .notes = *st.notes,
      .tools = *st.mcp_tools,
      .post_recording = std::move(parts.post_recording),
      .suggest_tool = std::move(parts.suggest_tool),
      .start_job = job_starter(st),
      // The summary's refusals (no usable model, nothing to summarize...) are skips; anything
      // else is a failure.
      .summary_refused = [](const std::exception& e) { return dynamic_cast<const HttpError*>(&e) != nullptr; },
      .enrich_pool = std::move(parts.enrich_pool),
      .segment_pool = std::move(parts.segment_pool),
      .recorder = std::move(parts.recorder),
      .repair_pool = std::move(parts.repair_pool)});
}

std::unique_ptr<IntegrationService> make_integration_service(AppState& st,
                                                             std::shared_ptr<ConnectorRegistry> connectors,
                                                             std::unique_ptr<SyncEngine> sync_engine) {
  return std::make_unique<IntegrationService>(*st.facilities.view,
                                              IntegrationParts{.connector_store = st.connector_store,
                                                               .queue = st.store,
                                                               .connectors = std::move(connectors),
                                                               .sync_engine = std::move(sync_engine),
                                                               .graph_auth = st.graph_auth,
                                                               .public_port = st.public_port,
                                                               .start_job = job_starter(st),
                                                               .meeting_link = detect_meeting_link});
}

}  // namespace

std::optional<std::string> AppState::live_session_id() const {
  if (!capture) return std::nullopt;
  return capture->recorder().live_session_id();
}

fs::path AppState::data_dir() const {
  return facilities.config->read([](const AppConfig& c) { return c.data_dir(); });
}

Response App::handle(Request req) const {
  if (request_log) request_log(req.method, req.path);
  return router.handle(std::move(req), PipelineOptions{token, allowed_origins, state.facilities.diag.get(),
                                                       refusals.get(), in_flight.get()});
}

std::optional<Response> App::answer_from_head(const Request& head) const {
  std::optional<Response> refusal = router.answer_from_head(
      head, PipelineOptions{token, allowed_origins, state.facilities.diag.get(), refusals.get()});
  // A request refused here never reaches `handle`.
  if (refusal && request_log) request_log(head.method, head.path);
  return refusal;
}

Lane App::request_lane(const Request& req) const {
  if (req.method != "GET" && req.method != "HEAD") return Lane::general;
  if (req.path == "/health") return Lane::quick;
  // The metrics walk the data folder: a read, never beside the health check.
  return waiting_request(req) ? Lane::general : Lane::read;
}

bool App::waiting_request(const Request& req) const {
  return req.method == "GET" && req.path == "/changes";
}

void App::log_refused_request(const std::string& method, const std::string& path, int status,
                              const std::string& detail) const {
  refusals->log(json{{"method", method}, {"path", path}, {"status", status}, {"ms", 0}, {"detail", detail}});
}

void App::set_public_port(int port) {
  state.public_port = port;
}

void App::stop_recording() {
  state.capture->recorder().shutdown();
}

void App::release_waits() {
  state.changes->close();
  // Within the stop's grace, so that each server is told of the call it will not see end.
  state.mcp->stop_calls();
}

void App::log_abandoned_requests() const {
  // Only requests are abandoned here; a shutdown step still running is no request.
  if (json running = in_flight->report(); running["count"] != 0)
    state.facilities.diag->warn("stop_requests_abandoned", running);
}

void App::run_startup() {
  for (auto& step : startup_steps) step();
}

void App::run_shutdown() {
  std::call_once(shutdown_once_, [this] {
    for (auto& step : shutdown_steps) {
      try {
        step();
      } catch (...) {
        // One step's failure must not keep the later steps, and the process's exit, from running.
      }
    }
  });
}

static void queue_session_repairs(AppState& st, const std::vector<std::string>& ids) {
  DiagLog& diag = *st.facilities.diag;
  for (const std::string& id : ids) {
    st.capture->repair_pool().submit([&st, &diag, id] {
      auto claim = st.session_claims.try_claim({id}, "a repair");
      if (!claim) {
        diag.warn("session_repair_skipped", json{{"session_id", id}, {"reason", "busy"}});
        return;
      }
      try {
        const RepairResult result = repair_session(st.data_dir(), id, st.facilities.clock());
        diag.info("session_repaired",
                  json{{"session_id", id}, {"rewritten", result.rewritten}, {"removed", result.removed}});
      } catch (const std::exception& e) {
        diag.warn("session_repair_failed", json{{"session_id", id}, {"error", e.what()}});
      }
    });
  }
}

namespace {

// The configuration, as given or loaded; the warnings of a loaded file go to stderr here and to
// the log once it exists.
void load_configuration(AppState& st, CreateOptions& options, std::vector<std::string>& warnings) {
  AppConfig config = options.config ? std::move(*options.config) : AppConfig::load(std::nullopt, &warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "[backend] %s\n", w.c_str());
  st.facilities.config = std::make_unique<SharedConfig>(std::move(config));
  // A helper left by a killed backend keeps the audio device busy and silences the next capture.
  audio::kill_stray_helpers();
}

void open_data_folder(AppState& st, CreateOptions& options, const fs::path& data_dir) {
  // Before any store reads its file: a second backend on this folder would overwrite our saves.
  st.data_lock = std::make_unique<DataFolderLock>(data_dir);
  sweep_orphaned_temp_files(data_dir);
  sweep_orphaned_temp_files(data_dir / kTrashFolder);
  const SharedConfig& config = *st.facilities.config;
  sweep_orphaned_temp_files(config.path().parent_path().empty() ? fs::path(".") : config.path().parent_path());
  fs::path queue_name = fs::path(config.read([](const AppConfig& c) { return c.queue_path; })).filename();
  st.store = options.store ? std::move(options.store)
                           : std::make_shared<QueueStore>(data_dir / queue_name, session_on_disk(data_dir));
  if (std::string gate = env_or_empty("BRELVO_TEST_QUEUE_SAVE_GATE"); !gate.empty())
    st.store->set_save_gate(fifo_gate(gate));
  st.changes = std::make_unique<ChangeFeed>(random_hex(8));
  st.store->set_change_listener([feed = st.changes.get()] { feed->note(ChangeTopic::tasks); });
  st.facilities.audit = std::make_unique<AuditLog>(data_dir / "audit.log");
  st.llm_jobs = std::make_unique<LLMJobs>(job_failure_status);
}

void open_logs(App& app, const AppConfig& snap, const std::vector<std::string>& warnings) {
  AppFacilities& f = app.state.facilities;
  f.config_dir = f.config->path().parent_path();
  if (f.config_dir.empty()) f.config_dir = ".";
  std::string log_env = env_or_empty("BRELVO_LOG_DIR");
  f.log_dir = log_env.empty() ? f.config_dir / "logs" : fs::path(log_env);
  f.crash_dir = log_env.empty() ? f.config_dir / "crash" : f.log_dir / "crash";
  f.diag = std::make_unique<DiagLog>(f.log_dir, DiagLogOptions{.retention_days = snap.diagnostics.retention_days,
                                                               .verbose = snap.diagnostics.verbose});
  app.refusals = std::make_unique<RefusalLog>(f.diag.get());
  for (const auto& w : warnings) f.diag->warn("config_value_ignored", json{{"reason", w}});
}

void open_small_stores(AppState& st, ServiceParts& parts, const AppConfig& snap, const fs::path& data_dir) {
  AppFacilities& f = st.facilities;
  f.audit->on_link_refused([diag = f.diag.get()](const LinkRefused& e) {
    diag->warn("file_link_refused", json{{"path", e.path.string()},
                                         {"link", e.hard ? "hard" : "symbolic"},
                                         {"during", "audit"},
                                         {"detail", link_refused_advice(e.path, e.hard)}});
  });
  st.notes = std::make_unique<NotesStore>(data_dir / "notes.json", f.diag.get());
  SharedConfig* shared = f.config.get();
  f.usage = std::make_unique<UsageStats>(f.config_dir / "usage-stats.json", [shared] {
    return shared->read([](const AppConfig& c) { return c.diagnostics.usage_stats_enabled; });
  });
  f.usage->increment("app_opens");
  parts.model_downloader = std::make_unique<transcription::ModelDownloader>();
  parts.model_downloader->prepare_cached(snap.whisper_model);
}

void load_tool_servers(AppState& st, ServiceParts& parts, const CreateOptions& options, const AppConfig& snap) {
  // Only configured servers' tools come back from disk: a removed server's tools stay gone.
  std::set<std::string> mcp_ids;
  const std::vector<mcp::ServerEntry> stored_servers = mcp::server_entries(snap.mcp_servers);
  for (const auto& server : stored_servers) mcp_ids.insert(server.id);
  // A list saved before ids had to differ still loads; the user is asked to rename.
  for (const auto& id : duplicate_server_ids(stored_servers))
    st.facilities.diag->warn("mcp_server_id_shared", json{{"id", id}, {"detail", duplicate_server_id_text(id)}});
  if (options.keeper_program) parts.server_keeper = std::make_unique<mcp::ServerKeeper>(*options.keeper_program);
  st.mcp_tools = std::make_unique<mcp::ToolsCache>(mcp::load_tools_map(st.mcp_tools_path(), mcp_ids));
}

void open_secrets(AppState& st, ServiceParts& parts, CreateOptions& options) {
  AppFacilities& f = st.facilities;
  f.secrets = options.secrets ? std::move(options.secrets) : std::make_shared<TokenStore>();
  f.secrets->set_warn(
      [diag = f.diag.get()](const std::string& event, const json& fields) { diag->warn(event, fields); });
  if (std::string refusal = f.secrets->file_refusal(); !refusal.empty())
    std::fprintf(stderr, "[backend] %s\n", refusal.c_str());
  if (f.secrets->backend() == "file") {
    // Secrets in a plain (owner-only) file: say so once, with the reason.
    std::string reason = f.secrets->file_mode_reason();
    f.diag->warn("secret_store_file_mode", json{{"reason", reason}, {"path", f.secrets->file().string()}});
    std::fprintf(stderr, "[backend] secrets are kept in %s: %s\n", f.secrets->file().c_str(), reason.c_str());
  }
  parts.mcp_auth = std::make_unique<mcp_auth::FlowManager>(f.secrets);
}

void open_connector_store(AppState& st) {
  auto cipher = std::make_shared<ColumnCipher>(content_key_provider(st.facilities.secrets, default_store_path()));
  if (cipher->backend() != "fernet") {
    const std::string reason = cipher->plaintext_reason();
    st.facilities.diag->warn("store_content_key_unavailable", json{{"reason", reason}});
    std::fprintf(stderr, "[backend] the connector store has no content key: %s\n", reason.c_str());
  }
  try {
    st.connector_store = open_store(std::nullopt, cipher);
  } catch (const StoreError& e) {
    // SQLite's message alone ("file is not a database") does not say which file to look at.
    throw StoreError(default_store_path().string() + ": " + e.what());
  }
}

void build_recorder(AppState& st, ServiceParts& parts, CreateOptions& options, const fs::path& data_dir) {
  st.facilities.clock = options.clock ? options.clock : std::function<double()>([] { return epoch_seconds_now(); });
  recording::RecorderSetup setup =
      options.recorder_setup ? std::move(*options.recorder_setup) : recording::RecorderSetup{};
  setup.output_dir = data_dir;
  if (!setup.clock && options.clock) setup.clock = options.clock;
  setup.trigger_handler = [&st](const json& hit) { st.capture->handle_trigger(hit); };
  setup.segment_handler = [&st](const recording::SegmentInfo& info) { st.capture->handle_segment(info); };
  setup.repair_handler = [&st](const std::vector<std::string>& ids) { queue_session_repairs(st, ids); };
  // The echo canceller's raw captures are kept after their session only for verbose diagnostics.
  setup.keep_raw_captures = [&st] { return st.facilities.diag && st.facilities.diag->verbose(); };
  setup.state_listener = [feed = st.changes.get()] { feed->note(ChangeTopic::recording); };
  parts.recorder = std::make_unique<recording::RecordingService>(std::move(setup));
  parts.post_recording.diarization_status = [](const std::string& embedding) {
    return diarization_status(embedding).to_json();
  };
  parts.post_recording.diarize_session = [&st](const std::string& session_id, const std::string& engine,
                                               const std::string& model, int max_speakers,
                                               const std::string& embedding) {
    return st.session_audio->separate_after_recording(session_id, engine, model, max_speakers, embedding);
  };
}

// The hooks the recording and the task areas call into one another through.
void install_hooks(AppState& st, ServiceParts& parts) {
  parts.field_option_decisions =
      std::make_unique<FieldOptionDecisions>(st.facilities.config_dir / FIELD_OPTIONS_DECISIONS_FILE);
  parts.suggest_tool = [](const std::string& task_text, const std::vector<mcp::ToolMeta>& tools, LLMProvider& provider,
                          const std::optional<std::string>& prompt) {
    return suggest_tool_for_task(task_text, tools, provider, prompt);
  };
  // The automation reports a refusal (an HttpError) as a skip and any other failure as failed.
  parts.post_recording.generate_session_summary = [&st](const std::string& session_id) {
    try {
      st.sessions->summarize(session_id, true);
    } catch (const SessionRefused& e) {
      throw HttpError(e.status, e.what());
    } catch (const ModelCallFailed& e) {
      throw HttpError(e.status, e.what());
    }
  };
}

void make_pools(AppState& st, ServiceParts& parts) {
  parts.repair_pool = std::make_unique<SingleWorkerPool>("repair");
  st.facilities.llm_probe_pool = std::make_unique<SingleWorkerPool>("llm-probe");
  parts.enrich_pool = std::make_unique<SingleWorkerPool>("enrich");
  parts.segment_pool = std::make_unique<SingleWorkerPool>("segment");
  DiagLog* diag = st.facilities.diag.get();
  parts.session_index = std::make_unique<SessionIndex>(
      SessionIndex::Options{.on_scan = [diag](std::size_t sessions, const std::string& reason) {
        diag->info("session_index_scanned", json{{"sessions", sessions}, {"reason", reason}});
      }});
}

// The services, over the members above; each keeps references to what it uses and takes what it
// owns from `parts`.
void build_services(AppState& st, ServiceParts& parts, const App& app) {
  AppFacilities& f = st.facilities;
  f.view.reset(new Facilities{.config = *f.config,
                              .config_dir = f.config_dir,
                              .log_dir = f.log_dir,
                              .crash_dir = f.crash_dir,
                              .diag = *f.diag,
                              .audit = *f.audit,
                              .usage = *f.usage,
                              .secrets = f.secrets,
                              .clock = f.clock,
                              .llm_health = f.llm_monitor,
                              .model_gate = f.model_gate,
                              .llm_probe_pool = *f.llm_probe_pool});
  Facilities& facilities = *f.view;
  st.mcp = std::make_unique<McpService>(
      facilities, McpServiceParts{.tools = *st.mcp_tools,
                                  .sign_ins = std::move(parts.mcp_auth),
                                  .keeper = std::move(parts.server_keeper),
                                  .public_port = st.public_port,
                                  // A decision whose lookup tool is gone from the discovered tools is
                                  // dropped with it.
                                  .after_tools_saved = [&st] { st.tasks->prune_field_option_decisions(); }});
  st.tasks = std::make_unique<TaskService>(facilities,
                                           TaskServiceParts{.store = *st.store,
                                                            .tools = *st.mcp_tools,
                                                            .decisions = std::move(parts.field_option_decisions),
                                                            .mcp = *st.mcp,
                                                            .graph_auth = st.graph_auth,
                                                            // Atlassian cloud ids to site links, learned by the
                                                            // executor plugins; kept for the process.
                                                            .atlassian_sites = std::make_shared<AtlassianSiteCache>()});
  st.capture = capture_service(st, parts);
  st.sessions = std::make_unique<SessionService>(
      facilities, st.session_claims, std::move(parts.session_index), st.connector_store, *st.notes,
      SessionServiceHooks{.live_session_id = [&st] { return st.live_session_id(); },
                          .start_job = job_starter(st),
                          .meeting_title = match_meeting_title,
                          .file_steps = session_move_hold()});
  st.session_audio = std::make_unique<SessionAudioService>(
      facilities, st.session_claims, st.connector_store,
      SessionAudioHooks{
          .recording_busy = [&st] { return st.capture && recording::is_live(st.capture->recorder().state()); },
          .start_job = job_starter(st),
          .report_progress = &LLMJobs::report});
  st.engine = std::make_unique<EngineService>(
      facilities,
      EngineParts{.installer = engine::installer_settings_from_env(), .downloader = std::move(parts.model_downloader)});
  st.diagnostics = std::make_unique<DiagnosticsService>(facilities, app.token);
  st.settings = std::make_unique<SettingsService>(facilities, [&st] { st.sessions->sweep_expired_trash(); });
}

std::shared_ptr<EnrichGate> build_sync(AppState& st) {
  auto enrich_gate = std::make_shared<EnrichGate>();
  auto connectors = builtin_registry(st.graph_auth, connector_log(st, enrich_gate));
  auto sync_engine = std::make_unique<SyncEngine>(SyncEngineOptions{.store = st.connector_store,
                                                                    .registry = connectors,
                                                                    .enricher = backend_enricher(st, enrich_gate),
                                                                    .log = connector_log(st, enrich_gate)});
  st.integrations = make_integration_service(st, std::move(connectors), std::move(sync_engine));
  st.integrations->rebuild_graph_auth();
  return enrich_gate;
}

void add_start_and_stop_steps(App& app, const std::shared_ptr<EnrichGate>& enrich_gate) {
  App* raw = &app;
  app.startup_steps.push_back([raw] { raw->state.integrations->sync_engine().start(); });
  // No recording may begin while the process is going down.
  app.shutdown_steps.push_back([raw] { raw->state.capture->stop_auto_record(); });
  app.shutdown_steps.push_back([raw, enrich_gate] {
    raw->state.integrations->sync_engine().stop();
    enrich_gate->close();
  });
  // Every tool server at once: a call in flight then fails at once instead of holding the stop.
  app.shutdown_steps.push_back([raw] { raw->state.mcp->close_servers(); });
  app.shutdown_steps.push_back([raw] { raw->state.facilities.diag->info("backend_stop"); });
  // Workers are told to end, not waited for.
  app.shutdown_steps.push_back([raw] { raw->state.session_audio->terminate_workers(); });
  app.shutdown_steps.push_back([raw] {
    CaptureService& capture = *raw->state.capture;
    capture.enrich_pool().shutdown_nowait();
    capture.segment_pool().shutdown_nowait();
    capture.repair_pool().shutdown_nowait();
    raw->state.facilities.llm_probe_pool->shutdown_nowait();
    raw->state.engine->stop_nowait();
  });
  app.shutdown_steps.push_back([raw] { raw->state.mcp->sign_ins().shutdown(); });
  app.shutdown_steps.push_back([raw] { raw->state.capture->log_dropped_finalizations(); });
}

// What a killed process left behind is settled before anything reads the folder.
void tidy_data_folder(AppState& st, const fs::path& data_dir) {
  DiagLog& diag = *st.facilities.diag;
  // Session operations that a killed process left part-way are finished before anything reads
  // the folder; then the trash's retention sweep. Neither stops the start.
  try {
    settle_pending_operations(data_dir, std::nullopt);
  } catch (const std::exception& e) {
    diag.warn("session_operation_settle_failed", json{{"error", e.what()}});
  }
  try {
    settle_session_moves(data_dir);
  } catch (const std::exception& e) {
    diag.warn("session_move_settle_failed", json{{"error", e.what()}});
  }
  // A session trashed without its time would never expire.
  try {
    if (std::vector<std::string> dated = date_undated_trash(data_dir); !dated.empty())
      diag.info("trashed_sessions_dated", json{{"sessions", dated}});
  } catch (const std::exception& e) {
    diag.warn("trashed_sessions_dating_failed", json{{"error", e.what()}});
  }
  try {
    st.sessions->sweep_expired_trash();
  } catch (const std::exception& e) {
    diag.warn("trash_startup_purge_failed", json{{"error", e.what()}});
  }
  // Sessions a dead process was recording, or left with a block of unknown length, are made
  // whole in the background; only those already there now are looked at.
  // Extractions a quit or a kill cut off (or never began) run again once those repairs are done.
  SingleWorkerPool& repairs = st.capture->repair_pool();
  repairs.submit([&st, &repairs, folder = data_dir, present = recording::session_ids_in(data_dir)] {
    std::vector<std::string> owed = st.capture->owed_extractions(present);
    queue_session_repairs(st, sessions_needing_repair(folder, present));
    repairs.submit([&st, owed = std::move(owed)] { st.capture->resume_extractions(owed); });
  });
  // Then the library is read into memory, on the index's own thread: its first opening answers
  // from there.
  repairs.submit([&st, data_dir] { st.sessions->start_index(data_dir); });
  // A raw echo-canceller capture whose session is gone (or that predates per-session captures)
  // is audio nobody can see or delete: it goes.
  try {
    if (std::vector<std::string> removed = remove_stray_debug_captures(data_dir); !removed.empty())
      diag.info("stray_debug_captures_removed", json{{"files", removed}});
  } catch (const std::exception& e) {
    diag.warn("stray_debug_captures_failed", json{{"error", e.what()}});
  }
}

void start_briefings(App& app, const std::shared_ptr<LoopPacer>& pacer) {
  App* raw = &app;
  app.shutdown_steps.push_back([raw] { raw->state.integrations->threads().request_stop(); });
  app.state.integrations->start_auto_brief(pacer);
}

}  // namespace

// One route table, in registration order; where a literal and a parameterised path of one method
// both match, the one registered first wins, so literal paths come first.
void register_routes(App& app) {
  register_health_routes(app.router, *app.state.diagnostics);
  register_changes_routes(app.router, *app.state.changes);
  register_tasks_routes(app.router, *app.state.tasks);
  register_integration_routes(app.router, *app.state.integrations);
  register_briefing_routes(app.router, *app.state.integrations);
  register_jobs_routes(app.router, *app.state.llm_jobs);
  register_integration_instance_routes(app.router, *app.state.integrations);
  register_task_execution_routes(app.router, *app.state.tasks);
  register_recording_routes(app.router, *app.state.capture);
  register_llm_settings_routes(app.router, *app.state.settings);
  register_mcp_routes(app.router, *app.state.mcp);
  register_graph_routes(app.router, *app.state.integrations);
  register_models_routes(app.router, *app.state.engine);
  register_engine_routes(app.router, *app.state.engine);
  register_metrics_routes(app.router, *app.state.diagnostics);
  register_storage_settings_routes(app.router, *app.state.settings);
  register_session_job_routes(app.router, *app.state.sessions);
  register_capture_settings_routes(app.router, *app.state.settings);
  register_notes_routes(app.router, *app.state.sessions);
  register_audit_routes(app.router, *app.state.diagnostics);
  register_diagnostics_routes(app.router, *app.state.diagnostics);
  register_sessions_routes(app.router, *app.state.sessions);
  register_diarization_routes(app.router, *app.state.session_audio);
}

std::unique_ptr<App> create_app(CreateOptions options) {
  auto app = std::make_unique<App>();
  app->token = std::move(options.token);
  // A server that quotes the token back must not get it into a log or an answer.
  remember_secret(app->token);
  AppState& st = app->state;
  ServiceParts parts;

  std::vector<std::string> config_warnings;
  load_configuration(st, options, config_warnings);
  const fs::path data_dir = st.data_dir();
  open_data_folder(st, options, data_dir);
  const AppConfig snap = st.facilities.config->snapshot();
  open_logs(*app, snap, config_warnings);
  open_small_stores(st, parts, snap, data_dir);
  load_tool_servers(st, parts, options, snap);
  open_secrets(st, parts, options);
  open_connector_store(st);
  build_recorder(st, parts, options, data_dir);
  install_hooks(st, parts);
  make_pools(st, parts);
  build_services(st, parts, *app);
  for (SingleWorkerPool* pool : {&st.capture->enrich_pool(), &st.capture->segment_pool(), &st.capture->repair_pool()})
    log_pool_failures(*pool, *st.facilities.diag);
  st.capture->start_loops(*st.connector_store, options.loop_pacer);
  const std::shared_ptr<EnrichGate> enrich_gate = build_sync(st);
  for (const char* origin : WEBVIEW_ORIGINS) app->allowed_origins.emplace_back(origin);
  st.facilities.diag->info("backend_start", json{{"version", BACKEND_VERSION}});
  add_start_and_stop_steps(*app, enrich_gate);
  tidy_data_folder(st, data_dir);
  start_briefings(*app, options.loop_pacer);

  register_error_statuses(app->router.errors);
  register_routes(*app);
  if (std::string log = env_or_empty("BRELVO_TEST_REQUEST_LOG"); !log.empty()) app->request_log = request_log(log);
  return app;
}

std::unique_ptr<RunningApp> create_running_app(const std::string& token, const std::string& keeper_program) {
  CreateOptions create;
  create.token = token;
  create.keeper_program = keeper_program;
  return create_app(std::move(create));
}

}  // namespace brelvo
