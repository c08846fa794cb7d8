/*
 * Turns connector store rows into the JSON and briefs that callers show. Feed and briefing take
 * the same path: query the store newest first under a limit, drop items whose account is not
 * selected, then fetch summaries for the survivors in one call. Because the limit comes before the
 * selection, a result can be shorter than the limit while older matching items exist. Health is
 * folded from saved sync states, and one provider's sign-in hooks are asked only when those states
 * settle nothing.
 */
#include "server/integrations.h"

#include "common/text.h"
#include "server/auto_record.h"
#include "tasks/task.h"

#include <algorithm>
#include <cstdio>

namespace brelvo {
namespace {

json nullable(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

json state_object(const SyncState& s) {
  return json{{"status", s.status},
              {"cursor", nullable(s.cursor)},
              {"last_sync_at", s.last_sync_at ? json(*s.last_sync_at) : json(nullptr)},
              {"last_error", nullable(s.last_error)}};
}

// An unset hook counts as not signed in; testing each hook before its call keeps an unset one from
// being invoked.
bool graph_signed_in(const AppState& st, const std::string& instance_id) {
  const GraphSignInHooks& g = st.graph_sign_in;
  return g.configured && g.configured() && g.has_tokens && g.has_tokens(instance_id);
}

// The newest stored summary of each item, in one query.
std::map<std::string, std::string> newest_summaries(AppState& st, const std::vector<Item>& items) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& item : items) ids.push_back(item.item_id);
  // Items without a summary get no key here, so callers look up with find and treat a miss as
  // none.
  std::map<std::string, std::string> out;
  for (auto& [id, list] : st.connector_store->summaries_for_items(ids))
    if (!list.empty()) out[id] = list.back().body;  // oldest first
  return out;
}

}  // namespace

// The first matching rule wins: error, paused, all ok, needs_auth. A capability without a stored
// state is null in the output and has no vote, so ok plus nothing stored gives ok, while ok plus
// needs_auth gives needs_auth.
json instance_health(AppState& st, const ConnectorInstance& instance) {
  json caps = json::object();
  std::vector<std::string> statuses;
  std::optional<std::string> first_error;
  for (const auto& cap : instance.capabilities) {
    auto state = st.connector_store->get_sync_state(instance.instance_id, cap);
    if (!state) {
      caps[cap] = nullptr;
      continue;
    }
    caps[cap] = state_object(*state);
    statuses.push_back(state->status);
    // Keeps the first failing capability that has an error text, in the instance's own order. If
    // none has a text, the detail falls back to "sync error".
    if (!first_error && state->status == "error" && state->last_error) first_error = cap + ": " + *state->last_error;
  }
  // all_of is true for an empty list, hence the emptiness test beside it below: without it, an
  // instance with no stored states would read as ok.
  auto any = [&](const char* s) { return std::find(statuses.begin(), statuses.end(), s) != statuses.end(); };
  std::string status;
  if (any("error")) {
    status = "error";
  } else if (any("paused")) {
    status = "paused";
  } else if (!statuses.empty() && std::all_of(statuses.begin(), statuses.end(), [](auto& s) { return s == "ok"; })) {
    status = "ok";
  } else if (any("needs_auth")) {
    status = "needs_auth";
  } else if (instance.provider == "msgraph") {
    // Reached when the stored states decide nothing, for example before any sync. Tokens already
    // held then count as connected.
    status = graph_signed_in(st, instance.instance_id) ? "ok" : "needs_auth";
  } else {
    status = "needs_auth";
  }
  std::string detail;
  if (status == "error") detail = first_error.value_or("sync error");
  if (status == "needs_auth") detail = "not connected yet — use Grant access";
  if (status == "paused") detail = "paused";
  if (status == "ok") detail = "connected";
  return json{{"status", status}, {"detail", detail}, {"capabilities", caps}};
}

json integration_object(AppState& st, const ConnectorInstance& instance) {
  return json{{"instance_id", instance.instance_id},
              {"provider", instance.provider},
              {"display_name", instance.display_name},
              {"capabilities", instance.capabilities},
              {"sync_interval_min", instance.sync_interval_min},
              {"config", instance.config},
              {"auth_ref", nullable(instance.auth_ref)},
              {"paused", st.sync_engine->is_paused(instance.instance_id)},
              {"created_at", instance.created_at},
              {"updated_at", instance.updated_at},
              {"health", instance_health(st, instance)}};
}

// A config that is not an object becomes {}, so each value in the map is an object.
SelectionMap selection_map(AppState& st) {
  SelectionMap out;
  for (auto& instance : st.connector_store->list_instances())
    out[instance.instance_id] = instance.config.is_object() ? std::move(instance.config) : json::object();
  return out;
}

// Lets an item through unless a filled list rules it out: an unknown instance, an item without
// account and a capability other than email or calendar all pass. With "accounts" set to ["a"], an
// email of account "b" is dropped, but a message of "b" stays.
bool item_selected(const SelectionMap& selection, const Item& item) {
  auto it = selection.find(item.instance_id);
  if (it == selection.end() || !item.account) return true;
  const char* key = item.capability == "email" ? "accounts" : item.capability == "calendar" ? "calendars" : nullptr;
  if (!key) return true;
  auto list = it->second.find(key);
  if (list == it->second.end() || !list->is_array() || list->empty()) return true;
  return std::find(list->begin(), list->end(), json(*item.account)) != list->end();
}

