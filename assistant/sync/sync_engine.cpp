/*
 * Runs connector instances against the store: a due instance has its connector built, its
 * capabilities paged and stored one after another, and its next run time set from the outcome. The
 * SyncEngine methods work through a shared Core, which keeps the schedule, the pause and removal
 * marks and the runs in progress under one mutex. The loop thread shares ownership of Core, so a
 * tick can finish after the engine object is gone. A removal marks the id, interrupts the listed
 * connectors and waits for the run count to drop before deleting; runs check that mark along the
 * way and unwind with RunEnded.
 */
#include "sync/sync_engine.h"

#include "common/clock.h"
#include "sync/error_names.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>

namespace brelvo {

// A run that had no capabilities to sync counts as ok, since all_of holds for an empty list; an
// instance that did not run is never ok.
bool InstanceReport::ok() const {
  return ran && std::all_of(capabilities.begin(), capabilities.end(), [](const auto& c) { return c.ok; });
}

// Failures 1, 2 and 5 give 60, 120 and 960 seconds; the sixth would give 1920 and is held at 1800.
// A count below 1 is treated as the first failure.
double backoff_base(int failures) {
  if (failures < 1) failures = 1;
  // 2^5 × 60 already passes the ceiling; larger exponents only matter for overflow.
  double base = BACKOFF_BASE_SECONDS * std::ldexp(1.0, std::min(failures - 1, 16));
  return std::min(base, BACKOFF_MAX_SECONDS);
}

namespace {

// The instance is being removed: the run stops and stores nothing more.
struct RunEnded {};

// One engine per thread, so concurrent runs draw without a lock. A base of 60 adds between 0 and
// 15 seconds, which keeps instances that failed together from all retrying at the same moment.
double default_jitter(double base) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_real_distribution<double> dist(0.0, 0.25 * base);
  return dist(engine);
}

}  // namespace

struct SyncEngine::Core {
  SyncEngineOptions options;
  std::mutex mutex;  // next_run, attempts, paused, running, ending
  // An id without an entry counts as 0.0, that is, due at once; erasing an entry therefore makes
  // the instance due, it does not unschedule it.
  std::map<std::string, double> next_run;
  std::map<std::string, int> attempts;
  std::set<std::string> paused;
  std::map<std::string, int> running;           // runs in progress per instance
  std::set<std::string> ending;                 // instances being removed: no run starts, running ones stop
  // Guarded by the mutex too. The pointers do not own: LiveConnector takes its entry out before
  // the run destroys the connector.
  std::multimap<std::string, Connector*> live;  // connectors of the runs in progress
  // Signalled by leave whenever a run ends; remove_instance waits on it.
  std::condition_variable run_left;

  bool is_ending(const std::string& id) {
    std::lock_guard lock(mutex);
    return ending.count(id) > 0;
  }

  double now() const { return options.clock(); }

  bool is_paused(const std::string& id) {
    std::lock_guard lock(mutex);
    return paused.count(id) > 0;
  }

  // The instance's own capability names that are capabilities, else its provider's, else none.
  std::vector<std::string> enabled_capabilities(const ConnectorInstance& instance) const {
    std::vector<std::string> out;
    for (const auto& c : instance.capabilities)
      if (capability_from(c)) out.push_back(c);
    // Decided by the instance's own list, not by the filtered result: an instance that lists only
    // unknown names gets no capabilities here, not its provider's.
    if (!instance.capabilities.empty()) return out;
    if (auto type = options.registry->get(instance.provider))
      for (auto c : type->info.capabilities) out.emplace_back(capability_value(c));
    return out;
  }

