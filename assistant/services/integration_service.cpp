/*
 * Manages connector instances, runs their syncs and sign-ins, and turns the stored items into a
 * feed, digests and answers. Requests work through the connector store and the sync engine, while
 * slow work goes to named threads or to jobs begun with start_job. The feed, digest and question
 * paths share one pattern: list items newest first, drop unselected accounts, attach the newest
 * summary and count the rows that could not be read. Microsoft sign-in goes through hooks made
 * once in the constructor, which look up the current flow when called, so changed settings need no
 * new hooks.
 */
#include "services/integration_service.h"

#include "common/ids.h"
#include "common/json_text.h"
#include "common/text.h"
#include "llm/provider.h"
#include "secrets/token_store.h"
#include "tasks/task.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>

namespace brelvo {
namespace {

// How often the loop checks whether a briefing is due; the spacing between briefings comes from
// the configured hours.
constexpr auto AUTO_BRIEF_INTERVAL = std::chrono::seconds(600);
constexpr std::int64_t FEED_MAX_LIMIT = 200;
constexpr std::size_t FEED_PREVIEW_CHARS = 280;
constexpr std::size_t BRIEF_PREVIEW_CHARS = 200;
// Per window, not per request: a period over email, messages and calendar can read up to 3 x 2000
// = 6000 rows.
constexpr std::int64_t BRIEF_WINDOW_MAX_ITEMS = 2000;

const char* const NOT_CONFIGURED = "Microsoft app not configured — set a client id in Integrations settings";
const char* const NOTHING_TO_ANSWER = "There's nothing synced for that period to answer from.";

std::string unknown_provider(const std::string& provider) {
  return "unknown provider '" + provider + "'";
}

json state_object(const SyncState& s) {
  return json{{"status", s.status},
              {"cursor", value_or_null(s.cursor)},
              {"last_sync_at", value_or_null(s.last_sync_at)},
              {"last_error", value_or_null(s.last_error)}};
}

// An id that no path segment could carry back, or that would be unreadable in a log line.
void check_instance_id(const std::string& id) {
  if (id.find('/') != std::string::npos) throw IntegrationRefused("instance_id must not contain '/'");
  // Bytes are read as unsigned because UTF-8 bytes from 0x80 up could be negative as plain char
  // and would then be refused as below 0x20.
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7f) throw IntegrationRefused("instance_id must not contain control characters");
}

// The overall status of an instance from its capabilities' stored statuses.
std::string folded_status(const std::vector<std::string>& statuses, const std::function<bool()>& graph_signed_in,
                          bool graph) {
  // The order decides: an error outweighs a pause, and a pause outweighs the rest. {ok, paused}
  // gives paused, while {ok, needs_auth} fails the all-ok test and gives needs_auth.
  auto any = [&](const char* s) { return std::find(statuses.begin(), statuses.end(), s) != statuses.end(); };
  if (any("error")) return "error";
  if (any("paused")) return "paused";
  // The emptiness test is needed because all_of is true for an empty list, which would show an
  // instance with no stored state as ok.
  if (!statuses.empty() && std::all_of(statuses.begin(), statuses.end(), [](auto& s) { return s == "ok"; }))
    return "ok";
  if (any("needs_auth")) return "needs_auth";
  // Reached with no stored statuses, or with a mix that none of the tests above settles. The
  // sign-in check is passed as a function so that it runs only here.
  if (graph) return graph_signed_in() ? "ok" : "needs_auth";
  return "needs_auth";
}

// graph_grant also uses this as the base of a successful start, adding the authorize URL, since
// the user still has to act.
json refused_grant(const std::string& detail) {
  return json{{"ok", false}, {"needs_user_action", true}, {"detail", detail}};
}

// Whether the item's account is among its instance's selected accounts (email) or calendars
// (calendar); an empty or absent selection shows everything.
bool item_selected(const SelectionMap& selection, const Item& item) {
  auto it = selection.find(item.instance_id);
  // An item without an account cannot be matched against a list, so it is shown rather than
  // hidden.
  if (it == selection.end() || !item.account) return true;
  const char* key = item.capability == "email" ? "accounts" : item.capability == "calendar" ? "calendars" : nullptr;
  if (!key) return true;
  auto list = it->second.find(key);
  if (list == it->second.end() || !list->is_array() || list->empty()) return true;
  // Compared as JSON values, so an entry that is not a string simply does not match.
  return std::find(list->begin(), list->end(), json(*item.account)) != list->end();
}

// The first `n` code points, with "…" after them only when the text is longer.
std::string preview_text(const std::optional<std::string>& body, std::size_t n) {
  if (!body || body->empty()) return "";
  std::string head = utf8_head(*body, n);
  // The head is a prefix of the body, so fewer bytes means that something was cut; no second count
  // of code points is needed.
  return head.size() < body->size() ? head + "…" : head;
}

}  // namespace

