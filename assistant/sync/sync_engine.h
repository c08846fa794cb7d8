// The sync engine: drives every stored connector instance on its own interval, pages each
// capability after its stored cursor into the connector store, records per-capability states,
// backs off after failures and hands stored items to an enrichment callback. A synchronous core
// (due instances, one run, pause and resume) works on an injected clock; `start` adds a loop on
// a thread of its own that runs a tick every `tick_seconds`.
// Thread safety: every operation may be called from any thread; runs are not serialised (items
// are upserted and each state write replaces the record). The schedule maps and the paused set
// share one lock, never held across a connector, store or enricher call.
#pragma once

#include "connectors/registry.h"
#include "store/store.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brelvo {

inline constexpr double DEFAULT_TICK_SECONDS = 30.0;
inline constexpr double BACKOFF_BASE_SECONDS = 60.0;
inline constexpr double BACKOFF_MAX_SECONDS = 1800.0;
inline constexpr int MAX_PAGES = 50;

struct CapabilityReport {
  std::string capability;
  bool ok = false;
  std::int64_t added = 0;  // items stored in this run, new or updated
  std::optional<std::string> cursor;
  std::optional<std::string> error;  // the message alone
  bool needs_auth = false;
};

struct InstanceReport {
  std::string instance_id;
  bool ran = false;
  std::string reason;  // when not run: "unknown_instance", "paused" or "unknown_provider"
  std::vector<CapabilityReport> capabilities;
  bool ok() const;
};

using Enricher = std::function<void(const std::vector<Item>& items)>;

struct SyncEngineOptions {
  std::shared_ptr<Store> store;                       // required
  std::shared_ptr<const ConnectorRegistry> registry;  // null: `builtin_registry()`
  std::function<double()> clock;                      // epoch seconds; null: the wall clock
  std::function<double(double base)> jitter;          // extra seconds; null: uniform in [0, base / 4]
  double tick_seconds = DEFAULT_TICK_SECONDS;
  Enricher enricher;  // optional; its failures are logged and go no further
  // Optional: failures that leave no trace in a report or state (an enricher that threw, a state
  // that could not be written, a tick that could not list the instances) are logged here.
  ConnectorLog log;
};

// The un-jittered delay after the n-th consecutive failure (n >= 1): 60 × 2^(n−1), at most 1800.
double backoff_base(int failures);

class SyncEngine {
 public:
  // Loads the paused set from the stored states. Throws StoreError when the store cannot be read.
  explicit SyncEngine(SyncEngineOptions options);
  // Stops the loop (without waiting for a running tick).
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Stored instances in creation order that are not paused and due at `now` (default: the clock).
  std::vector<std::string> due_instances(std::optional<double> now = std::nullopt);
  // Runs every due instance with one `now`, read once from the clock when not given.
  std::vector<InstanceReport> tick(std::optional<double> now = std::nullopt);
  // One blocking run of one instance. Connector, store and enricher failures of a capability
  // become error or needs_auth states and reports; they never leave this call.
  InstanceReport run_instance(const std::string& instance_id, std::optional<double> now = std::nullopt);

  // Pausing survives a restart through the stored states; a run in progress is not interrupted.
  void pause(const std::string& instance_id);
  // Due at the next tick; the stored "paused" states read "ok" again.
  void resume(const std::string& instance_id);
  bool is_paused(const std::string& instance_id);

  // Runs of `instance_id` in progress.
  int running_runs(const std::string& instance_id);
  // Removes an instance without a run of it outliving the removal: no new run starts, runs in
  // progress store nothing after their current connector call and are waited for (at most
  // `wait`), then `remove` runs. A run still going after `wait` cannot write either: its writes
  // check the instance's creation time. Returns whether every run had ended before `remove`.
  bool remove_instance(const std::string& instance_id, const std::function<void()>& remove,
                       std::chrono::milliseconds wait = std::chrono::seconds(60));

  // Starts the loop thread (first tick one interval later, ticks never overlap); nothing while
  // a loop is running.
  void start();
  // Asks the loop to end and forgets it at once: a tick in progress runs to its end on its own
  // thread with everything it uses kept alive, and no further tick starts.
  void stop();
  bool running() const;

  struct Core;

 private:
  struct Loop;
  std::shared_ptr<Core> core_;
  mutable std::mutex loop_mutex_;
  std::shared_ptr<Loop> loop_;
};

}  // namespace brelvo
