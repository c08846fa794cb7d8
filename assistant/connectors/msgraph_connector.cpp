/*
 * Reads mail, calendar events and chat messages from Microsoft Graph and maps them to Items sorted
 * by time, oldest first. sync obtains an access token and picks a path: mail and calendar go
 * through delta, which fetches one page and gives the link to store as cursor, while chat_sync
 * walks the chats and keeps a time watermark. Requests pass through get, which may replace the
 * token, so it is handed on by reference. Throttle waits, the token refresh and restarts are
 * counted in members that last as long as the object.
 */
#include "connectors/msgraph_connector.h"

#include "common/clock.h"
#include "common/json_text.h"
#include "common/text.h"
#include "connectors/html_text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

namespace brelvo {
namespace {

// An absent key, a value of another type and an empty string all give nullopt, so callers need no
// test for "".
std::optional<std::string> text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Gives a reference, so no subtree is copied: it points into obj, or at a shared static null when
// obj is no object or lacks the key. Nested calls such as member(member(m, "from"),
// "emailAddress") therefore get through a gap without failing, but obj must outlive the result.
const json& member(const json& obj, const char* key) {
  static const json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

std::string id_of(const json& obj) {
  const json& id = member(obj, "id");
  if (id.is_null()) return "";
  return scalar_text(id);
}

// The first non-empty of two texts, or nullopt.
std::optional<std::string> first_of(std::optional<std::string> a, std::optional<std::string> b) {
  return a ? a : b;
}

std::string utc_stamp(double epoch) {
  return utc_format(epoch, "%Y-%m-%dT%H:%M:%SZ");
}

// Percent-encoding of a path part: letters, digits, "_.-~" and "/" kept.
std::string path_escape(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive, as std::isalnum and the shift below need. ":"
  // is 0x3A, so "19:a" becomes "19%3Aa".
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '_' || ch == '.' || ch == '-' || ch == '~' || ch == '/') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

double config_number(const json& config, const char* key, double fallback) {
  const json& v = member(config, key);
  return v.is_number() ? v.get<double>() : fallback;
}

void sort_by_time(std::vector<Item>& items) {
  // Stable, so items with equal times keep the order Graph sent; those with an unreadable time
  // have ts 0 and sort ahead of times after 1970.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.ts < b.ts; });
}

Item base_item(const ConnectorInstance& instance, Capability capability, const json& obj) {
  Item item;
  item.instance_id = instance.instance_id;
  item.provider = "msgraph";
  item.capability = std::string(capability_value(capability));
  item.source_id = id_of(obj);
  return item;
}

Item map_mail(const ConnectorInstance& instance, const json& m) {
  Item item = base_item(instance, Capability::EMAIL, m);
  item.ts = parse_graph_time(text_of(m, "receivedDateTime").value_or(""));
  const json& address = member(member(m, "from"), "emailAddress");
  item.author = first_of(text_of(address, "address"), text_of(address, "name"));
  item.thread_id = text_of(m, "conversationId");
  item.url = text_of(m, "webLink");
  item.subject = text_of(m, "subject");
  item.body = first_of(text_of(member(m, "body"), "content"), text_of(m, "bodyPreview"));
  return item;
}

Item map_event(const ConnectorInstance& instance, const json& e) {
  Item item = base_item(instance, Capability::CALENDAR, e);
  item.ts = parse_graph_time(text_of(member(e, "start"), "dateTime").value_or(""));
  const json& address = member(member(e, "organizer"), "emailAddress");
  item.author = first_of(text_of(address, "address"), text_of(address, "name"));
  item.url = text_of(e, "webLink");
  item.subject = text_of(e, "subject");
  std::vector<std::string> parts;
  if (auto location = text_of(member(e, "location"), "displayName")) parts.push_back("Location: " + *location);
  if (auto text = first_of(text_of(member(e, "body"), "content"), text_of(e, "bodyPreview"))) parts.push_back(*text);
  if (!parts.empty()) item.body = join_texts(parts, "\n\n");
  const json& attendees = member(e, "attendees");
  // One more than the listed attendees: three entries give 4 and an empty list gives 1. Without a
  // list the field is left as it was.
  if (attendees.is_array()) item.attendees = static_cast<std::int64_t>(attendees.empty() ? 1 : attendees.size() + 1);
  return item;
}

// The calendar cursor: the delta link and when its window was fixed.
struct CalendarCursor {
  std::string link;
  double window_at = 0;
};

// Reads back what calendar_sync wrote. With exceptions off, broken JSON gives a discarded value,
// which is no object, so text_of and member find nothing and the result is nullopt; the caller
// then starts a new window.
std::optional<CalendarCursor> read_calendar_cursor(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  auto link = text_of(doc, "delta_link");
  const json& at = member(doc, "window_at");
  if (!link || !at.is_number()) return std::nullopt;
  return CalendarCursor{*link, at.get<double>()};
}

}  // namespace

// Walks the text from left to right with pos and gives up with 0 at the first thing that doesn't
// fit, trailing characters included. A date alone means midnight UTC, and the seconds may be left
// out.
double parse_graph_time(std::string_view raw) {
  std::string s = trim(raw);
  if (s.empty()) return 0;
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    // Checks the length before touching s, so a cut text fails here instead of being read past its
    // end.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' || !digits(8, 2, day))
    return 0;
  std::size_t pos = 10;
  double fraction = 0;
  double offset = 0;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return 0;
    ++pos;
    if (!digits(pos, 2, hour)) return 0;
    pos += 2;
    if (pos >= s.size() || s[pos] != ':' || !digits(pos + 1, 2, minute)) return 0;
    pos += 3;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(pos + 1, 2, second)) return 0;
      pos += 3;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        std::size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return 0;
        // Graph sends seven digits; microseconds are the finest kept.
        std::string frac = s.substr(start, std::min<std::size_t>(pos - start, 6));
        // Digits are scaled by how many were kept: "5" is 5 / 10 = 0.5, and "1234567" is cut to
        // 123456 / 1000000 = 0.123456.
        fraction = std::stod(frac) / std::pow(10.0, static_cast<double>(frac.size()));
      }
    }
    if (pos < s.size()) {
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
        pos = s.size();
      } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!digits(pos + 1, 2, oh)) return 0;
        std::size_t p = pos + 3;
        if (p < s.size() && s[p] == ':') ++p;
        if (!digits(p, 2, om) || p + 2 != s.size()) return 0;
        if (oh > 23 || om > 59) return 0;
        offset = sign * (oh * 3600.0 + om * 60.0);
        pos = s.size();
      } else {
        return 0;
      }
    }
  }
  // The month is checked before it indexes days_in below. A leap second (60) counts as unreadable.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return 0;
  static const int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // timegm would quietly carry 31 April over to 1 May, so the day is held to its month. 2024 and
  // 2000 have a 29 February; 2023 and 1900 don't.
  if (day > days_in[month - 1] + (month == 2 && leap ? 1 : 0)) return 0;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // The fields were read as if UTC, so the offset of a zone ahead of it is subtracted: 10:00 at
  // +02:00 less 7200 seconds is 08:00 UTC.
  return static_cast<double>(timegm(&tm)) + fraction - offset;
}