IntegrationService::IntegrationService(Facilities& facilities, IntegrationParts parts)
    : f_(facilities), p_(std::move(parts)) {
  // The hooks capture this, so the service must stay at one address and outlive every copy of
  // them.
  sign_in_ = graph_sign_in_hooks();
}

void IntegrationService::start_auto_brief(const std::shared_ptr<LoopPacer>& pacer) {
  auto_brief_loop_ = std::make_unique<DaemonLoop>(
      "auto-brief", AUTO_BRIEF_INTERVAL, [this] { auto_brief_tick(f_.clock()); }, pacer);
}

// Returns a copy: callers may edit it freely, and nothing changes in the store until they upsert
// it.
ConnectorInstance IntegrationService::stored_instance(const std::string& id) {
  auto instance = p_.connector_store->get_instance(id);
  if (!instance) throw NoSuchInstance();
  return *instance;
}

// The provider is looked up first so that an unknown one is refused by name before create is
// called.
std::unique_ptr<Connector> IntegrationService::build_connector(const ConnectorInstance& instance) {
  if (!p_.connectors->get(instance.provider)) throw IntegrationRefused(unknown_provider(instance.provider));
  return p_.connectors->create(instance);
}

// Any hook may be unset, and calling an empty std::function throws, so each is tested before its
// call. Without a configured app the instance counts as signed out.
bool IntegrationService::graph_signed_in(const std::string& instance_id) const {
  const GraphSignInHooks& g = sign_in_;
  return g.configured && g.configured() && g.has_tokens && g.has_tokens(instance_id);
}

json IntegrationService::instance_health(const ConnectorInstance& instance) {
  json caps = json::object();
  std::vector<std::string> statuses;
  std::optional<std::string> first_error;
  for (const auto& cap : instance.capabilities) {
    auto state = p_.connector_store->get_sync_state(instance.instance_id, cap);
    // A capability without a stored state is shown as null and adds nothing to the fold. An
    // instance with one ok capability and one not yet synced therefore reads as ok.
    if (!state) {
      caps[cap] = nullptr;
      continue;
    }
    caps[cap] = state_object(*state);
    statuses.push_back(state->status);
    // Keeps the first error in the instance's capability order. An error status without a text is
    // passed over, which is why the detail below needs a fallback.
    if (!first_error && state->status == "error" && state->last_error) first_error = cap + ": " + *state->last_error;
  }
  std::string status = folded_status(
      statuses, [&] { return graph_signed_in(instance.instance_id); }, instance.provider == "msgraph");
  // Nothing syncs until the user signs in again, whatever the last run stored.
  const GraphSignInHooks& g = sign_in_;
  // A paused instance keeps reading as paused even when its sign-in has expired. The capabilities'
  // stored states are returned either way, so an earlier error stays visible.
  if (instance.provider == "msgraph" && status != "paused" && g.sign_in_expired &&
      g.sign_in_expired(instance.instance_id))
    return json{{"status", "needs_auth"}, {"detail", GRAPH_SIGN_IN_EXPIRED}, {"capabilities", caps}};
  // folded_status returns one of four words, so exactly one of the tests below fills the detail.
  std::string detail;
  if (status == "error") detail = first_error.value_or("sync error");
  if (status == "needs_auth") detail = "not connected yet — use Grant access";
  if (status == "paused") detail = "paused";
  if (status == "ok") detail = "connected";
  return json{{"status", status}, {"detail", detail}, {"capabilities", caps}};
}

// The paused flag and the health are looked up afresh, while the other fields come from the
// instance given. After a write, pass the instance as the store now holds it.
json IntegrationService::integration_object(const ConnectorInstance& instance) {
  return json{{"instance_id", instance.instance_id},
              {"provider", instance.provider},
              {"display_name", instance.display_name},
              {"capabilities", instance.capabilities},
              {"sync_interval_min", instance.sync_interval_min},
              {"config", instance.config},
              {"auth_ref", value_or_null(instance.auth_ref)},
              {"paused", p_.sync_engine->is_paused(instance.instance_id)},
              {"created_at", instance.created_at},
              {"updated_at", instance.updated_at},
              {"health", instance_health(instance)}};
}

