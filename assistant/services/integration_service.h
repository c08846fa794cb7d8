// The integrations screen's service: connector instances (create, change, remove, pause), their
// health from stored sync states, manual syncs and access grants on threads of their own, the
// feed, briefings and questions over the synced items, the automatic briefing, and the
// Microsoft sign-in flow of the process. The stores, registry, sync engine, sign-in slot and
// thread set are owned by the application state and outlive the service; it refers to them.
// Refusals throw NoSuchInstance (404), IntegrationRefused (400) or InstanceExists (409). Safe
// from any thread.
#pragma once

#include "common/pools.h"
#include "connectors/graph_auth.h"
#include "connectors/registry.h"
#include "services/facilities.h"
#include "store/store.h"
#include "sync/digests.h"
#include "sync/sync_engine.h"
#include "tasks/queue_store.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

// "no such connector instance".
struct NoSuchInstance : std::runtime_error {
  NoSuchInstance() : std::runtime_error("no such connector instance") {}
};

// "instance_id already exists".
struct InstanceExists : std::runtime_error {
  InstanceExists() : std::runtime_error("instance_id already exists") {}
};

// A request the integrations refuse as given (unknown provider, bad id, no model configured...).
struct IntegrationRefused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The Microsoft sign-in as the integrations use it. An empty hook counts as "no Microsoft app
// configured".
struct GraphSignInHooks {
  std::function<bool()> configured;  // a sign-in flow exists (a client id is set)
  std::function<bool(const std::string& instance_id)> has_tokens;
  // The identity platform refused the instance's refresh token: only a new sign-in helps.
  std::function<bool(const std::string& instance_id)> sign_in_expired;
  // Points the flow's redirect at this backend and starts a sign-in for the instance:
  // {"ok": true, "authorize_url"} or {"ok": false, "error"}.
  std::function<json(const std::string& instance_id)> begin;
  // Builds the flow afresh from the saved Microsoft app settings (pending sign-ins are dropped).
  std::function<void()> rebuild;
};

// Instance id → its config, for the source selection.
using SelectionMap = std::map<std::string, json>;

struct FeedQuery {
  std::optional<std::string> instance_id, capability;
  std::int64_t limit = 50;  // clamped to 1..200 before the selection
};

// A new instance as a request gives it; an empty `instance_id` gets "{provider}-{8 hex}".
struct NewInstance {
  ConnectorInstance instance;
  std::optional<std::string> instance_id;
};

// A change of an instance; absent fields keep their value.
struct InstanceChange {
  std::optional<std::string> display_name;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<std::int64_t> sync_interval_min;
  std::optional<json> config;
};

// The Microsoft app of one request.
struct ProviderAuthChange {
  std::string provider = "msgraph";
  std::string client_id;
  std::string tenant = "common";
  std::optional<std::vector<std::string>> scopes;
};

// What the service works on: the shared stores and flow, the port, which outlive it, and the sync
// engine, which it owns (never null; its ticks end when the service goes).
struct IntegrationParts {
  std::shared_ptr<Store> connector_store;
  std::shared_ptr<QueueStore> queue;
  std::shared_ptr<ConnectorRegistry> connectors;
  std::unique_ptr<SyncEngine> sync_engine;
  std::shared_ptr<GraphAuthSlot> graph_auth;
  const std::atomic<int>& public_port;  // 0 until the port is chosen
  // Starts `work` as a language-model job on a thread named `name`; the job's id.
  std::function<std::string(std::function<json()> work, const std::string& name)> start_job;
  // The online-meeting link in an event's text, if any.
  std::function<std::optional<std::string>(std::string_view)> meeting_link;
};

class IntegrationService {
 public:
  IntegrationService(Facilities& facilities, IntegrationParts parts);

  // The one sync engine (started with the server) and the threads of on-demand syncs and access
  // grants ("manual-sync", "grant-{id}"), for the server's start and stop.
  SyncEngine& sync_engine() { return *p_.sync_engine; }
  ThreadSet& threads() { return threads_; }
  // The connector providers of this build, and the Microsoft sign-in hooks in force (those of
  // graph_sign_in_hooks() until replaced, as tests do).
  ConnectorRegistry& connectors() { return *p_.connectors; }
  GraphSignInHooks& sign_in() { return sign_in_; }
  // Starts the "auto-brief" loop: `auto_brief_tick` every 10 minutes on the facilities' clock, or
  // when `pacer` asks; it ends with the process (its wait wakes at destruction).
  void start_auto_brief(const std::shared_ptr<LoopPacer>& pacer);

