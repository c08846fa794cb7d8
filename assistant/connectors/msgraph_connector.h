// The `msgraph` provider: a Microsoft 365 account through Microsoft Graph v1.0. Inbox mail and
// the calendar come by delta query, one page per call (the cursor is the link Graph gave back,
// so what is stored never waits on the pages after it), Teams chats by a bounded listing with a
// time watermark. Every request goes through one replaceable getter, and only to URLs under the
// Graph base: links in answers and stored cursors are checked first. A 429 waits what Graph's
// Retry-After asks (within a budget per object, i.e. per sync run) and asks again; a 401 gets
// one refreshed token per object and is asked again.
// Thread safety: as any connector, one object per thread; `interrupt` from any thread.
#pragma once

#include "connectors/connector.h"
#include "connectors/graph_auth.h"
#include "connectors/graph_http.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace brelvo {

// Throttling: a longer Retry-After fails the run (its cursor kept) instead of blocking the sync
// thread; an answer without one waits the default.
inline constexpr double GRAPH_MAX_RETRY_AFTER_SECONDS = 60;
inline constexpr double GRAPH_DEFAULT_RETRY_AFTER_SECONDS = 5;
inline constexpr int GRAPH_MAX_THROTTLE_WAITS = 10;
inline constexpr int GRAPH_MAX_CHATS = 50;
inline constexpr int GRAPH_MAX_CHAT_MESSAGES = 20;
// A calendar window older than this is replaced by a fresh one around today.
inline constexpr double CALENDAR_WINDOW_MAX_AGE_SECONDS = 86400;
inline constexpr const char* GRAPH_MAIL_FIELDS =
    "id,receivedDateTime,from,subject,bodyPreview,body,conversationId,webLink";
inline constexpr const char* GRAPH_EVENT_FIELDS =
    "id,subject,start,end,organizer,location,bodyPreview,body,webLink,attendees";

struct MsGraphOptions {
  std::shared_ptr<GraphAuthFlow> flow;  // when set, used instead of the slot's
  std::shared_ptr<const GraphAuthSlot> slot;
  GraphGetter getter;                         // empty: default_graph_get
  std::optional<std::string> base;            // empty: graph_base()
  std::function<double()> clock;              // epoch seconds; empty: the wall clock
  std::function<void(double seconds)> sleep;  // the throttling waits; empty: a wait `interrupt` ends
};

// ISO 8601 time as epoch seconds: "Z" and offsets honoured, no zone read as UTC, fractions past
// six digits cut; "" or anything unreadable gives 0.
double parse_graph_time(std::string_view text);

class MsGraphConnector : public Connector {
 public:
  static constexpr const char* TYPE_NAME = "MsGraphConnector";
  static ConnectorInfo type_info();

  explicit MsGraphConnector(const ConnectorInstance& instance, MsGraphOptions options = {});

  AuthResult auth() override;
  Health health() override;
  // Mail and calendar: one delta page after `since` (`done` false while a next link follows);
  // chats: one whole sync. Throws GraphAuthError, GraphError, or ConnectorError for a capability
  // it does not sync.
  SyncResult sync(Capability capability, const std::optional<std::string>& since) override;
  // Ends a throttling wait at once; the sync then throws ConnectorError.
  void interrupt() noexcept override;

  const std::string& base() const { return base_; }
  std::string initial_mail_url() const;
  std::string initial_calendar_url(double now) const;

 private:
  std::shared_ptr<GraphAuthFlow> flow() const;
  // `token` is replaced when Graph refused it and a refresh gave a new one.
  json get(const std::string& url, std::string& token);
  SyncResult mail_sync(std::string& token, const std::optional<std::string>& since);
  SyncResult calendar_sync(std::string& token, const std::optional<std::string>& since);
  SyncResult chat_sync(std::string& token, const std::optional<std::string>& since);
  struct DeltaOutcome {
    std::vector<Item> items;
    std::optional<std::string> cursor;
    bool more = false;       // the cursor is a next link: the sync goes on from it
    bool restarted = false;  // a stored link was gone and the sync began again
  };
  DeltaOutcome delta(std::string& token, const std::string& initial, const std::optional<std::string>& stored,
                     Capability capability);

  // Waits `seconds` unless interrupted; throws ConnectorError once interrupted.
  void pause(double seconds);

  MsGraphOptions options_;
  std::string base_;
  std::mutex pause_mutex_;  // interrupted_
  std::condition_variable pause_cv_;
  bool interrupted_ = false;
  int throttle_waits_ = 0;
  bool refreshed_ = false;
  std::set<Capability> restarted_;
};

}  // namespace brelvo