std::string preview_text(const std::optional<std::string>& body, std::size_t n) {
  if (!body || body->empty()) return "";
  // The head is cut by code points while the sizes compared are bytes. A smaller head still proves
  // that something was cut, so a text of exactly n code points gets no ellipsis.
  std::string head = utf8_head(*body, n);
  return head.size() < body->size() ? head + "…" : head;
}

json feed_items(AppState& st, const FeedQuery& query) {
  ItemQuery q;
  q.instance_id = query.instance_id;
  q.capability = query.capability;
  q.limit = std::clamp<std::int64_t>(query.limit, 1, FEED_MAX_LIMIT);
  q.newest_first = true;
  std::vector<Item> listed = st.connector_store->list_items(q);

  // Built once per call, so each item finds its tasks by URL without another walk through the
  // queue. The task's link must equal the item's URL exactly.
  std::map<std::string, json> tasks_by_link;
  st.store->visit(std::nullopt, [&](const Task& t) {
    if (!t.link) return;
    json& list = tasks_by_link[*t.link];
    if (list.is_null()) list = json::array();
    list.push_back(json{{"id", t.id}, {"task", t.task}, {"status", status_text(t.status)}});
  });

  SelectionMap selection = selection_map(st);
  std::vector<Item> kept;
  for (auto& item : listed)
    if (item_selected(selection, item)) kept.push_back(std::move(item));
  auto summaries = newest_summaries(st, kept);

  json out = json::array();
  for (const auto& item : kept) {
    auto summary = summaries.find(item.item_id);
    json tasks = json::array();
    if (item.url)
      if (auto t = tasks_by_link.find(*item.url); t != tasks_by_link.end()) tasks = t->second;
    json link = nullptr;
    if (item.capability == "calendar" && item.body)
      if (auto found = _detect_meeting_link(*item.body)) link = *found;
    out.push_back(json{{"item_id", item.item_id},
                       {"provider", item.provider},
                       {"capability", item.capability},
                       {"ts", item.ts},
                       {"author", nullable(item.author)},
                       {"subject", nullable(item.subject)},
                       {"preview", preview_text(item.body, FEED_PREVIEW_CHARS)},
                       {"url", nullable(item.url)},
                       {"summary", summary == summaries.end() ? json(nullptr) : json(summary->second)},
                       {"tasks", std::move(tasks)},
                       {"meeting_link", std::move(link)}});
  }
  return out;
}

std::vector<ItemBrief> gather_window(AppState& st, const TimeWindow& window,
                                     const std::optional<std::string>& capability, const SelectionMap& selection) {
  ItemQuery q;
  q.capability = capability;
  q.since = window.first;
  q.limit = BRIEF_WINDOW_MAX_ITEMS;
  q.newest_first = true;
  std::vector<Item> listed = st.connector_store->list_items(q);
  // Counted before the end bound: events far ahead take their share of the bound.
  if (static_cast<std::int64_t>(listed.size()) == BRIEF_WINDOW_MAX_ITEMS) {
    // Exactly 2000 rows also print this, since a full page cannot tell whether more exist.
    std::fprintf(stderr,
                 "[digest] period hit the %lld-item safety bound; older items in this window are not included\n",
                 static_cast<long long>(BRIEF_WINDOW_MAX_ITEMS));
    std::fflush(stderr);
  }
  // The end is exclusive, and a window without one admits every listed row by time.
  std::vector<Item> kept;
  for (auto& item : listed)
    if ((!window.second || item.ts < *window.second) && item_selected(selection, item)) kept.push_back(std::move(item));
  auto summaries = newest_summaries(st, kept);

  std::vector<ItemBrief> briefs;
  briefs.reserve(kept.size());
  for (auto& item : kept) {
    ItemBrief b;
    b.capability = item.capability;
    // Moved, since `kept` is not used after this loop; item_id and body are still read below and
    // must stay intact.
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

std::vector<ItemBrief> gather_period(AppState& st, const std::string& period,
                                     const std::optional<std::string>& capability, double now) {
  int work_end = static_cast<int>(st.config->read([](const AppConfig& c) { return c.working_hours_end; }));
  auto windows = brief_windows(period, now, work_end);
  SelectionMap selection = selection_map(st);
  if (capability) {
    // A capability without a window of its own is still queried, with a default TimeWindow that
    // sets no end.
    auto it = windows.find(*capability);
    return gather_window(st, it == windows.end() ? TimeWindow{} : it->second, capability, selection);
  }
  std::vector<ItemBrief> all;
  // One query per source gives each its own window and its own bound, so a busy mailbox cannot
  // crowd out calendar events. The joined list can hold up to 3 × 2000 = 6000 briefs.
  for (const char* cap : {"email", "messages", "calendar"}) {
    auto part = gather_window(st, windows[cap], std::string(cap), selection);
    std::move(part.begin(), part.end(), std::back_inserter(all));
  }
  // Stable, so equal times keep the order email, messages, calendar. A brief without a time counts
  // as 0 and sinks below those with positive times.
  std::stable_sort(all.begin(), all.end(),
                   [](const ItemBrief& a, const ItemBrief& b) { return a.ts.value_or(0) > b.ts.value_or(0); });
  return all;
}

}  // namespace brelvo
