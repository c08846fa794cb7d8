// The backend application: `create_app` builds every backend object once per process in a
// fixed order, keeps them in the one `AppState`, and registers all routes in one table. The
// state lives as long as the process; members are created before the first request and are
// safe to use from request threads (each guards itself).
#pragma once

#include "audit/audit_log.h"
#include "common/pools.h"
#include "config/app_config.h"
#include "connectors/registry.h"
#include "diagnostics/diag_log.h"
#include "engine/installer.h"
#include "executors/executors.h"
#include "executors/mcp_service.h"
#include "executors/task_service.h"
#include "facilities/facilities.h"
#include "llm/field_option_decisions.h"
#include "llm/llm_health.h"
#include "llm/model_failure.h"
#include "llm/model_gate.h"
#include "llm/provider.h"
#include "mcp_auth/flow_manager.h"
#include "mcp_client/server_keeper.h"
#include "mcp_client/tools_cache.h"
#include "notes/notes_store.h"
#include "plugins/plugins.h"
#include "recording/recording_service.h"
#include "secrets/token_store.h"
#include "server/data_lock.h"
#include "server/http.h"
#include "server/in_flight.h"
#include "server/jobs.h"
#include "server/recording_state.h"
#include "sessions/session_claims.h"
#include "sessions/session_files.h"
#include "sessions/session_trash.h"
#include "store/store.h"
#include "sync/sync_engine.h"
#include "tasks/queue_store.h"
#include "transcription/model_downloader.h"
#include "usage_stats/usage_stats.h"
#include "worker/isolated_runner.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brelvo {

// The managed engine's install, as its status route shows it; replaced at each start.
struct EngineInstallState {
  bool active = false;
  std::optional<int> percent;
  std::optional<std::uint64_t> received_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error;
  bool done = false;
};

// The model pull of the managed engine, as its status route shows it; replaced at each start.
struct EnginePullState {
  bool active = false;
  std::optional<std::string> model;
  std::string status;
  std::optional<int> percent;
  std::optional<std::string> error;
  bool done = false;
  bool cancelled = false;
};

// Where a trigger record goes, by destination name; each returns what it stored.
using TriggerDestinations = std::map<std::string, std::function<json(const json& record)>>;

// Hooks of the post-recording automation, filled by the areas that build speaker separation and
// session summaries; an unset hook means that step is not available in this build.
struct PostRecordingHooks {
  // {ok, reason, models_ready} for an embedding model id; never throws.
  std::function<json(const std::string& embedding_model)> diarization_status;
  // Diarises a saved session (in the isolated worker, so a crash of the speaker library cannot
  // end the backend) and returns the number of speakers found; throws on failure.
  std::function<int(const std::string& session_id, const std::string& engine, const std::string& model,
                    int max_speakers, const std::string& embedding_model)>
      diarize_session;
  // Generates and saves the session summary marked automatic; an HttpError is a refusal.
  std::function<void(const std::string& session_id)> generate_session_summary;
};

// The Microsoft sign-in as the integration routes use it, installed by the Graph sign-in area.
// An empty hook counts as "no Microsoft app configured".
struct GraphSignInHooks {
  std::function<bool()> configured;  // a sign-in flow exists (a client id is set)
  std::function<bool(const std::string& instance_id)> has_tokens;
  // Points the flow's redirect at this backend and starts a sign-in for the instance:
  // {"ok": true, "authorize_url"} or {"ok": false, "error"}.
  std::function<json(const std::string& instance_id)> begin;
  // Builds the flow afresh from the saved Microsoft app settings (pending sign-ins are dropped).
  std::function<void()> rebuild;
};

// Picks one of `tools` for a task text, or "none"; provider errors pass through.
using ToolSuggester =
    std::function<std::string(const std::string& task_text, const std::vector<mcp::ToolMeta>& tools,
                              LLMProvider& provider, const std::optional<std::string>& prompt_override)>;