SelectionMap IntegrationService::selection_map() {
  SelectionMap out;
  // A config that is not an object is kept as an empty one, which item_selected takes as no
  // selection, so all items of that instance show.
  for (auto& instance : p_.connector_store->list_instances())
    out[instance.instance_id] = instance.config.is_object() ? std::move(instance.config) : json::object();
  return out;
}

// The newest stored summary of each item, in one query.
std::map<std::string, std::string> IntegrationService::newest_summaries(const std::vector<Item>& items,
                                                                        std::int64_t* unreadable) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& item : items) ids.push_back(item.item_id);
  // An item without a summary gets no entry, so callers use find and treat a miss as no summary.
  std::map<std::string, std::string> out;
  for (auto& [id, list] : p_.connector_store->summaries_for_items(ids, unreadable))
    if (!list.empty()) out[id] = list.back().body;  // oldest first
  return out;
}

// Runs the instances in order on the "manual-sync" thread; a failure of one is logged and the
// next one runs. Nothing new starts once the backend is stopping.
void IntegrationService::start_manual_sync(std::vector<std::string> ids) {
  threads_.start("manual-sync", [this, ids = std::move(ids)](const std::atomic<bool>& stopping) {
    for (const auto& id : ids) {
      // Tested between instances only; this loop does not interrupt a sync that is already
      // running.
      if (stopping) return;
      try {
        p_.sync_engine->run_instance(id);
      } catch (const std::exception& e) {
        f_.diag.warn("manual_sync_failed", json{{"id", id}, {"error", e.what()}});
      }
    }
  });
}

json IntegrationService::sync_all() {
  std::vector<std::string> ids;
  for (const auto& instance : p_.connector_store->list_instances()) ids.push_back(instance.instance_id);
  // Taken before the ids are moved away below, after which their size could not be relied on.
  std::size_t count = ids.size();
  // With no instances no thread is started; the answer has the same shape, with a count of 0.
  if (!ids.empty()) start_manual_sync(std::move(ids));
  return json{{"started", true}, {"count", count}};
}

void IntegrationService::sync_one(const std::string& instance_id) {
  // The lookup runs in the caller, so an unknown id throws to it instead of ending as a logged
  // failure on the thread.
  start_manual_sync({stored_instance(instance_id).instance_id});
}

json IntegrationService::provider_auth() const {
  json map = f_.config.read([](const AppConfig& c) { return c.provider_auth; });
  return map.is_object() ? map : json::object();
}

json IntegrationService::set_provider_auth(const ProviderAuthChange& change) {
  std::string client_id = trim(change.client_id);
  json entry{{"client_id", client_id}, {"tenant", trim(change.tenant.empty() ? std::string("common") : change.tenant)}};
  if (change.scopes && !change.scopes->empty()) entry["scopes"] = *change.scopes;
  json saved;
  // The map is read and changed inside the update, so the new entry is added to the map as it
  // stands at that moment and the other providers' entries are kept.
  f_.config.update([&](AppConfig& c) {
    json map = c.provider_auth.is_object() ? c.provider_auth : json::object();
    map[change.provider] = entry;  // whole: scopes not sent again are dropped
    c.provider_auth = map;
    saved = map;
  });
  // Must follow the update, because the rebuild reads the client id, tenant and scopes back from
  // the configuration.
  if (sign_in_.rebuild) sign_in_.rebuild();
  // The audit entry tells only whether a client id is set, not which one.
  f_.audit.log("provider_auth_set", json{{"provider", change.provider}, {"configured", !client_id.empty()}});
  return saved;
}

json IntegrationService::providers() const {
  json out = json::array();
  for (const auto& provider : p_.connectors->providers()) {
    auto type = p_.connectors->get(provider);
    if (!type || !type->info.user_selectable) continue;
    json caps = json::array();
    for (auto c : type->info.capabilities) caps.push_back(std::string(capability_value(c)));
    out.push_back(json{{"provider", provider},
                       {"label", type->info.label.empty() ? provider : type->info.label},
                       {"capabilities", caps}});
  }
  return out;
}

json IntegrationService::integrations() {
  json out = json::array();
  for (const auto& instance : p_.connector_store->list_instances()) out.push_back(integration_object(instance));
  return out;
}

