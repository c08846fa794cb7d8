/*
 * Serves items from memory in place of a real account. Both constructors fill the item list and
 * the failure switches once, and the later calls only read them, so the same instance and cursor
 * give the same answer each time. A sync narrows the list by capability and by a number parsed
 * from the cursor, then hands back the newest time as the next cursor, which makes a repeated sync
 * come back empty. The switches turn sign-in, sync, availability and health into failures without
 * touching the items.
 */
#include "connectors/fake_connector.h"

#include "common/json_text.h"
#include "common/text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace brelvo {
namespace {

// A JSON null counts as absent. A value that is not a string is kept as its compact JSON text, so
// a configured 5 becomes "5" instead of being dropped.
std::optional<std::string> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return dumps_compact(*it);
}

std::string as_text(const json& value) {
  return value.is_string() ? value.get<std::string>() : dumps_compact(value);
}

double as_number(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::string text = trim(value.get<std::string>());
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot read, so the whole trimmed text must have been
    // consumed: "12.5" passes, "12abc" throws. Empty text needs its own test, because there the
    // start and the end are the same place.
    if (!text.empty() && end == text.c_str() + text.size()) return v;
  }
  throw ConnectorError("fake item 'ts' is not a number");
}

// The watermark of a cursor: minus infinity for none.
double watermark(const std::optional<std::string>& since) {
  // Minus infinity lies below every finite time, so the `ts > mark` test in sync() lets all of
  // those through on a first run.
  if (!since || since->empty()) return -std::numeric_limits<double>::infinity();
  std::string text = trim(*since);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) throw ConnectorError("fake cursor is not a number");
  return v;
}

}  // namespace

ConnectorInfo FakeConnector::type_info() {
  return {"fake", "Fake (dev/test)", false, {Capability::EMAIL, Capability::CALENDAR, Capability::MESSAGES}};
}

FakeConnector::FakeConnector(const ConnectorInstance& instance) : Connector(type_info(), instance) {
  // Runs before the early return below, so the switches work for an instance that configures no
  // items.
  read_switches();
  // `this->` is needed: the constructor's parameter hides the member function of the same name.
  const json& config = this->instance().config;
  auto it = config.find("items");
  if (it == config.end() || !it->is_array()) return;
  for (const auto& raw : *it) {
    if (!raw.is_object() || !raw.contains("capability") || !raw.contains("source_id") || !raw.contains("ts"))
      throw ConnectorError("fake item needs 'capability', 'source_id' and 'ts'");
    Item item;
    item.instance_id = this->instance().instance_id;
    item.provider = "fake";
    item.capability = as_text(raw["capability"]);
    item.source_id = as_text(raw["source_id"]);
    item.ts = as_number(raw["ts"]);
    item.author = optional_text(raw, "author");
    item.thread_id = optional_text(raw, "thread_id");
    item.url = optional_text(raw, "url");
    item.account = optional_text(raw, "account");
    item.subject = optional_text(raw, "subject");
    item.body = optional_text(raw, "body");
    items_.push_back(std::move(item));
  }
}

FakeConnector::FakeConnector(const ConnectorInstance& instance, std::vector<Item> items)
    : Connector(type_info(), instance), items_(std::move(items)) {
  read_switches();
}

void FakeConnector::read_switches() {
  const json& config = instance().config;
  if (!config.is_object()) return;
  // Only a JSON true switches a flag on; the text "true" or the number 1 leaves it off.
  auto flag = [&](const char* key) {
    auto it = config.find(key);
    return it != config.end() && it->is_boolean() && it->get<bool>();
  };
  auth_fail_ = flag("auth_fail");
  sync_fail_ = flag("sync_fail");
  if (auto it = config.find("unavailable_caps"); it != config.end() && it->is_array())
    for (const auto& c : *it)
      if (c.is_string()) unavailable_.insert(c.get<std::string>());
}

AuthResult FakeConnector::auth() {
  if (auth_fail_) return {false, "fake auth failure", true};
  return {true, "fake", false};
}

SyncResult FakeConnector::sync(Capability capability, const std::optional<std::string>& since) {
  if (sync_fail_) throw ConnectorError("fake sync failure");
  double mark = watermark(since);
  std::string_view cap = capability_value(capability);
  SyncResult result;
  for (const auto& item : items_)
    if (item.capability == cap && item.ts > mark) result.items.push_back(item);
  // The cursor below relies on this order, since it takes the last item as the newest. Equal times
  // keep their configured order. With times 1, 3, 2 and `since` "1", the result holds 2 and 3 and
  // the cursor becomes "3.0"; the item at 1 is left out because the comparison is strict.
  std::stable_sort(result.items.begin(), result.items.end(), [](const Item& a, const Item& b) { return a.ts < b.ts; });
  result.cursor = result.items.empty() ? since : std::optional<std::string>(format_float(result.items.back().ts));
  result.done = true;
  return result;
}

std::pair<bool, std::string> FakeConnector::capability_available(Capability capability) {
  std::string cap(capability_value(capability));
  if (unavailable_.count(cap)) return {false, cap + " not available"};
  if (auth_fail_) return {false, "fake auth failure"};
  return {true, ""};
}

Health FakeConnector::health() {
  if (sync_fail_ || auth_fail_) return {"error", "fake failure"};
  return {"ok", ""};
}

}  // namespace brelvo
