/*
 * Runs each browser sign-in as a Flow record shared by three parties: the caller of start, a
 * detached thread in run_flow, and the callback route in deliver_callback. start registers the
 * flow and waits for its authorization URL; the thread drives the OAuth provider, whose handlers
 * publish that URL, wait for the code and report the exchange; deliver_callback finds the flow by
 * its state, hands over the code and waits for the result. Once shared, a flow's fields change
 * only under the mutex in FlowShared. A flow leaves "pending" once and then keeps its final
 * status.
 */
#include "mcp_auth/flow_manager.h"

#include "common/secret_values.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace brelvo::mcp_auth {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kShuttingDown = "the backend is shutting down";

// Waiters test the flags here and not the wake-up itself, because each condition variable is
// shared by the flows of different servers.
struct Flow {
  std::string server_id;
  Clock::time_point created;
  std::optional<std::string> authorize_url;
  // Kept apart from authorize_url, since a flow that needs no sign-in is ready with no URL.
  bool url_ready = false;
  std::optional<std::string> code, returned_state, returned_iss;
  bool code_ready = false;
  // Separate from status: tool discovery goes on after the code exchange, and the browser page can
  // be answered before it ends.
  bool exchange_done = false;
  std::optional<std::string> exchange_error;
  std::string status = "pending";
  std::optional<std::string> error;
  std::vector<mcp::ToolMeta> tools;
};

// Thread names hold 15 bytes; a name that cannot be set is no reason to fail.
void name_thread(const std::string& server_id) {
  // The prefix takes ten bytes, which leaves five for the id: "calendar" gives "mcp-oauth-calen".
  std::string name = ("mcp-oauth-" + server_id).substr(0, 15);
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

namespace detail {

struct FlowShared {
  std::shared_ptr<TokenStore> store;
  FlowOptions options;
  mutable std::mutex mutex;
  std::condition_variable url_ready;   // wakes `start`
  std::condition_variable code_ready;  // wakes the callback handler
  std::condition_variable exchanged;   // wakes `deliver_callback`
  // Flows still awaiting their browser return; an entry leaves at the first callback, in the stale
  // sweep, when its flow ends or at shutdown.
  std::map<std::string, std::shared_ptr<Flow>> by_state;
  // The last flow of each server, kept after it has ended so that status can still report it.
  std::map<std::string, std::shared_ptr<Flow>> latest;
  bool shutting_down = false;

  Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }

  // Under the lock: ends `flow` with `error` unless it has ended already.
  void fail(Flow& flow, const std::string& error) {
    // The first outcome wins, so a late network error cannot replace the shutdown message and
    // shutdown cannot undo an "ok".
    if (flow.status != "pending") return;
    flow.error = without_secrets(error);  // an authorization server's text may quote a token
    flow.status = "error";
  }

  void notify_all() {
    url_ready.notify_all();
    code_ready.notify_all();
    exchanged.notify_all();
  }
};

}  // namespace detail

namespace {

void run_flow(const std::shared_ptr<detail::FlowShared>& shared, const std::shared_ptr<Flow>& flow,
              const mcp::ServerEntry& server, const std::string& redirect_uri, const std::string& extra_scope);

}  // namespace

FlowManager::FlowManager(std::shared_ptr<TokenStore> store, FlowOptions options)
    : shared_(std::make_shared<detail::FlowShared>()) {
  shared_->store = store ? std::move(store) : std::make_shared<TokenStore>();
  shared_->options = std::move(options);
}

FlowManager::~FlowManager() {
  shutdown();
}

TokenStore& FlowManager::store() const {
  return *shared_->store;
}