  // Sync now: every instance in order, or one, on the "manual-sync" thread.
  json sync_all();
  void sync_one(const std::string& instance_id);

  json provider_auth() const;
  // Saves the provider's app whole, then rebuilds the sign-in flow: the saved map.
  json set_provider_auth(const ProviderAuthChange& change);
  json providers() const;
  json integrations();
  // {"items", "unreadable"}: the items, and how many stored rows of them (items, summaries)
  // were left out because they do not decrypt.
  json feed(const FeedQuery& query);

  json create(NewInstance given);
  json integration(const std::string& instance_id);
  json change(const std::string& instance_id, const InstanceChange& change);
  // Waits for a running sync of the instance, then removes it with its states and tokens.
  void remove(const std::string& instance_id);
  // Microsoft: signed in, or the authorization URL to open; others: asks for access on a thread
  // of its own, then syncs once.
  json grant(const std::string& instance_id);
  json health(const std::string& instance_id);
  // The accounts and calendars the connector offers (on the calling thread).
  json sources(const std::string& instance_id);
  json set_paused(const std::string& instance_id, bool paused);

  // Briefings and questions: a finished answer, or {"status": "running", "job_id"}.
  json start_digest(const std::string& period, const std::optional<std::string>& capability);
  json briefings(std::int64_t limit);
  json start_ask(const std::string& question, const std::string& period, const std::optional<std::string>& capability);
  // One automatic-briefing step at `now`: stores a "today" briefing when the gate opens; failures
  // are logged, never thrown.
  void auto_brief_tick(double now);

  // The Microsoft sign-in: (re)builds the flow from `provider_auth.msgraph` (pending sign-ins of
  // the previous flow are dropped), its redirect ("http://localhost:{port}/graph/oauth/callback",
  // nullopt while the port is unset), the hooks over this flow, and the browser's return.
  void rebuild_graph_auth();
  std::optional<std::string> graph_redirect_uri() const;
  GraphSignInHooks graph_sign_in_hooks();
  // {"ok"} or {"ok": false, "error"}; audited.
  json graph_callback(const std::string& state, const std::string& code, const std::string& error);

 private:
  // {status, detail, capabilities}, folded from the stored sync states of the instance's own
  // capabilities (no probe of the connector).
  json instance_health(const ConnectorInstance& instance);
  // The briefs of a briefing period, per source window, newest first; the stored rows left out
  // because they do not decrypt are added to `unreadable`.
  std::vector<ItemBrief> gather_period(const std::string& period, const std::optional<std::string>& capability,
                                       double now, std::int64_t& unreadable);
  ConnectorInstance stored_instance(const std::string& id);
  std::unique_ptr<Connector> build_connector(const ConnectorInstance& instance);
  json integration_object(const ConnectorInstance& instance);
  SelectionMap selection_map();
  std::map<std::string, std::string> newest_summaries(const std::vector<Item>& items, std::int64_t* unreadable);
  std::vector<ItemBrief> gather_window(const TimeWindow& window, const std::optional<std::string>& capability,
                                       const SelectionMap& selection, std::int64_t& unreadable);
  // {"unreadable": count} and, when some rows were left out, "unreadable_reason": why.
  json unreadable_fields(std::int64_t unreadable) const;
  std::shared_ptr<LLMProvider> checked_provider();
  void start_manual_sync(std::vector<std::string> ids);
  json graph_grant(const std::string& id);
  json local_grant(const ConnectorInstance& instance);
  bool graph_signed_in(const std::string& instance_id) const;

  Facilities& f_;
  IntegrationParts p_;
  // The sign-in hooks in force, read at every use (those of graph_sign_in_hooks()).
  GraphSignInHooks sign_in_;
  std::mutex create_lock_;  // two creates of one id must not both pass the existence check
  // Last, destroyed first: the threads end before the sync engine they run on, the loop before
  // them.
  ThreadSet threads_;
  std::unique_ptr<DaemonLoop> auto_brief_loop_;
};

}  // namespace brelvo