ConnectorInfo MsGraphConnector::type_info() {
  return {"msgraph",
          "Microsoft 365 (Outlook & Teams)",
          true,
          {Capability::EMAIL, Capability::CALENDAR, Capability::MESSAGES}};
}

MsGraphConnector::MsGraphConnector(const ConnectorInstance& instance, MsGraphOptions options)
    : Connector(type_info(), instance), options_(std::move(options)) {
  if (!options_.getter) options_.getter = default_graph_get;
  if (!options_.clock) options_.clock = [] { return epoch_seconds_now(); };
  base_ = options_.base ? *options_.base : graph_base();
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::shared_ptr<GraphAuthFlow> MsGraphConnector::flow() const {
  if (options_.flow) return options_.flow;
  return options_.slot ? options_.slot->get() : nullptr;
}

AuthResult MsGraphConnector::auth() {
  auto f = flow();
  if (!f || f->config().client_id.empty())
    return {false, "Microsoft app not configured — set a client id in Integrations settings", true};
  if (f->has_tokens(instance().instance_id)) return {true, "signed in", false};
  if (f->sign_in_expired(instance().instance_id)) return {false, GRAPH_SIGN_IN_EXPIRED, true};
  return {false, "sign-in required", true};
}

Health MsGraphConnector::health() {
  AuthResult a = auth();
  if (a.ok) return {"ok", "connected"};
  return {"needs_auth", a.detail};
}

std::string MsGraphConnector::initial_mail_url() const {
  return base_ + "/me/mailFolders/inbox/messages/delta?$select=" + GRAPH_MAIL_FIELDS;
}

// The window runs from 7 days before now to 30 days after unless the config gives other numbers.
// calendar_sync passes the same now that it stores as window_at, so the window's age is counted
// from when it was fixed.
std::string MsGraphConnector::initial_calendar_url(double now) const {
  double back = config_number(instance().config, "calendar_back_days", 7);
  double forward = config_number(instance().config, "calendar_forward_days", 30);
  return base_ + "/me/calendarView/delta?" +
         form_encode({{"startDateTime", utc_stamp(now - back * 86400)},
                      {"endDateTime", utc_stamp(now + forward * 86400)},
                      {"$select", GRAPH_EVENT_FIELDS}});
}

json MsGraphConnector::get(const std::string& url, std::string& token) {
  // Stands ahead of the getter, so a URL outside the base, such as one from a stored cursor, is
  // refused before the token goes with it.
  require_under_graph_base(url, base_);
  for (;;) {
    try {
      json answer = options_.getter(url, token);
      return answer.is_object() ? answer : json::object();
    } catch (const GraphAuthError& e) {
      // A token refused before its expiry (revoked, or the clocks disagree): the refresh token
      // may still be good.
      if (e.status != 401 || refreshed_) throw;
      // Set before the attempt, so a refresh that fails or leads to another 401 isn't tried a
      // second time.
      refreshed_ = true;
      auto f = flow();
      auto fresh = f ? f->refreshed_access_token(instance().instance_id, token) : std::nullopt;
      if (!fresh) throw;
      // Writes through to the caller's token, so later requests in the same sync start with the
      // fresh one; the loop then repeats this request.
      token = *fresh;
    } catch (const GraphError& e) {
      if (e.status != 429) throw;
      // A missing or non-positive retry_after waits 5 seconds, 30 waits 30, and 90 is above the
      // limit of 60 and rethrows. The ten waits are shared by the requests of this object, not
      // granted per URL.
      double wait = e.retry_after > 0 ? e.retry_after : GRAPH_DEFAULT_RETRY_AFTER_SECONDS;
      // Asking again sooner than Graph said only earns another 429.
      if (wait > GRAPH_MAX_RETRY_AFTER_SECONDS || throttle_waits_ >= GRAPH_MAX_THROTTLE_WAITS) throw;
      ++throttle_waits_;
      pause(wait);
    }
  }
}

void MsGraphConnector::interrupt() noexcept {
  {
    std::lock_guard lock(pause_mutex_);
    interrupted_ = true;
  }
  pause_cv_.notify_all();
}

void MsGraphConnector::pause(double seconds) {
  if (options_.sleep) {
    options_.sleep(seconds);
  } else {
    std::unique_lock lock(pause_mutex_);
    pause_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return interrupted_; });
  }
  // Checked after either kind of wait, so a replaced sleep also lets the sync be stopped. pause
  // doesn't clear the flag, so a later wait throws too.
  std::lock_guard lock(pause_mutex_);
  if (interrupted_) throw ConnectorError("the sync was stopped");
}

