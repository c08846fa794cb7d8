// What the integration and briefing routes show of the connector store: instance health from
// stored states only, the source selection of each instance, feed items and item briefs. Reads
// the shared state; safe from any thread.
#pragma once

#include "server/app.h"
#include "sync/digests.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brelvo {

inline constexpr std::int64_t FEED_MAX_LIMIT = 200;
inline constexpr std::size_t FEED_PREVIEW_CHARS = 280;
inline constexpr std::size_t BRIEF_PREVIEW_CHARS = 200;
inline constexpr std::int64_t BRIEF_WINDOW_MAX_ITEMS = 2000;

// {status, detail, capabilities}, folded from the stored sync states of the instance's own
// capabilities (no probe of the connector).
json instance_health(AppState& st, const ConnectorInstance& instance);
json integration_object(AppState& st, const ConnectorInstance& instance);

// Instance id → its config, for the source selection.
using SelectionMap = std::map<std::string, json>;
SelectionMap selection_map(AppState& st);
// Whether the item's account is among its instance's selected accounts (email) or calendars
// (calendar); an empty or absent selection shows everything.
bool item_selected(const SelectionMap& selection, const Item& item);

// The first `n` code points, with "…" after them only when the text is longer.
std::string preview_text(const std::optional<std::string>& body, std::size_t n);

struct FeedQuery {
  std::optional<std::string> instance_id, capability;
  std::int64_t limit = 50;  // clamped to 1..200 before the selection
};
json feed_items(AppState& st, const FeedQuery& query);

// The briefs of one window: items of `capability` (all when null) after `start`, at most 2000
// newest (one standard-error line when the bound is hit), then before `end` and selected.
std::vector<ItemBrief> gather_window(AppState& st, const TimeWindow& window,
                                     const std::optional<std::string>& capability, const SelectionMap& selection);
// The briefs of a briefing period, per source window, newest first.
std::vector<ItemBrief> gather_period(AppState& st, const std::string& period,
                                     const std::optional<std::string>& capability, double now);

}  // namespace brelvo