json IntegrationService::feed(const FeedQuery& query) {
  ItemQuery q;
  q.instance_id = query.instance_id;
  q.capability = query.capability;
  // A limit of 0 reads one item and a limit of 500 reads 200. The bound applies before the account
  // selection, so the answer may hold fewer items than were asked for.
  q.limit = std::clamp<std::int64_t>(query.limit, 1, FEED_MAX_LIMIT);
  q.newest_first = true;
  // Rows that do not decrypt (no content key, or another key's) are left out and counted.
  std::int64_t unreadable = 0;
  std::vector<Item> listed = p_.connector_store->list_items(q, &unreadable);

  // Tasks are grouped by link in one pass over the queue, so that each item below finds its tasks
  // by url without visiting the queue again.
  std::map<std::string, json> tasks_by_link;
  p_.queue->visit(std::nullopt, [&](const Task& t) {
    if (!t.link) return;
    json& list = tasks_by_link[*t.link];
    if (list.is_null()) list = json::array();
    list.push_back(json{{"id", t.id}, {"task", t.task}, {"status", status_text(t.status)}});
  });

  SelectionMap selection = selection_map();
  std::vector<Item> kept;
  for (auto& item : listed)
    if (item_selected(selection, item)) kept.push_back(std::move(item));
  // Asked for the kept items only, so summaries of unselected accounts are not loaded.
  auto summaries = newest_summaries(kept, &unreadable);

  json out = json::array();
  for (const auto& item : kept) {
    auto summary = summaries.find(item.item_id);
    json tasks = json::array();
    if (item.url)
      if (auto t = tasks_by_link.find(*item.url); t != tasks_by_link.end()) tasks = t->second;
    json link = nullptr;
    // The link is looked for in the whole body, not in the shortened preview, and only for
    // calendar items.
    if (item.capability == "calendar" && item.body)
      if (auto found = p_.meeting_link(*item.body)) link = *found;
    out.push_back(json{{"item_id", item.item_id},
                       {"provider", item.provider},
                       {"capability", item.capability},
                       {"ts", item.ts},
                       {"author", value_or_null(item.author)},
                       {"subject", value_or_null(item.subject)},
                       {"preview", preview_text(item.body, FEED_PREVIEW_CHARS)},
                       {"url", value_or_null(item.url)},
                       {"summary", summary == summaries.end() ? json(nullptr) : json(summary->second)},
                       {"tasks", std::move(tasks)},
                       {"meeting_link", std::move(link)}});
  }
  // The unreadable count is in the answer even when it is 0; the reason is added only above 0.
  json answer = unreadable_fields(unreadable);
  answer["items"] = std::move(out);
  return answer;
}

json IntegrationService::create(NewInstance given) {
  ConnectorInstance& instance = given.instance;
  if (!p_.connectors->get(instance.provider)) throw IntegrationRefused(unknown_provider(instance.provider));
  // An absent id and an empty one are treated alike: the provider's name, a dash and random hex
  // digits, so msgraph gives an id beginning with "msgraph-".
  instance.instance_id =
      given.instance_id && !given.instance_id->empty() ? *given.instance_id : instance.provider + "-" + random_hex(4);
  // Generated ids pass through the same check, since the provider's name is part of them.
  check_instance_id(instance.instance_id);
  ConnectorInstance stored;
  {
    // The lookup and the write must be one step. Without the lock two requests could both find the
    // same id free, and the later upsert would replace the earlier instance.
    std::lock_guard lock(create_lock_);
    if (p_.connector_store->get_instance(instance.instance_id)) throw InstanceExists();
    stored = p_.connector_store->upsert_instance(instance);
  }
  f_.audit.log("integration_added", json{{"id", stored.instance_id}, {"provider", stored.provider}});
  return integration_object(stored);
}

json IntegrationService::integration(const std::string& instance_id) {
  return integration_object(stored_instance(instance_id));
}

// Only the fields that were sent are replaced, each as a whole: a sent config takes the place of
// the stored one and is not merged into it. The id and the provider cannot be changed here.
json IntegrationService::change(const std::string& instance_id, const InstanceChange& change) {
  ConnectorInstance instance = stored_instance(instance_id);
  if (change.display_name) instance.display_name = *change.display_name;
  if (change.capabilities) instance.capabilities = *change.capabilities;
  if (change.sync_interval_min) instance.sync_interval_min = *change.sync_interval_min;
  if (change.config) instance.config = *change.config;
  return integration_object(p_.connector_store->upsert_instance(instance));
}