  // Writes `state`; while the instance is paused its status reads "paused", so a pause that
  // came during the run survives a restart. Re-checked after the write to follow a pause or
  // resume that raced with it.
  // `created_at` is the run's instance's: a removed or replaced instance gets no state.
  void save_state(SyncState state, double created_at) {
    // Kept aside so that the second write can put it back: a run ending in "needs_auth" while
    // paused first writes "paused", and if a resume lands before the re-check, "needs_auth" is
    // written after all.
    std::string real = state.status;
    bool was_paused = is_paused(state.instance_id);
    state.status = was_paused ? "paused" : real;
    options.store->set_sync_state(state, created_at);
    bool paused_now = is_paused(state.instance_id);
    if (paused_now != was_paused) {
      state.status = paused_now ? "paused" : real;
      options.store->set_sync_state(state, created_at);
    }
  }

  void log(const std::string& level, const std::string& event, const json& fields) const {
    if (options.log) options.log(level, event, fields);
  }

  // The failure of the call now being handled, as logged.
  static std::string current_error() {
    // Rethrows the exception being handled to learn its type, so this may be called from inside a
    // catch block only; with no active exception the bare throw ends the process.
    try {
      throw;
    } catch (const std::exception& e) {
      return error_text(e);
    } catch (...) {
      return GENERIC_ERROR_NAME;
    }
  }

  // A state that could not be written: the report still says what happened.
  void state_not_saved(const ConnectorInstance& instance, const std::string& cap) const {
    log("warn", "sync_state_write_failed",
        json{{"instance_id", instance.instance_id}, {"capability", cap}, {"error", current_error()}});
  }

  // Called after the items are stored, on the success and the error path alike. Whatever the
  // enricher throws stops here and changes neither the report nor the state.
  void enrich(const ConnectorInstance& instance, const std::string& cap, const std::vector<Item>& items) {
    if (items.empty() || !options.enricher) return;
    try {
      options.enricher(items);
    } catch (...) {
      // The items are stored either way; only their enrichment is lost.
      log("warn", "sync_enrich_failed",
          json{{"instance_id", instance.instance_id}, {"capability", cap}, {"error", current_error()}});
    }
  }

  // Pages one capability from its stored cursor and records the outcome. Ordinary failures become
  // an error state and report; only a removed or replaced instance leaves by exception, for
  // run_instance to handle.
  CapabilityReport sync_capability(const ConnectorInstance& instance, Connector& connector, Capability capability,
                                   double now) {
    std::string cap(capability_value(capability));
    CapabilityReport report{.capability = cap};
    std::optional<SyncState> previous;
    // Tells "no state stored yet" from "the state could not be read"; previous is empty in both
    // cases, but only the first allows an error state to be written.
    bool previous_read = false;
    std::optional<std::string> since;
    std::vector<Item> kept;
    try {
      previous = options.store->get_sync_state(instance.instance_id, cap);
      previous_read = true;
      if (previous) since = previous->cursor;
      // Without the content key nothing could be stored: the run waits, with the reason on the
      // state, before asking the connector for anything.
      options.store->cipher().require_key();
      // A connector still not done after MAX_PAGES pages ends the loop like a finished one: the
      // state is saved as ok with the latest cursor, and the next run carries on from there.
      for (int page = 0; page < MAX_PAGES; ++page) {
        SyncResult result = connector.sync(capability, since);
        // Checked between the connector's return and the first write, so a page fetched while a
        // removal began is dropped.
        if (is_ending(instance.instance_id)) throw RunEnded{};
        for (auto& item : result.items) {
          item.instance_id = instance.instance_id;
          item.provider = instance.provider;
          item.capability = cap;
          kept.push_back(options.store->upsert_item(std::move(item), instance.created_at));
          ++report.added;
        }
        // Moves only once the whole page is stored. If an item of page 3 fails, the cursor is
        // still the one from page 2 and the next run fetches page 3 again. A page without a cursor
        // leaves the last one in place.
        if (result.cursor) since = result.cursor;
        if (result.done) break;
      }
      save_state(SyncState{.instance_id = instance.instance_id,
                           .capability = cap,
                           .cursor = since,
                           .status = "ok",
                           .last_sync_at = now,
                           .last_error = std::nullopt},
                 instance.created_at);
    } catch (const RunEnded&) {
      // This handler and the next stand before the general one so that no error state is attempted
      // for an instance that is gone.
      throw;
    } catch (const InstanceReplaced&) {
      throw;
    } catch (const std::exception& e) {
      // Cut short by the instance's removal: nothing of it is kept.
      if (is_ending(instance.instance_id)) throw RunEnded{};
      // Without the previous state the progress is unknown: better no write than a lost cursor.
      if (previous_read) {
        try {
          // Progress survives the failure through the cursor, while the last sync time is carried
          // over and not set to now.
          save_state(SyncState{.instance_id = instance.instance_id,
                               .capability = cap,
                               .cursor = since,
                               .status = "error",
                               .last_sync_at = previous ? previous->last_sync_at : std::nullopt,
                               .last_error = error_text(e)},
                     instance.created_at);
        } catch (const InstanceReplaced&) {
          throw;
        } catch (...) {
          state_not_saved(instance, cap);
        }
      }
      // The stored cursor has moved past these items: nothing else would hand them over.
      enrich(instance, cap, kept);
      report.ok = false;
      report.cursor = since;
      // The report carries the message alone; the state above holds "Name: message".
      report.error = e.what();
      return report;
    }
    enrich(instance, cap, kept);
    report.ok = true;
    report.cursor = since;
    return report;
  }

