// The backend application: `create_app` builds every backend object once per process in a
// fixed order, keeps them in the one `AppState`, and registers all routes in one table. The
// state lives as long as the process; members are created before the first request and are
// safe to use from request threads (each guards itself).
#pragma once

#include "audit/audit_log.h"
#include "changes/change_service.h"
#include "common/pools.h"
#include "config/app_config.h"
#include "connectors/registry.h"
#include "diagnostics/diag_log.h"
#include "engine/installer.h"
#include "executors/executors.h"
#include "jobs/job_service.h"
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
#include "server/running_app.h"
#include "services/capture_service.h"
#include "services/diagnostics_service.h"
#include "services/engine_service.h"
#include "services/facilities.h"
#include "services/integration_service.h"
#include "services/mcp_service.h"
#include "services/session_audio_service.h"
#include "services/session_service.h"
#include "services/settings_service.h"
#include "services/task_service.h"
#include "sessions/session_claims.h"
#include "sessions/session_files.h"
#include "sessions/session_index.h"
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

// What create_app builds first and every service shares: the configuration and its folders, the
// diagnostics log, the audit trail, the usage counts, the secret store, the clock, and the
// language model's health and places; `view` is the Facilities the services hold, over them.
// Built in create_app's steps, one by one; kept for the process's life.
struct AppFacilities {
  std::unique_ptr<SharedConfig> config;
  fs::path config_dir, log_dir, crash_dir;
  std::unique_ptr<DiagLog> diag;
  std::unique_ptr<AuditLog> audit;
  std::unique_ptr<UsageStats> usage;
  // The process-wide secret store (API keys, MCP and Graph tokens, the content key); later
  // sign-in flows are handed this one instance.
  std::shared_ptr<TokenStore> secrets;
  // Epoch seconds now: the question-alert cooldown and the recorder health loop follow it.
  std::function<double()> clock;
  LlmHealthMonitor llm_monitor;
  // Model calls that a request waits on take a place here first.
  std::shared_ptr<ModelGate> model_gate = std::make_shared<ModelGate>();
  std::unique_ptr<Facilities> view;
  // The background re-check of an unreachable model (see Facilities::recheck_llm_if_due); any
  // service may queue one. Last, so that it ends first: its work uses `view` and the parts above.
  std::unique_ptr<SingleWorkerPool> llm_probe_pool;
};

// The members in an order that makes destruction safe (members are destroyed last to first):
// the facilities, then the stores and records several services share, then the services, each
// declared after those it reaches while its own threads run, so that every thread ends while
// what it uses is still there. Construction follows create_app's steps, not this order.
struct AppState {
  AppFacilities facilities;

  // Stores and records that several services share; they outlive every service.
  std::unique_ptr<DataFolderLock> data_lock;  // held for the process's life
  // Moved by the task queue and the recorder, so it outlives them both.
  std::unique_ptr<ChangeFeed> changes;
  std::shared_ptr<QueueStore> store;
  std::unique_ptr<NotesStore> notes;
  // The encrypted connector store (store.db), opened once; shared with the sync engine's ticks,
  // which may outlive a stop.
  std::shared_ptr<Store> connector_store;
  std::unique_ptr<mcp::ToolsCache> mcp_tools;  // the discovered tools; saved to mcp_tools_path()
  // The Microsoft sign-in flow, or none without a client id; rebuilt by `integrations`.
  // `graph_auth->start(instance_id, redirect_uri)` begins a sign-in and gives the authorization URL.
  std::shared_ptr<GraphAuthSlot> graph_auth = std::make_shared<GraphAuthSlot>();
  std::atomic<int> public_port{0};  // 0 until the process main has chosen the port
  // Saved sessions under a long file operation; the recorder's live session is kept out apart.
  SessionClaims session_claims;

  // The services, each declared after those its own threads reach (a service holds its threads
  // last, so they end before the rest of it): the capture's pools and recorder call the
  // sessions' summary and the speaker separation, the sync engine in `integrations` queues on the
  // capture's "enrich" pool, `tasks` calls tools through `mcp`. The threads thus end in this
  // order: those of `integrations` (the auto-brief loop, the manual-sync and grant threads, the
  // sync engine), of `capture` (the auto-record and recorder-health loops, the repair pool, the
  // recorder, the segment and enrich pools), the library index of `sessions`, the tool-server
  // keeper of `mcp`, and last the facilities' probe pool. Job threads are detached.
  std::unique_ptr<LLMJobs> llm_jobs;
  std::unique_ptr<SettingsService> settings;
  std::unique_ptr<McpService> mcp;  // before `tasks`, which calls tools through it
  std::unique_ptr<TaskService> tasks;
  std::unique_ptr<DiagnosticsService> diagnostics;
  std::unique_ptr<EngineService> engine;
  std::unique_ptr<SessionService> sessions;
  std::unique_ptr<SessionAudioService> session_audio;
  std::unique_ptr<CaptureService> capture;
  std::unique_ptr<IntegrationService> integrations;

