#include "server/app.h"

namespace brelvo {

// One route table, in registration order; where a literal and a parameterised path of one method
// both match, the one registered first wins, so literal paths come first.
void register_routes(App& app) {
  register_health_routes(app);
  register_tasks_routes(app.router, *app.state.tasks);
  register_integration_routes(app);
  register_briefing_routes(app);
  register_jobs_routes(app);
  register_integration_instance_routes(app);
  register_task_execution_routes(app.router, *app.state.tasks);
  register_recording_routes(app);
  register_llm_settings_routes(app);
  register_mcp_routes(app.router, *app.state.mcp);
  register_graph_routes(app);
  register_models_routes(app);
  register_engine_routes(app);
  register_metrics_routes(app);
  register_storage_settings_routes(app);
  register_session_job_routes(app);
  register_capture_settings_routes(app);
  register_notes_routes(app);
  register_audit_routes(app);
  register_diagnostics_routes(app);
  register_sessions_routes(app);
  register_diarization_routes(app);
}

}  // namespace brelvo