struct AppState {
  std::unique_ptr<SharedConfig> config;
  std::unique_ptr<DataFolderLock> data_lock;  // held for the process's life
  std::shared_ptr<QueueStore> store;
  // The tasks and their execution, over `store`.
  std::unique_ptr<TaskService> tasks;
  std::unique_ptr<LLMJobs> llm_jobs;
  std::unique_ptr<AuditLog> audit;
  fs::path config_dir, log_dir, crash_dir;
  std::unique_ptr<DiagLog> diag;
  std::unique_ptr<RefusalLog> refusals;  // rate-limited lines of requests refused before a handler
  std::unique_ptr<NotesStore> notes;
  std::unique_ptr<UsageStats> usage;
  std::unique_ptr<SingleWorkerPool> enrich_pool;
  std::unique_ptr<SingleWorkerPool> segment_pool;
  std::unique_ptr<mcp::ToolsCache> mcp_tools;  // the discovered tools; saved to mcp_tools_path()
  // Starts every stdio tool server of the routes under a keeper that kills it with us; null when
  // CreateOptions gave no keeper program (servers are then plain children).
  std::unique_ptr<mcp::ServerKeeper> server_keeper;
  // The process-wide secret store (API keys, MCP and Graph tokens, the content key); later
  // sign-in flows are handed this one instance.
  std::shared_ptr<TokenStore> secrets;
  // The encrypted connector store (store.db), opened once; shared with the sync engine's ticks,
  // which may outlive a stop.
  std::shared_ptr<Store> connector_store;
  // The connector providers of this build, and the one sync engine (started with the server).
  std::shared_ptr<ConnectorRegistry> connectors;
  std::unique_ptr<SyncEngine> sync_engine;
  std::unique_ptr<transcription::ModelDownloader> model_downloader;
  // Install and pull each run on a worker of their own, so an hour-long pull holds back nothing.
  engine::InstallerSettings engine_installer;
  std::mutex engine_install_lock;
  EngineInstallState engine_install;
  std::atomic<bool> engine_install_abandon{false};
  std::mutex engine_pull_lock;
  EnginePullState engine_pull;
  std::atomic<bool> engine_pull_cancel{false};
  std::unique_ptr<SingleWorkerPool> engine_install_pool;
  std::unique_ptr<SingleWorkerPool> engine_pull_pool;
  std::atomic<int> public_port{0};  // 0 until the process main has chosen the port
  // The MCP sign-ins; their tokens go to `secrets`.
  std::unique_ptr<mcp_auth::FlowManager> mcp_auth;
  // The tool servers: their list, discovery, sign-ins and calls.
  std::unique_ptr<McpService> mcp;
  // The Microsoft sign-in flow, or none without a client id; rebuilt by `rebuild_graph_auth`.
  // `graph_auth->start(instance_id, redirect_uri)` begins a sign-in and gives the authorization URL.
  std::shared_ptr<GraphAuthSlot> graph_auth = std::make_shared<GraphAuthSlot>();
  // Run by `mcp` right after it writes the tool cache: prunes the field-option
  // decisions whose lookup tool no longer resolves and saves them. Empty until that area installs
  // it.
  std::function<void()> prune_field_option_decisions;
  // The lookup decisions of the field-option search (field-options-decisions.json).
  std::unique_ptr<FieldOptionDecisions> field_option_decisions;
  // Atlassian cloud ids to site links, learned by the executor plugins; kept for the process.
  std::shared_ptr<AtlassianSiteCache> atlassian_sites;
  // The one live recorder, writing into the data folder.
  std::unique_ptr<recording::RecordingService> recorder;
  // Saved sessions under a long file operation; the recorder's live session is kept out apart.
  SessionClaims session_claims;
  // The library listing's parsed manifests, kept while their files stay the same.
  ManifestCache manifest_cache;
  // Repairs sessions whose recording ended without its stop (at start, and after a stop whose
  // writes failed), one at a time, each under its session's claim.
  std::unique_ptr<SingleWorkerPool> repair_pool;
  // Request ids of session questions whose answer is no longer wanted; a job drops its own id.
  std::mutex ask_cancel_lock;
  std::set<std::string> ask_cancelled;
  // Worker processes of re-transcription and speaker separation, ended when the backend stops.
  worker::WorkerSet workers;
  // Epoch seconds now: the question-alert cooldown and the recorder health loop follow it.
  std::function<double()> clock;
  // The recorder's companions: trigger destinations, pending question alerts (newest 20), the
  // last alert's time (trigger worker only), queued segment finalisations, the health loop.
  TriggerDestinations trigger_destinations;
  std::unique_ptr<AlertQueue> question_alerts;
  double last_question_alert = 0;
  PendingFinalizations segment_pending;
  RecorderHealthState recorder_health;  // the health loop's thread only
  std::unique_ptr<DaemonLoop> recorder_health_loop;
  // Calendar auto-record every 30 s; its fired set lives in the loop's own step.
  std::unique_ptr<DaemonLoop> auto_record_loop;
  // The session finalize (action items, then the post-recording automation); never throws.
  std::function<json(const std::string& session_id, const std::string& reason, const std::string& text)>
      finalize_session;
  PostRecordingHooks post_recording;
  ToolSuggester suggest_tool;  // unset: live-captured cards are not tagged with a tool
  // Model calls that a request waits on take a place here first.
  std::shared_ptr<ModelGate> model_gate = std::make_shared<ModelGate>();
  // The background re-check of an unreachable model (see recheck_llm_if_due).
  std::unique_ptr<SingleWorkerPool> llm_probe_pool;
  GraphSignInHooks graph_sign_in;
  // Last members: destroyed first, so the threads end while what they use is still there.
  // On-demand syncs and access grants ("manual-sync", "grant-{id}"), and the "auto-brief" loop.
  std::unique_ptr<ThreadSet> integration_threads;
  std::unique_ptr<DaemonLoop> auto_brief_loop;