  // The data folder, afresh from the configured `queue_path`.
  fs::path data_dir() const;

  // The id of the session being recorded (starting, recording or stopping), or nullopt.
  std::optional<std::string> live_session_id() const;

  // mcp-tools-cache.json beside the configuration file.
  fs::path mcp_tools_path() const { return facilities.config_dir / mcp::TOOLS_CACHE_FILE; }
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
  // Steps the application's loops ("recorder-health", "auto-record", "auto-brief") by hand
  // instead of by their timers, for tests; unset, each runs at its interval.
  std::shared_ptr<LoopPacer> loop_pacer;
};

class App : public RunningApp {
 public:
  std::string token;
  AppState state;
  Router router;
  std::vector<std::string> allowed_origins;
  // The handlers running now (every request through `handle`).
  std::unique_ptr<InFlightRequests> in_flight = std::make_unique<InFlightRequests>();
  // Rate-limited lines of requests refused before a handler, on the diagnostics log.
  std::unique_ptr<RefusalLog> refusals;
  // Told of every request that reaches the router; set only for tests (BRELVO_TEST_REQUEST_LOG).
  std::function<void(const std::string& method, const std::string& path)> request_log;

  // Run once when the server starts, and once (in order) when it stops.
  std::vector<std::function<void()>> startup_steps;
  std::vector<std::function<void()>> shutdown_steps;

  Response handle(Request req) const override;
  std::optional<Response> answer_from_head(const Request& head) const override;
  Lane request_lane(const Request& req) const override;
  bool waiting_request(const Request& req) const override;
  void log_refused_request(const std::string& method, const std::string& path, int status,
                           const std::string& detail) const override;
  void set_public_port(int port) override;
  void stop_recording() override;
  void release_waits() override;
  void log_abandoned_requests() const override;
  void run_startup() override;
  void run_shutdown() override;

 private:
  std::once_flag shutdown_once_;
};

// Builds the whole application (loads configuration and stores, starts pools and loops,
// registers routes) without serving it. Throws on any failure: the process must not start.
std::unique_ptr<App> create_app(CreateOptions options);

// Route groups, each in its own routes_<area>.cpp, called by create_app in registration order.
void register_routes(App& app);
void register_health_routes(Router& router, DiagnosticsService& svc);
void register_changes_routes(Router& router, ChangeFeed& feed);
void register_tasks_routes(Router& router, TaskService& svc);
void register_jobs_routes(Router& router, LLMJobs& jobs);
void register_engine_routes(Router& router, EngineService& svc);
void register_metrics_routes(Router& router, DiagnosticsService& svc);
void register_models_routes(Router& router, EngineService& svc);
void register_notes_routes(Router& router, SessionService& svc);
void register_audit_routes(Router& router, DiagnosticsService& svc);
void register_diagnostics_routes(Router& router, DiagnosticsService& svc);
void register_storage_settings_routes(Router& router, SettingsService& svc);
void register_capture_settings_routes(Router& router, SettingsService& svc);
void register_llm_settings_routes(Router& router, SettingsService& svc);
void register_session_job_routes(Router& router, SessionService& svc);
void register_mcp_routes(Router& router, McpService& svc);
void register_task_execution_routes(Router& router, TaskService& svc);
void register_graph_routes(Router& router, IntegrationService& svc);
void register_integration_routes(Router& router, IntegrationService& svc);  // sync, provider app, providers, list
void register_briefing_routes(Router& router, IntegrationService& svc);     // briefings and questions
void register_integration_instance_routes(Router& router, IntegrationService& svc);  // feed and one instance

void register_diarization_routes(Router& router, SessionAudioService& svc);
void register_recording_routes(Router& router, CaptureService& svc);
void register_sessions_routes(Router& router, SessionService& svc);

}  // namespace brelvo