SyncResult MsGraphConnector::sync(Capability capability, const std::optional<std::string>& since) {
  auto f = flow();
  if (!f || f->config().client_id.empty()) throw GraphAuthError("Microsoft app not configured");
  auto token = f->access_token(instance().instance_id);
  if (!token) throw GraphAuthError("not signed in");
  switch (capability) {
    case Capability::EMAIL:
      return mail_sync(*token, since);
    case Capability::CALENDAR:
      return calendar_sync(*token, since);
    case Capability::MESSAGES:
      return chat_sync(*token, since);
    default:
      throw ConnectorError("msgraph cannot sync capability '" + std::string(capability_value(capability)) + "'");
  }
}

// Fetches one page, from the stored link or else from initial. The cursor starts out as the stored
// link, so an answer bringing neither a next nor a delta link leaves the caller where it was.
MsGraphConnector::DeltaOutcome MsGraphConnector::delta(std::string& token, const std::string& initial,
                                                       const std::optional<std::string>& stored,
                                                       Capability capability) {
  bool from_stored = stored && !stored->empty();
  DeltaOutcome out;
  out.cursor = from_stored ? stored : std::nullopt;
  json answer;
  try {
    answer = get(from_stored ? *stored : initial, token);
  } catch (const GraphError& e) {
    // A stored link Graph no longer knows: start over from the beginning, once per run.
    if (e.status != 410 || !from_stored || !restarted_.insert(capability).second) throw;
    out.restarted = true;
    out.cursor = std::nullopt;
    answer = get(initial, token);
  }
  const json& value = member(answer, "value");
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!element.is_object() || element.contains("@removed")) continue;
      out.items.push_back(capability == Capability::EMAIL ? map_mail(instance(), element)
                                                          : map_event(instance(), element));
    }
  }
  // Each page is handed over with the link after it, so a failure further on loses none of it.
  if (auto next = text_of(answer, "@odata.nextLink")) {
    // Tested before it becomes the cursor, so a link outside the base fails the call instead of
    // being stored.
    require_under_graph_base(*next, base_);
    out.cursor = *next;
    out.more = true;
  } else if (auto link = text_of(answer, "@odata.deltaLink")) {
    require_under_graph_base(*link, base_);
    out.cursor = *link;
  }
  sort_by_time(out.items);
  return out;
}