json FlowManager::start(const mcp::ServerEntry& server, const std::string& redirect_uri) {
  // Refused before anything is recorded, so a bad request leaves the earlier flow and the stored
  // tokens alone.
  if (server.id.empty() || !server.url || server.url->empty())
    return json{{"ok", false}, {"error", "server needs an id and a url"}};
  detail::FlowShared& sh = *shared_;
  auto flow = std::make_shared<Flow>();
  flow->server_id = server.id;
  {
    std::lock_guard lock(sh.mutex);
    Clock::time_point now = sh.now();
    flow->created = now;
    // With the default 600 seconds, a flow created 601 seconds ago loses its state entry and its
    // callback counts as expired; its record in latest stays.
    std::erase_if(sh.by_state, [&](const auto& kv) { return now - kv.second->created > sh.options.stale_after; });
    if (sh.shutting_down) return json{{"ok", false}, {"error", kShuttingDown}};
    // The test and the entry into latest share one hold of the lock, so two simultaneous starts
    // for a server cannot both pass.
    if (auto it = sh.latest.find(server.id); it != sh.latest.end() && it->second->status == "pending")
      return json{{"ok", false}, {"error", "an authorization for this server is already in progress"}};
    sh.latest[server.id] = flow;
  }
  // The new grant must not lose what the old one held nor what a tool was refused for.
  Lookup<json> old = sh.store->get(server.id);
  // Has to be taken from the old record before the remove below deletes it.
  std::string extra_scope = old.found() ? scope_to_keep(old.value) : "";
  // A stale registration breaks the next authorization on servers that purge their clients.
  sh.store->remove(server.id);

  try {
    // Captures copies, because start may time out and return while the thread is still using them.
    std::thread([shared = shared_, flow, server, redirect_uri, extra_scope] {
      run_flow(shared, flow, server, redirect_uri, extra_scope);
    }).detach();
  } catch (const std::system_error&) {
    // The flow already stands in latest as pending; left so, it would block later starts for this
    // server.
    std::lock_guard lock(sh.mutex);
    sh.fail(*flow, "could not start the sign-in");
    flow->url_ready = true;
  }

  std::unique_lock lock(sh.mutex);
  bool ready = sh.url_ready.wait_for(lock, sh.options.url_wait_timeout, [&] { return flow->url_ready; });
  // Tested before the timeout, so that a flow that failed reports its own reason.
  if (flow->status == "error") return json{{"ok", false}, {"error", flow->error.value_or("authorization failed")}};
  // The flow itself goes on as pending, and status still follows it.
  if (!ready) return json{{"ok", false}, {"error", "timed out preparing the authorization URL"}};
  return json{{"ok", true}, {"authorize_url", flow->authorize_url ? json(*flow->authorize_url) : json()}};
}

CallbackOutcome FlowManager::deliver_callback(const std::string& state, const std::string& code,
                                              const std::optional<std::string>& error,
                                              const std::optional<std::string>& iss) {
  detail::FlowShared& sh = *shared_;
  std::unique_lock lock(sh.mutex);
  auto it = sh.by_state.find(state);
  if (it == sh.by_state.end()) return {};
  std::shared_ptr<Flow> flow = it->second;
  // Erased before anything else happens, so a second return with the same state finds nothing; the
  // local pointer keeps the flow alive.
  sh.by_state.erase(it);
  flow->code = code;
  flow->returned_state = state;
  flow->returned_iss = iss;
  flow->code_ready = true;
  if (error) {
    sh.fail(*flow, "authorization denied: " + *error);
    sh.code_ready.notify_all();
    return {CallbackOutcome::Kind::denied, flow->error.value_or("authorization denied")};
  }
  sh.code_ready.notify_all();
  // The page tells the user whether the sign-in worked, so it waits for the code exchange.
  sh.exchanged.wait_for(lock, sh.options.flow_timeout,
                        [&] { return flow->exchange_done || flow->status != "pending"; });
  // Success is judged by the exchange and not by status, which may still be "pending" while the
  // tools are being listed.
  if (flow->exchange_done && !flow->exchange_error) return {CallbackOutcome::Kind::complete, ""};
  std::string why = flow->exchange_error ? *flow->exchange_error : flow->error.value_or("authorization failed");
  return {CallbackOutcome::Kind::failed, why};
}