  LlmHealth llm_health() const;
  void set_llm_health(LlmHealth h);
  // The model was found unreachable at `now` (the clock's time): the next re-check waits from it.
  void note_llm_unreachable(std::string error, double now);
  // Claims the re-check when the model is unreachable, none is running and the last check is at
  // least `interval` seconds before `now`; the claim's generation, or nullopt.
  std::optional<std::uint64_t> claim_llm_recheck(double now, double interval);
  // Ends a claimed re-check; its verdict counts only if no reset came since the claim.
  void finish_llm_recheck(std::uint64_t generation, std::optional<LlmHealth> verdict);
  // New settings: reachable until a call says otherwise; a re-check running now is disregarded.
  void reset_llm_health();

  // The data folder, afresh from the configured `queue_path`.
  fs::path data_dir() const;

  // The id of the session being recorded (starting, recording or stopping), or nullopt.
  std::optional<std::string> live_session_id() const;

  // mcp-tools-cache.json beside the configuration file.
  fs::path mcp_tools_path() const { return config_dir / mcp::TOOLS_CACHE_FILE; }

  LlmHealthMonitor llm_monitor;
  // What every service shares, over the members above; built once they all exist.
  std::unique_ptr<Facilities> facilities;
};

struct CreateOptions {
  std::string token;
  std::optional<AppConfig> config;    // a ready-made configuration instead of loading one
  std::shared_ptr<QueueStore> store;  // a ready-made task queue instead of the configured one
  // A ready-made secret store instead of the default one.
  std::shared_ptr<TokenStore> secrets;
  // Seams of the recorder (audio sources, decoder, clock...); create_app sets the output folder
  // and the handlers.
  std::optional<recording::RecorderSetup> recorder_setup;
  std::function<double()> clock;  // the wall clock when unset
  // The program that runs mcp::run_keeper_if_marked at its entry (the backend: itself); unset, no
  // keeper is used.
  std::optional<std::string> keeper_program;
};