void IntegrationService::remove(const std::string& id) {
  // The count serves the log line only; it does not decide whether the removal goes ahead.
  if (int runs = p_.sync_engine->running_runs(id))
    f_.diag.info("integration_remove_waits", json{{"id", id}, {"runs", runs}});
  // A sync run of the instance ends first, so that nothing it stores or signs in with is left.
  bool existed = false;
  // The callback sets existed by reference and the test below reads it, so the callback has to be
  // finished when this call returns.
  p_.sync_engine->remove_instance(id, [&] {
    existed = p_.connector_store->delete_instance(id);
    // The instance's Microsoft tokens go with it: a new instance of the same id must not sign in
    // as the old account.
    if (existed && !f_.secrets->remove(std::string(GRAPH_TOKEN_PREFIX) + id))
      f_.diag.warn("graph_token_delete_failed", json{{"id", id}, {"backend", f_.secrets->backend()}});
  });
  // An unknown id ends here, before the resume and the audit entry.
  if (!existed) throw NoSuchInstance();
  // The pause went with the stored states; a new instance of this id starts unpaused.
  p_.sync_engine->resume(id);
  f_.audit.log("integration_removed", json{{"id", id}});
}

// Does not finish a sign-in itself. A successful start still answers with ok false and
// needs_user_action true, plus the URL the user must visit; graph_callback then takes the result.
json IntegrationService::graph_grant(const std::string& id) {
  const GraphSignInHooks& g = sign_in_;
  if (!g.configured || !g.configured()) return refused_grant(NOT_CONFIGURED);
  if (g.has_tokens && g.has_tokens(id))
    return json{{"ok", true}, {"detail", "signed in"}, {"needs_user_action", false}};
  // The redirect address contains the port, so no sign-in can start before it is known. Tokens are
  // tested earlier because an instance already signed in needs no port.
  if (p_.public_port == 0) return refused_grant("backend port unknown — start the app normally to sign in");
  json started;
  try {
    // Without a begin hook this is an empty object, which the test below turns into a refusal.
    started = g.begin ? g.begin(id) : json::object();
  } catch (const std::exception& e) {
    started = json{{"ok", false}, {"error", e.what()}};
  }
  // The object test comes first because value throws on any other JSON type. A start that claims
  // success but carries no URL is refused too.
  if (!started.is_object() || started.value("ok", false) != true || !started.contains("authorize_url")) {
    std::string error = started.is_object() ? started.value("error", "") : "";
    return refused_grant(error.empty() ? "could not start sign-in" : error);
  }
  f_.audit.log("graph_auth_start", json{{"id", id}});
  json out = refused_grant("sign-in required");
  out["authorize_url"] = started["authorize_url"];
  return out;
}

// Asks for access on a thread of its own (the operating system may show its prompts and wait),
// then syncs the instance once when access was granted.
json IntegrationService::local_grant(const ConnectorInstance& instance) {
  // The connector is thrown away; the call is made for its check, so that an unknown provider is
  // refused to the caller and not on the thread.
  build_connector(instance);
  std::string id = instance.instance_id;
  threads_.start("grant-" + id, [this, id](const std::atomic<bool>& stopping) {
    try {
      // Read again because the instance may have been changed or removed since the request.
      auto current = p_.connector_store->get_instance(id);
      if (!current) return;
      auto connector = p_.connectors->create(*current);
      AuthResult result = connector->auth();
      // The stop flag is read after auth returns, since auth may wait long on a prompt; access
      // granted during shutdown then starts no sync.
      if (result.ok && !stopping) p_.sync_engine->run_instance(id);
    } catch (const std::exception& e) {
      f_.diag.warn("integration_grant_failed", json{{"id", id}, {"error", e.what()}});
    }
  });
  f_.audit.log("integration_grant_start", json{{"id", id}});
  // Answered without waiting for auth, so ok is false even when access had been granted before.
  return json{{"ok", false},
              {"needs_user_action", true},
              {"detail", "Approve the macOS Calendar and Mail prompts to connect."}};
}

json IntegrationService::grant(const std::string& instance_id) {
  ConnectorInstance instance = stored_instance(instance_id);
  if (instance.provider == "msgraph") return graph_grant(instance.instance_id);
  return local_grant(instance);
}

json IntegrationService::health(const std::string& instance_id) {
  return instance_health(stored_instance(instance_id));
}

json IntegrationService::sources(const std::string& instance_id) {
  // Kept outside the try: an unknown instance or provider throws to the caller, while a connector
  // that fails to list its sources gives empty lists with an error text.
  auto connector = build_connector(stored_instance(instance_id));
  json empty{{"accounts", json::array()}, {"calendars", json::array()}};
  try {
    auto sources = connector->list_sources();
    return sources ? *sources : empty;
  } catch (const std::exception& e) {
    empty["error"] = e.what();
    return empty;
  }
}

json IntegrationService::set_paused(const std::string& instance_id, bool paused) {
  // This first lookup refuses an unknown id before the engine is touched; the one in the return
  // statement reads the instance again after the change.
  std::string id = stored_instance(instance_id).instance_id;
  if (paused) {
    p_.sync_engine->pause(id);
  } else {
    p_.sync_engine->resume(id);
  }
  return integration_object(stored_instance(id));
}