  // Records that a sign-in is missing. The state gets neither cursor nor last sync time, so a
  // later sync starts from the beginning. run_registered does not count this as a failure for the
  // backoff.
  CapabilityReport needs_auth(const ConnectorInstance& instance, const std::string& cap, const std::string& detail) {
    try {
      save_state(SyncState{.instance_id = instance.instance_id,
                           .capability = cap,
                           .cursor = std::nullopt,
                           .status = "needs_auth",
                           .last_sync_at = std::nullopt,
                           .last_error = detail},
                 instance.created_at);
    } catch (...) {
      state_not_saved(instance, cap);
    }
    return CapabilityReport{.capability = cap, .ok = false, .error = detail, .needs_auth = true};
  }

  void leave(const std::string& id) {
    {
      std::lock_guard lock(mutex);
      // The entry is erased at zero because remove_instance waits for the id to be absent, not for
      // a count of 0.
      if (--running[id] <= 0) running.erase(id);
    }
    run_left.notify_all();
  }

  InstanceReport run_instance(const std::string& id, std::optional<double> given_now) {
    double now = given_now ? *given_now : this->now();
    InstanceReport report{.instance_id = id};
    {
      // The removal mark is checked and the run counted under one lock: a removal either sees this
      // run and waits for it, or has set its mark first and the run does not start.
      std::lock_guard lock(mutex);
      if (ending.count(id)) {
        report.reason = "unknown_instance";
        return report;
      }
      ++running[id];
    }
    // Counts the run out on each way out, exceptions included; a missed count would make a removal
    // wait its full time.
    struct Leave {
      Core& core;
      const std::string& id;
      ~Leave() { core.leave(id); }
    } leave{*this, id};
    try {
      return run_registered(id, now, report);
    } catch (const RunEnded&) {
    } catch (const InstanceReplaced&) {
    }
    // Removed while running: what this run read is gone with the instance.
    report.ran = false;
    // Declared after the leave guard and so released before that guard's destructor, which locks
    // the same mutex.
    std::lock_guard lock(mutex);
    // An instance stored again under this id starts without the old delay or failure count.
    next_run.erase(id);
    attempts.erase(id);
    report.reason = "unknown_instance";
    return report;
  }

  // A run's connector, listed while the run uses it so that a removal can cut its waits short.
  class LiveConnector {
   public:
    LiveConnector(Core& core, const std::string& id, Connector* connector) : core_(core) {
      if (!connector) return;
      std::lock_guard lock(core_.mutex);
      // Runs of one instance may overlap, hence a multimap. Its iterators stay valid while other
      // entries come and go, so the destructor takes out exactly this run's entry.
      at_ = core_.live.emplace(id, connector);
    }
    ~LiveConnector() {
      if (!at_) return;
      std::lock_guard lock(core_.mutex);
      core_.live.erase(*at_);
    }
    LiveConnector(const LiveConnector&) = delete;
    LiveConnector& operator=(const LiveConnector&) = delete;

