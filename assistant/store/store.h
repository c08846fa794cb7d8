// `Store`: the one data-access object over the connector store `store.db` (SQLite, WAL). It
// assigns ids and times, passes every content column through the `ColumnCipher`, and serialises
// all access to its single connection with one re-entrant mutex; values are always bound, writes
// run in `BEGIN IMMEDIATE` transactions, and encryption/decryption happen outside the mutex.
// Thread safety: one `Store` is shared by every thread of the process.
#pragma once

#include "common/files.h"
#include "store/column_cipher.h"
#include "store/records.h"
#include "store/schema.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace brelvo {

// Refusals of the voice-profile operations; the text is the user's message.
struct VoiceProfileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct NoSuchVoiceProfile : VoiceProfileError {
  NoSuchVoiceProfile() : VoiceProfileError("no such voice profile") {}
};
struct VoiceProfileNameTaken : VoiceProfileError {
  using VoiceProfileError::VoiceProfileError;
};

// A sync run's write for an instance that was removed, or removed and added again, since the run
// read it.
struct InstanceReplaced : StoreError {
  explicit InstanceReplaced(const std::string& instance_id)
      : StoreError("connector instance '" + instance_id + "' was removed or replaced") {}
};

// `BRELVO_STORE` when set and not empty, else "store.db" beside config.json.
fs::path default_store_path();

struct ItemQuery {
  std::optional<std::string> instance_id;
  std::optional<std::string> capability;
  std::optional<double> since;  // exclusive
  std::optional<double> from;   // inclusive
  std::optional<double> until;  // inclusive
  std::optional<std::int64_t> limit;
  bool newest_first = false;
};

class Store {
 public:
  // Creates the folder (0700) and the file (0600, its -wal and -shm follow) when missing, turns on
  // WAL and foreign keys, migrates, and folds the log back into the file. Throws StoreError, and
  // std::invalid_argument without a cipher.
  Store(fs::path path, std::shared_ptr<ColumnCipher> cipher);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; later calls throw StoreError.
  void close();
  const ColumnCipher& cipher() const { return *cipher_; }
  const fs::path& path() const { return path_; }

  ConnectorInstance upsert_instance(ConnectorInstance instance);
  std::optional<ConnectorInstance> get_instance(const std::string& instance_id);
  std::vector<ConnectorInstance> list_instances();  // oldest created_at first
  // Removes the instance with its sync state and items (not summaries, links or digests).
  bool delete_instance(const std::string& instance_id);
  // With `instance_created_at`, the write happens only while the instance of that id is the one
  // created then (checked in the write's transaction); otherwise it throws InstanceReplaced.
  SyncState set_sync_state(SyncState state, std::optional<double> instance_created_at = std::nullopt);
  std::optional<SyncState> get_sync_state(const std::string& instance_id, const std::string& capability);

  // Keyed by (instance_id, source_id): a re-sync keeps the first item_id and created_at.
  // `instance_created_at` as for `set_sync_state`.
  Item upsert_item(Item item, std::optional<double> instance_created_at = std::nullopt);
  // A row that does not decrypt is left out and counted in `unreadable` (added to) when given.
  std::vector<Item> list_items(const ItemQuery& query = {}, std::int64_t* unreadable = nullptr);
  // What `list_items` gives for `query`, in the same order, as ids and times only: no content is
  // read or decrypted.
  std::vector<ItemStart> list_item_starts(const ItemQuery& query = {});
  // The decrypted body of one item; none when it has none or is gone. Throws StoreDecryptError.
  std::optional<std::string> item_body(const std::string& item_id);
  std::optional<double> latest_item_change();
  // Throws StoreDecryptError.
  std::optional<Item> get_item(const std::string& item_id);

  Summary add_summary(Summary summary);
  // Summaries and digests that do not decrypt are left out (counted in `unreadable` when given).
  std::vector<Summary> summaries_for(const std::optional<std::string>& item_id,
                                     const std::optional<std::string>& thread_id);
  // Looked up in chunks of at most 900 ids; items without summaries are absent.
  std::map<std::string, std::vector<Summary>> summaries_for_items(const std::vector<std::string>& item_ids,
                                                                  std::int64_t* unreadable = nullptr);
  Link add_link(Link link);
  std::vector<Link> links_for(const std::optional<std::string>& item_id, const std::optional<std::string>& task_id,
                              const std::optional<std::string>& meeting_id);
  Digest add_digest(Digest digest);
  std::vector<Digest> list_digests(std::optional<std::int64_t> limit = std::nullopt,  // newest period_end first
                                   std::int64_t* unreadable = nullptr);

  // Voice prints. Refusals throw VoiceProfileError (or its derived types) with the user's text.
  VoiceProfile enroll_voice(const std::string& name, const std::vector<double>& embedding);
  std::vector<VoiceProfile> list_voice_profiles();  // by name, ASCII case ignored
  void rename_voice_profile(const std::string& profile_id, const std::string& name);
  VoiceProfile merge_voice_profiles(const std::string& keep_id, const std::string& drop_id);
  bool delete_voice_profile(const std::string& profile_id);
  void set_session_speakers(const std::string& session_id, const std::map<std::string, std::vector<double>>& speakers);
  std::map<std::string, std::vector<double>> get_session_speakers(const std::string& session_id);

  // Statements run by the store's own queries so far (the chunking of `summaries_for_items` is
  // observable through it).
  std::uint64_t query_count() const;

 private:
  class Statement;
  class Transaction;
  sqlite3* db();
  // Runs one statement with a single text value bound; the number of rows it changed.
  int run_with(const std::string& sql, const std::string& value);
  // Throws InstanceReplaced unless `instance_id` exists with `created_at`; under the lock.
  void require_instance(const std::string& instance_id, std::optional<double> created_at);

  fs::path path_;
  std::shared_ptr<ColumnCipher> cipher_;
  mutable std::recursive_mutex mutex_;
  sqlite3* db_ = nullptr;
  std::uint64_t queries_ = 0;
};

// A store on `path` (else `default_store_path()`).
std::unique_ptr<Store> open_store(const std::optional<fs::path>& path, std::shared_ptr<ColumnCipher> cipher);

}  // namespace brelvo
