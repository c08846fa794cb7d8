// What every service shares: the configuration and its folders, the diagnostics log, the audit
// trail, the usage counts, the secret store, the clock, and the language model's health and
// places. Built first by create_app and kept for the process's life; every member is safe from
// any thread. Services hold it by reference.
#pragma once

#include "audit/audit_log.h"
#include "common/pools.h"
#include "config/app_config.h"
#include "diagnostics/diag_log.h"
#include "llm/llm_health.h"
#include "llm/model_gate.h"
#include "secrets/token_store.h"
#include "usage_stats/usage_stats.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brelvo {

struct Facilities {
  SharedConfig& config;
  std::filesystem::path config_dir, log_dir, crash_dir;
  DiagLog& diag;
  AuditLog& audit;
  UsageStats& usage;
  std::shared_ptr<TokenStore> secrets;
  std::function<double()> clock;  // epoch seconds now
  LlmHealthMonitor& llm_health;
  // Model calls that a request waits on take a place here first.
  std::shared_ptr<ModelGate> model_gate;
  // The background re-check of an unreachable model.
  SingleWorkerPool& llm_probe_pool;

  // The data folder, afresh from the configured `queue_path`.
  std::filesystem::path data_dir() const;

  // Folds one language-model call outcome into the model's health: no error means reachable.
  void record_llm(const std::optional<std::string>& error) const;

  // While the model is unreachable: at most once a minute on the clock, a short completion on
  // `llm_probe_pool` that clears the state once the model answers. Never waits.
  void recheck_llm_if_due() const;
};

}  // namespace brelvo