   private:
    Core& core_;
    std::optional<std::multimap<std::string, Connector*>::iterator> at_;
  };

  InstanceReport run_registered(const std::string& id, double now, InstanceReport& report) {
    auto instance = options.store->get_instance(id);
    if (!instance) {
      report.reason = "unknown_instance";
      return report;
    }
    if (is_paused(id)) {
      report.reason = "paused";
      return report;
    }
    auto type = options.registry->get(instance->provider);
    if (!type) {
      // No failure is counted and no delay set: the instance is due again at the next tick.
      std::lock_guard lock(mutex);
      next_run.erase(id);
      report.reason = "unknown_provider";
      return report;
    }
    // Taken unfiltered, unlike in enabled_capabilities, so that an unknown name shows up in the
    // report.
    std::vector<std::string> caps = instance->capabilities;
    if (caps.empty())
      for (auto c : type->info.capabilities) caps.emplace_back(capability_value(c));

    // Must be declared before the LiveConnector below: destruction runs in reverse, so the pointer
    // leaves the live list before the connector is destroyed.
    std::unique_ptr<Connector> connector;
    std::optional<std::string> build_error, build_error_text;
    try {
      connector = type->build(*instance);
    } catch (const std::exception& e) {
      build_error = e.what();
      build_error_text = error_text(e);
    }
    LiveConnector registered(*this, id, connector.get());
    // Set even when the build failed; the failure is then reported for each known capability.
    report.ran = true;
    for (const auto& cap : caps) {
      // Checked after the connector is listed: a removal either finds it in the live list and
      // interrupts it, or was marked before that and is seen here.
      if (is_ending(id)) throw RunEnded{};
      auto capability = capability_from(cap);
      if (!capability) {
        // No state is written for such a name, but it counts as a real error below and puts the
        // whole instance on backoff.
        report.capabilities.push_back({.capability = cap, .ok = false, .error = "unknown capability: " + cap});
        continue;
      }
      if (!connector) {
        // The state shows why, with the cursor and the last sync time kept.
        try {
          SyncState state = options.store->get_sync_state(id, cap).value_or(SyncState{id, cap});
          state.status = "error";
          state.last_error = build_error_text;
          save_state(state, instance->created_at);
        } catch (...) {
          state_not_saved(*instance, cap);
        }
        report.capabilities.push_back({.capability = cap, .ok = false, .error = build_error});
        continue;
      }
      if (!options.store->cipher().refresh()) {
        // Without the content key nothing can be stored, and a secrets file that cannot be read
        // says nothing about the sign-in: the state keeps its cursor and says why it waits.
        report.capabilities.push_back(sync_capability(*instance, *connector, *capability, now));
        continue;
      }
      bool available = false;
      std::string detail;
      try {
        std::tie(available, detail) = connector->capability_available(*capability);
      } catch (const std::exception& e) {
        // A check that throws is handled like a missing sign-in, with the exception's text as the
        // detail.
        available = false;
        detail = error_text(e);
      }
      if (!available) {
        report.capabilities.push_back(needs_auth(*instance, cap, detail));
        continue;
      }
      report.capabilities.push_back(sync_capability(*instance, *connector, *capability, now));
    }

    bool real_error = std::any_of(report.capabilities.begin(), report.capabilities.end(),
                                  [](const CapabilityReport& c) { return !c.ok && !c.needs_auth; });
    int failures = 0;
    {
      std::lock_guard lock(mutex);
      // One failed capability is enough to count; a run with only successes and missing sign-ins
      // resets the count.
      failures = real_error ? ++attempts[id] : (attempts[id] = 0);
    }
    // Counted from the run's start time. A third failure in a row at 1000 gives 1240 plus up to 60
    // seconds of default jitter; a good run with a 15 minute interval gives 1900.
    double next = real_error ? now + backoff_base(failures) + options.jitter(backoff_base(failures))
                             : now + static_cast<double>(instance->sync_interval_min) * 60.0;
    {
      std::lock_guard lock(mutex);
      next_run[id] = next;
    }
    return report;
  }

