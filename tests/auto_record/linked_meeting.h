// A synced calendar meeting with a join link, written to a connector store file before the
// backend opens it, for the tests that start the auto-record loop.
#pragma once

#include "store/store.h"

#include <string>

namespace brelvo::testing {

// Adds the meeting "Standup" starting at `start` (epoch seconds) to the store at `store_path`,
// unencrypted (a keyed store reads it as it is); returns its item id.
inline std::string add_linked_meeting(const fs::path& store_path, double start) {
  Store store(store_path, std::make_shared<ColumnCipher>(KeyProvider{}, true));
  ConnectorInstance instance;
  instance.provider = "graph";
  instance.display_name = "Work";
  instance.capabilities = {"calendar"};
  instance = store.upsert_instance(instance);
  Item item;
  item.instance_id = instance.instance_id;
  item.provider = "graph";
  item.capability = "calendar";
  item.source_id = "standup";
  item.subject = "Standup";
  item.ts = start;
  item.body = "Join here: https://teams.microsoft.com/l/meetup-join/19%3ameeting%40thread.v2/0 today";
  return store.upsert_item(item).item_id;
}

}  // namespace brelvo::testing