class App {
 public:
  std::string token;
  AppState state;
  Router router;
  std::vector<std::string> allowed_origins;
  // The handlers running now (every request through `handle`).
  std::unique_ptr<InFlightRequests> in_flight = std::make_unique<InFlightRequests>();

  // Run once when the server starts, and once (in order) when it stops.
  std::vector<std::function<void()>> startup_steps;
  std::vector<std::function<void()>> shutdown_steps;

  Response handle(Request req) const;
  void run_startup();
  void run_shutdown();

 private:
  std::once_flag shutdown_once_;
};

// Builds the whole application (loads configuration and stores, starts pools and loops,
// registers routes) without serving it. Throws on any failure: the process must not start.
std::unique_ptr<App> create_app(CreateOptions options);

// Route groups, each in its own routes_<area>.cpp, called by create_app in registration order.
void register_routes(App& app);
void register_health_routes(App& app);
void register_tasks_routes(Router& router, TaskService& svc);
void register_jobs_routes(App& app);
void register_engine_routes(App& app);
void register_metrics_routes(App& app);
void register_models_routes(App& app);
void register_notes_routes(App& app);
void register_audit_routes(App& app);
void register_diagnostics_routes(App& app);
void register_storage_settings_routes(App& app);
void register_capture_settings_routes(App& app);
void register_llm_settings_routes(App& app);
void register_session_job_routes(App& app);
void register_mcp_routes(Router& router, McpService& svc);
void register_task_execution_routes(Router& router, TaskService& svc);
void register_graph_routes(App& app);
void register_integration_routes(App& app);           // sync, provider app, providers, list
void register_briefing_routes(App& app);              // briefings and questions; starts "auto-brief"
void register_integration_instance_routes(App& app);  // feed and one instance

// One automatic-briefing step at `now`: stores a "today" briefing when the gate opens; failures
// are logged, never thrown.
void auto_brief_tick(AppState& state, double now);

// Summarises a saved session with the language model and stores the summary in its manifest;
// returns the summary record. Throws HttpError (404, 409, 413, 502, 503) or SessionBusy.
json generate_session_summary(AppState& state, const std::string& session_id, bool auto_summary);
void register_diarization_routes(App& app);

// Separates the speakers of a saved session in a worker process (the caller holds the session's
// claim), stores its voice prints and returns the job's result with `speakers` and `suggestions`.
// Throws what the worker's job throws.
json separate_session_speakers(AppState& state, const fs::path& folder, const std::string& session_id,
                               const json& kwargs, const std::function<void(double)>& progress = {});

// The job functions a worker process of this program can run, by name.
const worker::JobTable& backend_job_functions();
void register_recording_routes(App& app);
void register_sessions_routes(App& app);

// Purges the trashed sessions older than the configured retention and logs what went.
PurgeResult sweep_expired_trash(AppState& st);

// Folds one language-model call outcome into `llm_health`: null error means reachable.
void record_llm(AppState& state, const std::optional<std::string>& error);

// While the model is unreachable: at most once a minute on the application's clock, a short
// completion on `llm_probe_pool` that clears the state once the model answers. Never waits.
void recheck_llm_if_due(AppState& state);

// The `limit` query parameter of the log views: 200 by default, clamped to 1..1000.
std::size_t view_limit(const Request& req);

// (Re)builds the Microsoft sign-in flow from `provider_auth.msgraph` and installs it in
// `graph_auth`; pending sign-ins of the previous flow are dropped with it.
void rebuild_graph_auth(AppState& state);

// "http://localhost:{public port}/graph/oauth/callback"; nullopt while the port is unset.
std::optional<std::string> graph_redirect_uri(const AppState& state);

// The integration routes' way into the Microsoft sign-in flow of `state`.
GraphSignInHooks graph_sign_in_hooks(AppState& state);

// The small HTML page of the browser's return from a sign-in: `title` as title and heading,
// `message` as the paragraph, both escaped.
Response oauth_result_page(int status, const std::string& title, const std::string& message);

}  // namespace brelvo