json FlowManager::status(const std::string& server_id) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->latest.find(server_id);
  if (it == shared_->latest.end()) return json{{"status", "none"}};
  const Flow& f = *it->second;
  json out{{"status", f.status}};
  if (f.error) out["error"] = *f.error;
  if (f.status == "ok") {
    json tools = json::array();
    for (const auto& t : f.tools) tools.push_back(t.to_json());
    out["tools"] = std::move(tools);
  }
  return out;
}

void FlowManager::logout(const std::string& server_id) {
  shared_->store->remove(server_id);
  std::lock_guard lock(shared_->mutex);
  shared_->latest.erase(server_id);
}

void FlowManager::shutdown() {
  detail::FlowShared& sh = *shared_;
  std::lock_guard lock(sh.mutex);
  sh.shutting_down = true;
  // Both maps are walked: a flow still preparing its URL is only in latest, and one whose server
  // was logged out may be only in by_state.
  for (auto& [id, flow] : sh.latest) sh.fail(*flow, kShuttingDown);
  for (auto& [state, flow] : sh.by_state) sh.fail(*flow, kShuttingDown);
  sh.by_state.clear();
  sh.notify_all();
}

namespace {

void run_flow(const std::shared_ptr<detail::FlowShared>& shared, const std::shared_ptr<Flow>& flow,
              const mcp::ServerEntry& server, const std::string& redirect_uri, const std::string& extra_scope) {
  name_thread(server.id);
  detail::FlowShared& sh = *shared;
  auto timeout = sh.options.flow_timeout;

  InteractiveHandlers handlers;
  // The handlers capture this frame by reference, which holds because the provider that owns them
  // is destroyed inside the try block below.
  handlers.redirect = [&](const std::string& url) {
    std::string state = first_query_value(url, "state");
    std::lock_guard lock(sh.mutex);
    // The state is registered before the URL is released, so the browser cannot come back ahead of
    // its entry.
    if (!state.empty() && !sh.shutting_down && flow->status == "pending") sh.by_state[state] = flow;
    flow->authorize_url = url;
    flow->url_ready = true;
    sh.url_ready.notify_all();
  };
  handlers.callback = [&]() -> AuthorizationCode {
    std::unique_lock lock(sh.mutex);
    bool came = sh.code_ready.wait_for(lock, timeout, [&] { return flow->code_ready || flow->status != "pending"; });
    if (flow->status == "error") throw OAuthError(flow->error.value_or("authorization denied"));
    if (!came) throw OAuthError("timed out waiting for the browser authorization");
    return {flow->code.value_or(""), flow->returned_state.value_or(""), flow->returned_iss};
  };
  handlers.exchanged = [&](const std::optional<std::string>& error) {
    std::lock_guard lock(sh.mutex);
    flow->exchange_done = true;
    flow->exchange_error = error;
    sh.exchanged.notify_all();
  };

  mcp::DiscoveryResult result;
  // An exception leaving a detached thread would terminate the process, so each one becomes a
  // failed result.
  try {
    auto provider = build_auth(server, *sh.store, redirect_uri, std::move(handlers), extra_scope);
    result = mcp::discover_tools(server, timeout, provider.get());
  } catch (const std::exception& e) {
    result.ok = false;
    result.error = e.what();
  } catch (...) {
    result.ok = false;
    result.error = "authorization failed";
  }

  std::lock_guard lock(sh.mutex);
  // A denial or shutdown may have ended the flow meanwhile; its status then stands even if
  // discovery succeeded.
  if (result.ok && flow->status == "pending") {
    flow->tools = std::move(result.tools);  // before the status that announces them
    flow->status = "ok";
  } else {
    sh.fail(*flow, result.error.empty() ? "authorization failed" : result.error);
  }
  // Releases start when the redirect handler never ran, either because no sign-in was needed or
  // because the flow failed earlier.
  flow->url_ready = true;
  std::erase_if(sh.by_state, [&](const auto& kv) { return kv.second == flow; });
  sh.notify_all();
}

}  // namespace

}  // namespace brelvo::mcp_auth