SyncResult MsGraphConnector::mail_sync(std::string& token, const std::optional<std::string>& since) {
  DeltaOutcome d = delta(token, initial_mail_url(), since, Capability::EMAIL);
  return SyncResult{std::move(d.items), d.cursor, !d.more};
}

SyncResult MsGraphConnector::calendar_sync(std::string& token, const std::optional<std::string>& since) {
  double now = options_.clock();
  std::optional<std::string> stored;
  double window_at = now;
  // A cursor 23 hours old is carried on; at 24 hours or more it is dropped and a window around now
  // is used instead.
  if (auto c = read_calendar_cursor(since); c && now - c->window_at < CALENDAR_WINDOW_MAX_AGE_SECONDS) {
    stored = c->link;
    window_at = c->window_at;
  }
  DeltaOutcome d = delta(token, initial_calendar_url(now), stored, Capability::CALENDAR);
  // After a 410, delta has used the initial URL built from now, so the old window_at no longer
  // describes the link. Otherwise it is kept from page to page, and following a link doesn't renew
  // the window's age.
  if (d.restarted || !stored) window_at = now;
  SyncResult result{std::move(d.items), std::nullopt, !d.more};
  if (d.cursor) result.cursor = dumps_compact(json{{"delta_link", *d.cursor}, {"window_at", window_at}});
  return result;
}

SyncResult MsGraphConnector::chat_sync(std::string& token, const std::optional<std::string>& since) {
  std::optional<double> watermark;
  if (since && !since->empty()) {
    char* end = nullptr;
    double v = std::strtod(since->c_str(), &end);
    // The whole text must be one finite number; "12x" or "nan" gives no watermark, and the listing
    // is then taken without a time filter.
    if (end == since->c_str() + since->size() && std::isfinite(v)) watermark = v;
  }
  std::optional<double> newest = watermark;
  std::vector<Item> items;
  json chats = get(base_ + "/me/chats?$top=" + std::to_string(GRAPH_MAX_CHATS), token);
  const json& list = member(chats, "value");
  if (list.is_array()) {
    int seen = 0;
    for (const auto& chat : list) {
      if (seen++ >= GRAPH_MAX_CHATS) break;
      std::string chat_id = id_of(chat);
      if (chat_id.empty()) continue;
      json answer =
          get(base_ + "/chats/" + path_escape(chat_id) + "/messages?$top=" + std::to_string(GRAPH_MAX_CHAT_MESSAGES),
              token);
      const json& messages = member(answer, "value");
      if (!messages.is_array()) continue;
      for (const auto& m : messages) {
        if (!m.is_object()) continue;
        const json& type = member(m, "messageType");
        if (!type.is_null() && type != "message") continue;
        if (!member(m, "deletedDateTime").is_null()) continue;
        double ts = parse_graph_time(text_of(m, "createdDateTime").value_or(""));
        // Strictly newer messages pass, so the one that set the watermark isn't delivered again. A
        // message without a readable time has ts 0 and is dropped once there is a positive
        // watermark.
        if (watermark && ts <= *watermark) continue;
        Item item = base_item(instance(), Capability::MESSAGES, m);
        item.ts = ts;
        item.author = text_of(member(member(m, "from"), "user"), "displayName");
        item.thread_id = chat_id;
        item.url = text_of(m, "webUrl");
        item.subject = text_of(chat, "topic").value_or("Teams chat");
        const json& body = member(m, "body");
        std::string content = text_of(body, "content").value_or("");
        if (text_of(body, "contentType").value_or("") == "html") content = html_to_text(content);
        if (!content.empty()) item.body = content;
        items.push_back(std::move(item));
        if (!newest || ts > *newest) newest = ts;
      }
    }
  }
  sort_by_time(items);
  // since is the fallback cursor, kept when there was neither a watermark nor a message. With no
  // new message the old watermark is written again.
  SyncResult result{std::move(items), since, true};
  if (newest) result.cursor = format_float(*newest);
  return result;
}

}  // namespace brelvo
