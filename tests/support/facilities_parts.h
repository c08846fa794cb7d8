// The parts every service refers to, real and in a private folder (configuration file, logs,
// audit trail, usage counts, secrets file), for service tests without HTTP. The clock stands
// still at `now` unless the test moves it.
#pragma once

#include "services/facilities.h"
#include "support/test_support.h"

#include <atomic>
#include <memory>

namespace brelvo::testing {

inline AppConfig config_in(const fs::path& folder) {
  AppConfig c;
  c.source_path = folder / "config.json";
  c.queue_path = (folder / "out" / "queue.json").string();
  c.output_dir = (folder / "out").string();
  return c;
}

struct FacilitiesParts {
  TempDir dir;
  SharedConfig config{config_in(dir.path())};
  DiagLog diag{dir.path() / "logs"};
  AuditLog audit{dir.path() / "audit.log"};
  UsageStats usage{dir.path() / "usage-stats.json", [] { return true; }};
  std::shared_ptr<TokenStore> secrets = std::make_shared<TokenStore>(dir.path() / "mcp-tokens.json", nullptr, "tests");
  LlmHealthMonitor health;
  SingleWorkerPool probe_pool{"llm-probe"};
  std::atomic<double> now{1000.0};
  Facilities facilities{.config = config,
                        .config_dir = dir.path(),
                        .log_dir = dir.path() / "logs",
                        .crash_dir = dir.path() / "crash",
                        .diag = diag,
                        .audit = audit,
                        .usage = usage,
                        .secrets = secrets,
                        .clock = [this] { return now.load(); },
                        .llm_health = health,
                        .model_gate = std::make_shared<ModelGate>(),
                        .llm_probe_pool = probe_pool};
};

}  // namespace brelvo::testing