  std::vector<std::string> due_instances(double now) {
    // Listed before the lock is taken, so the mutex is not held during a store call.
    auto instances = options.store->list_instances();
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& instance : instances) {
      const std::string& id = instance.instance_id;
      if (paused.count(id)) continue;
      auto it = next_run.find(id);
      if ((it == next_run.end() ? 0.0 : it->second) <= now) out.push_back(id);
    }
    return out;
  }

  std::vector<InstanceReport> tick(std::optional<double> given_now) {
    double now = given_now ? *given_now : this->now();
    std::vector<InstanceReport> reports;
    // The list is fixed before the first run. An instance paused or removed while an earlier one
    // runs is caught by the checks in run_instance and yields a report with the reason.
    for (const auto& id : due_instances(now)) {
      try {
        reports.push_back(run_instance(id, now));
      } catch (...) {
        // One instance the store cannot read does not hold back the others.
      }
    }
    return reports;
  }
};

// Shared by the engine and one loop thread; the mutex guards the stopping flag.
struct SyncEngine::Loop {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
};

SyncEngine::SyncEngine(SyncEngineOptions options) : core_(std::make_shared<Core>()) {
  if (!options.store) throw std::invalid_argument("the sync engine needs a store");
  if (!options.registry) options.registry = builtin_registry();
  if (!options.clock) options.clock = [] { return epoch_seconds_now(); };
  if (!options.jitter) options.jitter = default_jitter;
  core_->options = std::move(options);
  // Taken from the core, since the options parameter has been moved from.
  Store& store = *core_->options.store;
  for (const auto& instance : store.list_instances()) {
    for (const auto& cap : core_->enabled_capabilities(instance)) {
      auto state = store.get_sync_state(instance.instance_id, cap);
      // One paused state is enough to pause the whole instance.
      if (state && state->status == "paused") {
        core_->paused.insert(instance.instance_id);
        break;
      }
    }
  }
}

SyncEngine::~SyncEngine() {
  // Does not join: the thread was detached and holds its own references to the core and the loop.
  stop();
}

std::vector<std::string> SyncEngine::due_instances(std::optional<double> now) {
  return core_->due_instances(now ? *now : core_->now());
}

std::vector<InstanceReport> SyncEngine::tick(std::optional<double> now) {
  return core_->tick(now);
}

InstanceReport SyncEngine::run_instance(const std::string& instance_id, std::optional<double> now) {
  return core_->run_instance(instance_id, now);
}

void SyncEngine::pause(const std::string& instance_id) {
  {
    std::lock_guard lock(core_->mutex);
    // Marked before the states are written, so that a run finishing in between writes "paused"
    // too.
    core_->paused.insert(instance_id);
  }
  Store& store = *core_->options.store;
  auto instance = store.get_instance(instance_id);
  if (!instance) return;
  for (const auto& cap : core_->enabled_capabilities(*instance)) {
    // A capability that never synced gets a state as well, since the constructor finds paused
    // instances through their states; an existing one keeps its cursor.
    SyncState state = store.get_sync_state(instance_id, cap).value_or(SyncState{instance_id, cap});
    state.status = "paused";
    store.set_sync_state(state);
  }
}

