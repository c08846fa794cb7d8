// Record types of the connector store, shared by the sync engine, enrichment, digests, speaker
// separation and the routes. Plain values: callers leave ids empty and times at 0.0, and the
// store writes the ones it assigns back into the record it returns. Content fields (subject,
// body, centroid) are plain here; only their columns are encrypted.
#pragma once

#include "common/json_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brelvo {

struct ConnectorInstance {
  std::string instance_id;
  std::string provider;
  std::string display_name;
  std::vector<std::string> capabilities;
  std::int64_t sync_interval_min = 10;
  json config = json::object();
  std::optional<std::string> auth_ref;
  double created_at = 0.0;
  double updated_at = 0.0;
};

struct SyncState {
  std::string instance_id;
  std::string capability;
  std::optional<std::string> cursor;
  std::string status = "ok";
  std::optional<double> last_sync_at;
  std::optional<std::string> last_error;
  double updated_at = 0.0;
};

struct Item {
  std::string instance_id;
  std::string provider;
  std::string capability;
  std::string source_id;
  double ts = 0.0;
  std::string item_id;
  std::optional<std::string> author, thread_id, url, account;
  std::optional<std::int64_t> attendees;
  std::optional<std::string> subject, body;
  double created_at = 0.0;
};

// An item as a listing without content gives it.
struct ItemStart {
  std::string item_id;
  double ts = 0.0;
};

struct Summary {
  std::string body;
  std::string summary_id;
  std::optional<std::string> item_id, thread_id;
  std::string kind = "item";
  std::optional<std::string> model;
  double created_at = 0.0;
};

struct Link {
  std::string kind;
  std::string link_id;
  std::optional<std::string> item_id, task_id, meeting_id;
  double created_at = 0.0;
};

struct Digest {
  double period_start = 0.0;
  double period_end = 0.0;
  std::string body;
  std::string digest_id;
  double created_at = 0.0;
};

struct VoiceProfile {
  std::string name;
  std::vector<double> centroid;
  std::int64_t sample_count = 0;
  std::string profile_id;
  double created_at = 0.0;
  double updated_at = 0.0;
};

}  // namespace brelvo