json IntegrationService::unreadable_fields(std::int64_t unreadable) const {
  json out{{"unreadable", unreadable}};
  if (unreadable <= 0) return out;
  const ColumnCipher& cipher = p_.connector_store->cipher();
  // Two causes are told apart. With the backend "none" the cipher's own reason is given; otherwise
  // there is a key in use, but not the one these rows need.
  out["unreadable_reason"] = cipher.backend() == "none"
                                 ? cipher.plaintext_reason()
                                 : std::string("they were encrypted with another content key than the one in use");
  return out;
}

std::vector<ItemBrief> IntegrationService::gather_window(const TimeWindow& window,
                                                         const std::optional<std::string>& capability,
                                                         const SelectionMap& selection,
                                                         std::int64_t& unreadable_total) {
  ItemQuery q;
  q.capability = capability;
  q.since = window.first;
  q.limit = BRIEF_WINDOW_MAX_ITEMS;
  q.newest_first = true;
  // A count of its own lets this window's unreadable rows be logged by themselves before they join
  // the caller's total, which may span several windows.
  std::int64_t unreadable = 0;
  std::vector<Item> listed = p_.connector_store->list_items(q, &unreadable);
  // Counted before the end bound: events far ahead take their share of the bound.
  if (static_cast<std::int64_t>(listed.size()) == BRIEF_WINDOW_MAX_ITEMS) {
    std::fprintf(stderr,
                 "[digest] period hit the %lld-item safety bound; older items in this window are not included\n",
                 static_cast<long long>(BRIEF_WINDOW_MAX_ITEMS));
    std::fflush(stderr);
  }
  std::vector<Item> kept;
  // The query bounds only the start, so the end is tested here and is exclusive: with an end of
  // 100, an item at 99 stays and one at 100 is dropped. Without an end, later items all pass.
  for (auto& item : listed)
    if ((!window.second || item.ts < *window.second) && item_selected(selection, item)) kept.push_back(std::move(item));
  auto summaries = newest_summaries(kept, &unreadable);
  if (unreadable > 0) f_.diag.warn("store_rows_unreadable", json{{"count", unreadable}, {"use", "briefing"}});
  unreadable_total += unreadable;

  std::vector<ItemBrief> briefs;
  briefs.reserve(kept.size());
  for (auto& item : kept) {
    ItemBrief b;
    b.capability = item.capability;
    // Only fields that are not read again are moved out; item_id and body are still needed below.
    b.author = std::move(item.author);
    b.subject = std::move(item.subject);
    b.ts = item.ts;
    if (auto s = summaries.find(item.item_id); s != summaries.end()) b.summary = s->second;
    b.preview = item.body ? utf8_head(*item.body, BRIEF_PREVIEW_CHARS) : "";
    b.attendees = item.attendees;
    briefs.push_back(std::move(b));
  }
  return briefs;
}

std::vector<ItemBrief> IntegrationService::gather_period(const std::string& period,
                                                         const std::optional<std::string>& capability, double now,
                                                         std::int64_t& unreadable) {
  int work_end = static_cast<int>(f_.config.read([](const AppConfig& c) { return c.working_hours_end; }));
  auto windows = brief_windows(period, now, work_end);
  SelectionMap selection = selection_map();
  if (capability) {
    // A capability that brief_windows gives no window for is read with a default one instead of
    // being refused.
    auto it = windows.find(*capability);
    return gather_window(it == windows.end() ? TimeWindow{} : it->second, capability, selection, unreadable);
  }
  std::vector<ItemBrief> all;
  // Each capability is queried by itself because its window may differ from the others.
  for (const char* cap : {"email", "messages", "calendar"}) {
    auto part = gather_window(windows[cap], std::string(cap), selection, unreadable);
    std::move(part.begin(), part.end(), std::back_inserter(all));
  }
  // Joins the three lists into one order, newest first. The sort is stable, so on equal times
  // email stays before messages and messages before calendar; a brief without a time counts as 0.
  std::stable_sort(all.begin(), all.end(),
                   [](const ItemBrief& a, const ItemBrief& b) { return a.ts.value_or(0) > b.ts.value_or(0); });
  return all;
}

// The provider of the current settings, refused before any job starts.
std::shared_ptr<LLMProvider> IntegrationService::checked_provider() {
  // Copied once, so that the check and the build below see the same settings.
  LLMConfig c = f_.config.read([](const AppConfig& a) { return a.llm; });
  if (!c.is_usable(f_.secrets.get()))
    throw IntegrationRefused("no AI provider configured — set one in AI Provider settings");
  // A provider that cannot be built is refused with the same exception type as a missing one, so
  // callers handle both alike.
  try {
    return build_provider(c, f_.secrets.get());
  } catch (const std::exception& e) {
    throw IntegrationRefused(std::string("AI provider error: ") + e.what());
  }
}