void SyncEngine::resume(const std::string& instance_id) {
  {
    std::lock_guard lock(core_->mutex);
    core_->paused.erase(instance_id);
    // Due at once. The failure count is left alone, so another failure continues the backoff where
    // it was.
    core_->next_run[instance_id] = 0.0;
  }
  Store& store = *core_->options.store;
  auto instance = store.get_instance(instance_id);
  if (!instance) return;
  for (const auto& cap : core_->enabled_capabilities(*instance)) {
    auto state = store.get_sync_state(instance_id, cap);
    // States without the pause mark, such as an error written meanwhile, keep their status.
    if (!state || state->status != "paused") continue;
    state->status = "ok";
    store.set_sync_state(*state);
  }
}

bool SyncEngine::is_paused(const std::string& instance_id) {
  return core_->is_paused(instance_id);
}

int SyncEngine::running_runs(const std::string& instance_id) {
  std::lock_guard lock(core_->mutex);
  // Looked up with find because indexing would create an entry, and remove_instance takes a
  // present id for a running one.
  auto it = core_->running.find(instance_id);
  return it == core_->running.end() ? 0 : it->second;
}

bool SyncEngine::remove_instance(const std::string& instance_id, const std::function<void()>& remove,
                                 std::chrono::milliseconds wait) {
  Core& core = *core_;
  bool ended = false;
  {
    std::unique_lock lock(core.mutex);
    core.ending.insert(instance_id);
    auto [first, last] = core.live.equal_range(instance_id);
    // The lock keeps these connectors alive during the call: a run needs it to unlist its
    // connector before destroying it.
    for (auto it = first; it != last; ++it) it->second->interrupt();
    // The lock is given up while waiting, so that runs can leave. On a timeout the result is false
    // and the removal goes ahead.
    ended = core.run_left.wait_for(lock, wait, [&] { return core.running.count(instance_id) == 0; });
  }
  try {
    // Runs without the lock but with the id still marked, so no run can start while the instance
    // is being deleted.
    remove();
  } catch (...) {
    std::lock_guard lock(core.mutex);
    // The instance is still wanted after a failed removal: with the mark gone it can run again,
    // its schedule untouched.
    core.ending.erase(instance_id);
    throw;
  }
  std::lock_guard lock(core.mutex);
  core.ending.erase(instance_id);
  core.next_run.erase(instance_id);
  core.attempts.erase(instance_id);
  return ended;
}

void SyncEngine::start() {
  std::lock_guard lock(loop_mutex_);
  if (loop_) return;
  // Each start gets its own Loop, so a start right after a stop cannot clear the stopping flag of
  // the earlier thread.
  auto loop = std::make_shared<Loop>();
  std::shared_ptr<Core> core = core_;
  auto interval = std::chrono::duration<double>(core->options.tick_seconds);
  // Captures shared pointers and not this, because the detached thread may outlive the engine.
  std::thread([core, loop, interval] {
    pthread_setname_np(pthread_self(), "sync-engine");
    std::unique_lock held(loop->mutex);
    // Returns false after a full interval, which leads to a tick, and true once stopping is set.
    // The flag is tested before waiting, so a stop during a tick ends the loop right after it.
    while (!loop->cv.wait_for(held, interval, [&] { return loop->stopping; })) {
      // Released for the tick so that stop can set the flag without waiting for it.
      held.unlock();
      try {
        core->tick(std::nullopt);
      } catch (...) {
        // The next tick tries again.
        core->log("warn", "sync_tick_failed", json{{"error", Core::current_error()}});
      }
      held.lock();
    }
  }).detach();
  // Set last: if the thread cannot be created, the engine still counts as not running and start
  // may be called again.
  loop_ = std::move(loop);
}

void SyncEngine::stop() {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(loop_mutex_);
    loop = std::move(loop_);
  }
  if (!loop) return;
  {
    std::lock_guard held(loop->mutex);
    // Set under the loop's mutex so that the wake-up cannot fall between the thread's test of the
    // flag and its wait.
    loop->stopping = true;
  }
  loop->cv.notify_all();
}

// False as soon as stop was called, even while a last tick is still finishing.
bool SyncEngine::running() const {
  std::lock_guard lock(loop_mutex_);
  return loop_ != nullptr;
}

}  // namespace brelvo
