#include "server/app.h"

namespace brelvo {

// One route table, in registration order; where a literal and a parameterised path of one method
// both match, the one registered first wins, so literal paths come first.
void register_routes(App& app) {
  register_health_routes(app.router, *app.state.diagnostics);
  register_tasks_routes(app);
  register_integration_routes(app.router, *app.state.integrations);
  register_briefing_routes(app.router, *app.state.integrations);
  register_jobs_routes(app.router, *app.state.llm_jobs);
  register_integration_instance_routes(app.router, *app.state.integrations);
  register_task_execution_routes(app);
  register_recording_routes(app.router, *app.state.capture);
  register_llm_settings_routes(app.router, *app.state.settings);
  register_mcp_routes(app);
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

}  // namespace brelvo