json IntegrationService::start_digest(const std::string& period, const std::optional<std::string>& capability) {
  // One time serves both the window and the text, so a job that runs past midnight still describes
  // the day its items were gathered for.
  double now = f_.clock();
  std::int64_t unreadable = 0;
  std::vector<ItemBrief> briefs = gather_period(period, capability, now, unreadable);
  json left_out = unreadable_fields(unreadable);
  // Comes before the provider check, so a period without items is answered as done even when no AI
  // provider is set up. The unreadable count goes along, so that rows left out are not taken for
  // an empty period.
  if (briefs.empty()) {
    json out{{"status", "done"}, {"digest", ""}, {"item_count", 0}, {"period", period}};
    out.update(left_out);
    return out;
  }
  auto provider = checked_provider();
  // The job holds its own share of the provider and its own briefs, and uses neither the service
  // nor the store, so it does not depend on this request.
  std::string job = p_.start_job(
      [provider, briefs = std::move(briefs), period, now, left_out] {
        std::string text = generate_digest(*provider, briefs, period, now);
        json out{{"digest", text}, {"item_count", briefs.size()}, {"period", period}};
        out.update(left_out);
        return out;
      },
      "digest");
  return json{{"status", "running"}, {"job_id", job}};
}

json IntegrationService::briefings(std::int64_t limit) {
  json out = json::array();
  std::int64_t unreadable = 0;
  // Unreadable digests are logged and not reported to the caller, because the answer is a plain
  // array with no place for a count.
  auto digests = p_.connector_store->list_digests(std::clamp<std::int64_t>(limit, 1, 200), &unreadable);
  if (unreadable > 0) f_.diag.warn("store_rows_unreadable", json{{"count", unreadable}, {"use", "briefings"}});
  for (const auto& d : digests)
    out.push_back(json{{"id", d.digest_id},
                       {"created_at", d.created_at},
                       {"period_start", d.period_start},
                       {"period_end", d.period_end},
                       {"body", d.body}});
  return out;
}

json IntegrationService::start_ask(const std::string& question, const std::string& period,
                                   const std::optional<std::string>& capability) {
  // Trimmed for this test only; the question goes to the model as it was typed.
  if (trim(question).empty()) throw IntegrationRefused("empty question");
  double now = f_.clock();
  std::int64_t unreadable = 0;
  // Unlike a digest over all capabilities, this is one query over one window, so its items share a
  // single 2000-row bound and keep the store's order.
  std::vector<ItemBrief> briefs = gather_window(period_bounds(period, now), capability, selection_map(), unreadable);
  json left_out = unreadable_fields(unreadable);
  if (briefs.empty()) {
    json out{{"status", "done"}, {"item_count", 0}, {"answer", NOTHING_TO_ANSWER}};
    out.update(left_out);
    return out;
  }
  auto provider = checked_provider();
  std::string job = p_.start_job(
      [provider, briefs = std::move(briefs), question, left_out] {
        std::string answer = answer_question(*provider, briefs, question);
        json out{{"answer", answer}, {"item_count", briefs.size()}};
        out.update(left_out);
        return out;
      },
      "integrations-ask");
  return json{{"status", "running"}, {"job_id", job}};
}

// Failures are logged and not passed on, so the loop goes on. A tick that fails before the digest
// is stored leaves the last briefing's time as it was, and a later tick can try again.
void IntegrationService::auto_brief_tick(double now) {
  try {
    AppConfig c = f_.config.snapshot();
    if (!c.auto_briefing_enabled) return;
    auto newest = p_.connector_store->list_digests(1);
    // The last briefing's time comes from the stored digests and not from memory, so a restart
    // does not forget it. With none stored it stays empty.
    std::optional<double> last = newest.empty() ? std::nullopt : std::optional<double>(newest.front().created_at);
    // At least one hour, even when the setting is 0 or negative.
    double interval = static_cast<double>(std::max<std::int64_t>(1, c.auto_briefing_interval_hours));
    if (!should_auto_brief(now, true, interval, static_cast<int>(c.working_hours_start),
                           static_cast<int>(c.working_hours_end), last, p_.connector_store->latest_item_change()))
      return;
    // Returns quietly where checked_provider would throw, so a missing AI provider does not log a
    // warning at every tick. Tested before the items are gathered, which costs more.
    if (!c.llm.is_usable(f_.secrets.get())) return;
    std::int64_t unreadable = 0;
    std::vector<ItemBrief> briefs = gather_period("today", std::nullopt, now, unreadable);
    if (briefs.empty()) return;
    auto provider = build_provider(c.llm, f_.secrets.get());
    std::string text = generate_digest(*provider, briefs, "today", now);
    // An empty text is not stored: it would count as the newest briefing and hold back the next
    // one.
    if (text.empty()) return;
    Digest d;
    // The stored period runs from local midnight to the time of the tick: at 14:30 it is 00:00 to
    // 14:30.
    d.period_start = local_midnight(now);
    d.period_end = now;
    d.body = text;
    p_.connector_store->add_digest(d);
    f_.diag.info("auto_briefing_saved", json{{"items", briefs.size()}});
  } catch (const std::exception& e) {
    f_.diag.warn("auto_briefing_failed", json{{"error", e.what()}});
  }
}

void IntegrationService::rebuild_graph_auth() {
  json settings = f_.config.read([](const AppConfig& c) { return c.provider_auth; });
  json ms = settings.is_object() && settings.contains("msgraph") && settings["msgraph"].is_object()
                ? settings["msgraph"]
                : json::object();
  // A missing value and one that is not a string both read as empty, so a malformed setting falls
  // back like an absent one.
  auto text = [&](const char* key) {
    auto it = ms.find(key);
    return it != ms.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Stays null without a client id; setting null below is what makes the configured hook answer
  // false.
  std::shared_ptr<GraphAuthFlow> flow;
  if (!text("client_id").empty()) {
    GraphOAuthConfig config;
    config.client_id = text("client_id");
    if (!text("tenant").empty()) config.tenant = text("tenant");
    // Entries that are not strings are skipped, and a list with none left keeps the default
    // scopes: ["a", 5] gives the one scope a, while [5] gives the defaults.
    if (auto it = ms.find("scopes"); it != ms.end() && it->is_array() && !it->empty()) {
      std::vector<std::string> scopes;
      for (const auto& s : *it)
        if (s.is_string()) scopes.push_back(s.get<std::string>());
      if (!scopes.empty()) config.scopes = std::move(scopes);
    }
    // The MCP sign-in's secret store: one store for every token of the process.
    flow = std::make_shared<GraphAuthFlow>(std::move(config), f_.secrets, TokenPoster{}, f_.clock);
  }
  // The flow is replaced as a whole and not edited in place, so the next hook call works with the
  // new settings.
  p_.graph_auth->set(std::move(flow));
}

std::optional<std::string> IntegrationService::graph_redirect_uri() const {
  // Loaded once, so that the test and the address use the same value even if the port is set in
  // between.
  int port = p_.public_port.load();
  if (port <= 0) return std::nullopt;
  return "http://localhost:" + std::to_string(port) + "/graph/oauth/callback";
}

GraphSignInHooks IntegrationService::graph_sign_in_hooks() {
  GraphSignInHooks hooks;
  // The flow is fetched at each call and not captured, so the hooks stay valid after a rebuild.
  // While there is no flow, has_tokens and sign_in_expired answer false.
  hooks.configured = [this] { return p_.graph_auth->get() != nullptr; };
  hooks.has_tokens = [this](const std::string& instance_id) {
    auto flow = p_.graph_auth->get();
    return flow && flow->has_tokens(instance_id);
  };
  hooks.sign_in_expired = [this](const std::string& instance_id) {
    auto flow = p_.graph_auth->get();
    return flow && flow->sign_in_expired(instance_id);
  };
  hooks.begin = [this](const std::string& instance_id) {
    auto redirect = graph_redirect_uri();
    if (!redirect) return json{{"ok", false}, {"error", "the backend is not serving yet"}};
    return p_.graph_auth->start(instance_id, *redirect);
  };
  hooks.rebuild = [this] { rebuild_graph_auth(); };
  return hooks;
}

json IntegrationService::graph_callback(const std::string& state, const std::string& code, const std::string& error) {
  json outcome = json{{"ok", false}};
  // Without a flow the outcome stays ok false. An empty error text is passed on as no error at
  // all.
  if (auto flow = p_.graph_auth->get())
    outcome = flow->handle_callback(state, code, error.empty() ? std::nullopt : std::optional<std::string>(error));
  // Only the result is written to the audit trail, not the code or the state.
  f_.audit.log("graph_oauth_callback", json{{"ok", outcome.value("ok", false)}});
  return outcome;
}

}  // namespace brelvo
