/*
 * Keeps connector instances, sync states, items, summaries, links, digests and voice prints in one
 * SQLite database. Public methods take `mutex_`, prepare a `Statement` and bind values in the
 * order of its question marks; writes sit in a `Transaction` that rolls back unless `commit`
 * succeeds. Content passes through `cipher_` both ways: listings copy raw rows under the lock and
 * decrypt after releasing it, while voice enrolment and merging decrypt inside it, as the new
 * value depends on the stored one. `run_with`, `require_instance` and `db` take no lock and rely
 * on the caller's.
 */
#include "store/store.h"

#include "common/files.h"
#include "common/ids.h"
#include "common/text.h"
#include "config/app_config.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace brelvo {

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A voice print is stored as the text of a JSON array of numbers, and that text is what the cipher
// gets.
std::string centroid_text(const std::vector<double>& v) {
  json arr = json::array();
  for (double x : v) arr.push_back(x);
  return dumps_compact(arr);
}

// Reads back what `centroid_text` wrote. Null, empty text or JSON that is not an array gives an
// empty print, which callers take to mean that there is none.
std::vector<double> centroid_of(const std::optional<std::string>& text) {
  std::vector<double> out;
  if (!text || text->empty()) return out;
  json arr = parse_json(*text);
  if (!arr.is_array()) return out;
  for (const auto& x : arr)
    if (x.is_number()) out.push_back(x.get<double>());
  return out;
}

// Null, empty text, a JSON null and text that makes the parser throw all give `fallback`, so one
// damaged column does not keep an instance from loading.
json json_column(const std::optional<std::string>& text, json fallback) {
  if (!text || text->empty()) return fallback;
  try {
    json v = parse_json(*text);
    return v.is_null() ? fallback : v;
  } catch (const std::exception&) {
    return fallback;
  }
}

// Creates each missing folder of `dir` owner-only.
void make_private_folders(const fs::path& dir) {
  // Ends the recursion for relative paths: the parent of a bare name such as "data" is empty.
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  make_private_folders(dir.parent_path());
  // EEXIST is let through because another process may have made the folder between the check above
  // and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw StoreError("cannot create folder " + dir.string());
}

// The database and its -wal and -shm files are owner-only; SQLite gives the side files the main
// file's mode, so the main file is made (or tightened) first.
// None of the three may be a link: SQLite would write into whatever it names.
void prepare_private_file(const fs::path& path) {
  try {
    int fd = open_no_follow(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0) throw StoreError("cannot open " + path.string());
    ::fchmod(fd, 0600);
    ::close(fd);
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::path side = path.string() + suffix;
      int side_fd = open_no_follow(side, O_RDONLY);
      // Passed over without an error, since the side files need not exist yet.
      if (side_fd < 0) continue;
      ::fchmod(side_fd, 0600);
      ::close(side_fd);
    }
  } catch (const LinkRefused& e) {
    throw StoreError(std::string(e.what()) + ": remove it and start again");
  }
}

// An item row as copied under the lock. `item` holds the plain columns, while the two blobs still
// carry their tag byte; keeping them apart from `item.subject` and `item.body` means that stored
// bytes are not taken for text before `decrypt_items` has run.
struct RawItem {
  Item item;
  std::optional<std::string> subject, body;
};

}  // namespace

// One prepared statement, finalized by the destructor. Each bind advances `index_` by itself, so
// the calls must follow the order of the question marks, and a null takes up a place too. Binds
// count from 1, but the column getters count from 0. Use it with the store's mutex held: it
// changes `queries_` and reads the last error of the shared connection.
class Store::Statement {
 public:
  Statement(Store& store, const std::string& sql) : db_(store.db()) {
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) throw sqlite_failure(db_);
    ++store.queries_;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& text(const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may be gone before the statement
    // runs. The length is passed along, so a zero byte inside the value does not end it.
    check(sqlite3_bind_text(stmt_, ++index_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& text(const std::optional<std::string>& v) { return v ? text(*v) : null(); }
  Statement& blob(const std::optional<std::string>& v) {
    if (!v) return null();
    // An empty string binds as a blob of zero length and not as NULL, since its `data` pointer is
    // not null. Absent and empty values thus stay apart.
    check(sqlite3_bind_blob(stmt_, ++index_, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& real(double v) {
    check(sqlite3_bind_double(stmt_, ++index_, v));
    return *this;
  }
  Statement& real(const std::optional<double>& v) { return v ? real(*v) : null(); }
  Statement& integer(std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, ++index_, v));
    return *this;
  }
  Statement& integer(const std::optional<std::int64_t>& v) { return v ? integer(*v) : null(); }
  Statement& null() {
    check(sqlite3_bind_null(stmt_, ++index_));
    return *this;
  }

  // True while a row is ready.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw sqlite_failure(db_);
  }
  // Steps to the end and ignores rows. A write needs this call, because preparing and binding
  // alone execute nothing.
  void run() {
    while (step()) {
    }
  }

  std::optional<std::string> col_text(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    // The pointer is fetched before the byte count: SQLite converts the value to text in this
    // call, and the count below refers to the converted form.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
  }
  // Makes NULL and empty text the same, so it suits columns that are declared NOT NULL or where
  // the difference does not count.
  std::string col_str(int i) const { return col_text(i).value_or(""); }
  std::optional<std::string> col_blob(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
    return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
  }
  std::optional<double> col_real(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(stmt_, i);
  }
  // SQLite gives 0.0 for NULL here; `col_real` is the one that tells the two apart.
  double col_double(int i) const { return sqlite3_column_double(stmt_, i); }
  std::optional<std::int64_t> col_int(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt_, i);
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw sqlite_failure(db_);
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int index_ = 0;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back when left without `commit`.
class Store::Transaction {
 public:
  // IMMEDIATE takes the write lock before the first read. A method that reads and then writes,
  // such as `upsert_item`, therefore cannot have the row changed by another process in between.
  explicit Transaction(Store& store) : db_(store.db()) { exec_sql(db_, "BEGIN IMMEDIATE"); }
  // Statements declared after the transaction are destroyed before it, so they are finalized when
  // the rollback runs. A COMMIT that throws leaves `done_` false and is rolled back as well.
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    exec_sql(db_, "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

fs::path default_store_path() {
  // A non-empty BRELVO_STORE wins and names the database file itself, not its folder. Otherwise
  // the store lies beside the config file, or in the current folder when the config path has no
  // folder part.
  const char* env = std::getenv("BRELVO_STORE");
  if (env && *env) return fs::path(env);
  fs::path dir = default_config_path().parent_path();
  return (dir.empty() ? fs::path(".") : dir) / "store.db";
}

std::unique_ptr<Store> open_store(const std::optional<fs::path>& path, std::shared_ptr<ColumnCipher> cipher) {
  return std::make_unique<Store>(path ? *path : default_store_path(), std::move(cipher));
}

// The order of steps counts: the folders and the owner-only file come before SQLite opens
// anything, and the schema is brought up to date before a caller can hold the store. A constructor
// that throws does not run the destructor, so each failure after the open closes the connection by
// hand.
Store::Store(fs::path path, std::shared_ptr<ColumnCipher> cipher) : path_(std::move(path)), cipher_(std::move(cipher)) {
  if (!cipher_) throw std::invalid_argument("a store needs its cipher");
  make_private_folders(path_.parent_path());
  prepare_private_file(path_);
  int rc =
      sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite leaves the handle null when it could not allocate one, and then there is no
    // connection to ask for a message.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError("cannot open " + path_.string() + ": " + message);
  }
  try {
    // Waits up to 5000 ms for another connection's lock before giving up. Set first, so that the
    // migrations wait as well.
    sqlite3_busy_timeout(db_, 5000);
    exec_sql(db_, "PRAGMA journal_mode=WAL");
    // With WAL, NORMAL keeps the file consistent through crashes and power loss while sparing a
    // sync on every commit (the log is synced at checkpoints).
    exec_sql(db_, "PRAGMA synchronous=NORMAL");
    exec_sql(db_, "PRAGMA foreign_keys=ON");
    apply_migrations(db_);
    // Fold the log back into the file at every start; a busy database just skips it.
    sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Store::~Store() {
  close();
}

// May run more than once, as happens when the destructor follows an explicit call, because closing
// a null handle is skipped. The mutex lets a running method finish first; later calls on the store
// throw from `db`.
void Store::close() {
  std::lock_guard lock(mutex_);
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

sqlite3* Store::db() {
  if (!db_) throw StoreError("the store is closed");
  return db_;
}

std::uint64_t Store::query_count() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

namespace {

constexpr const char* kInstanceColumns =
    "instance_id, provider, display_name, capabilities, sync_interval_min, config, auth_ref, created_at, updated_at";

}  // namespace

// Inserts the instance or overwrites its fields, but keeps the first `created_at`, which the
// UPDATE list leaves out. `require_instance` recognises an instance by that time, so an update
// must not change it, while deleting and adding again gives a new one. The record returned carries
// both times as stored.
ConnectorInstance Store::upsert_instance(ConnectorInstance instance) {
  std::string capabilities = dumps_compact(json(instance.capabilities));
  std::string config = dumps_compact(instance.config.is_null() ? json::object() : instance.config);
  double now = now_seconds();
  std::lock_guard lock(mutex_);
  Transaction tx(*this);
  double created = now;
  {
    // The block finalizes this query once its value is read, so it is no longer open when the
    // write and the commit run.
    Statement q(*this, "SELECT created_at FROM connector_instances WHERE instance_id = ?");
    q.text(instance.instance_id);
    if (q.step()) created = q.col_double(0);
  }
  Statement up(*this,
               "INSERT INTO connector_instances (instance_id, provider, display_name, capabilities, sync_interval_min, "
               "config, auth_ref, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
               "ON CONFLICT(instance_id) DO UPDATE SET provider = excluded.provider, display_name = "
               "excluded.display_name, capabilities = excluded.capabilities, sync_interval_min = "
               "excluded.sync_interval_min, config = excluded.config, auth_ref = excluded.auth_ref, updated_at = "
               "excluded.updated_at");
  up.text(instance.instance_id)
      .text(instance.provider)
      .text(instance.display_name)
      .text(capabilities)
      .integer(instance.sync_interval_min)
      .text(config)
      .text(instance.auth_ref)
      .real(created)
      .real(now);
  up.run();
  tx.commit();
  instance.created_at = created;
  instance.updated_at = now;
  return instance;
}

namespace {

// Reads by position and so fits only a select over `kInstanceColumns`; a column added there needs
// its number here. Capabilities that are not strings are skipped, and damaged JSON gives an empty
// list or an empty object.
template <class Stmt>
ConnectorInstance instance_row(const Stmt& q) {
  ConnectorInstance c;
  c.instance_id = q.col_str(0);
  c.provider = q.col_str(1);
  c.display_name = q.col_str(2);
  json caps = json_column(q.col_text(3), json::array());
  if (caps.is_array())
    for (const auto& v : caps)
      if (v.is_string()) c.capabilities.push_back(v.template get<std::string>());
  c.sync_interval_min = q.col_int(4).value_or(10);
  c.config = json_column(q.col_text(5), json::object());
  c.auth_ref = q.col_text(6);
  c.created_at = q.col_double(7);
  c.updated_at = q.col_double(8);
  return c;
}

}  // namespace

std::optional<ConnectorInstance> Store::get_instance(const std::string& instance_id) {
  std::lock_guard lock(mutex_);
  Statement q(*this, std::string("SELECT ") + kInstanceColumns + " FROM connector_instances WHERE instance_id = ?");
  q.text(instance_id);
  if (!q.step()) return std::nullopt;
  return instance_row(q);
}

std::vector<ConnectorInstance> Store::list_instances() {
  std::lock_guard lock(mutex_);
  Statement q(*this, std::string("SELECT ") + kInstanceColumns + " FROM connector_instances ORDER BY created_at ASC");
  std::vector<ConnectorInstance> out;
  while (q.step()) out.push_back(instance_row(q));
  return out;
}

// Runs a statement with one text value and returns how many rows it changed. The count belongs to
// the latest write on the connection, so it is read here, before another statement can replace it.
// The caller holds the mutex and the transaction.
int Store::run_with(const std::string& sql, const std::string& value) {
  Statement s(*this, sql);
  s.text(value);
  s.run();
  return sqlite3_changes(db());
}

// Protects against a sync run that outlives its instance. The run passes the `created_at` it saw
// at its start; a missing row, or one with another time, means that the instance was deleted or
// made anew, and the throw rolls back the caller's transaction. Because the check runs inside that
// transaction, it and the write see the same state. Without a time nothing is checked.
void Store::require_instance(const std::string& instance_id, std::optional<double> created_at) {
  if (!created_at) return;
  Statement q(*this, "SELECT created_at FROM connector_instances WHERE instance_id = ?");
  q.text(instance_id);
  // The stored value was read back by the same run, so equality is exact.
  if (!q.step() || q.col_double(0) != *created_at) throw InstanceReplaced(instance_id);
}

// The schema declares no foreign keys, so nothing cascades and the sync states and items are
// deleted by hand, together with the instance or not at all. Those deletes run even when the
// instance row is missing; the result speaks for that row alone.
bool Store::delete_instance(const std::string& instance_id) {
  std::lock_guard lock(mutex_);
  Transaction tx(*this);
  bool existed = run_with("DELETE FROM connector_instances WHERE instance_id = ?", instance_id) > 0;
  run_with("DELETE FROM sync_state WHERE instance_id = ?", instance_id);
  run_with("DELETE FROM items WHERE instance_id = ?", instance_id);
  tx.commit();
  return existed;
}

// Replaces the whole row of one instance and capability. A field left empty in `state` clears the
// stored one, so a caller that wants to keep the cursor must pass it again.
SyncState Store::set_sync_state(SyncState state, std::optional<double> instance_created_at) {
  double now = now_seconds();
  std::lock_guard lock(mutex_);
  Transaction tx(*this);
  require_instance(state.instance_id, instance_created_at);
  Statement up(*this,
               "INSERT INTO sync_state (instance_id, capability, cursor, status, last_sync_at, last_error, updated_at) "
               "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(instance_id, capability) DO UPDATE SET cursor = "
               "excluded.cursor, status = excluded.status, last_sync_at = excluded.last_sync_at, last_error = "
               "excluded.last_error, updated_at = excluded.updated_at");
  up.text(state.instance_id)
      .text(state.capability)
      .text(state.cursor)
      .text(state.status)
      .real(state.last_sync_at)
      .text(state.last_error)
      .real(now);
  up.run();
  tx.commit();
  state.updated_at = now;
  return state;
}

std::optional<SyncState> Store::get_sync_state(const std::string& instance_id, const std::string& capability) {
  std::lock_guard lock(mutex_);
  Statement q(*this,
              "SELECT instance_id, capability, cursor, status, last_sync_at, last_error, updated_at FROM sync_state "
              "WHERE instance_id = ? AND capability = ?");
  q.text(instance_id).text(capability);
  if (!q.step()) return std::nullopt;
  SyncState s;
  s.instance_id = q.col_str(0);
  s.capability = q.col_str(1);
  s.cursor = q.col_text(2);
  s.status = q.col_str(3);
  s.last_sync_at = q.col_real(4);
  s.last_error = q.col_text(5);
  s.updated_at = q.col_double(6);
  return s;
}

namespace {

// Shared by the reads and the insert: `item_row` relies on the positions, and `upsert_item` on the
// order and on the count of 14, which its question marks repeat.
constexpr const char* kItemColumns =
    "item_id, instance_id, provider, capability, source_id, ts, author, thread_id, url, account, attendees, subject, "
    "body, created_at";

template <class Stmt>
RawItem item_row(const Stmt& q) {
  RawItem r;
  Item& it = r.item;
  it.item_id = q.col_str(0);
  it.instance_id = q.col_str(1);
  it.provider = q.col_str(2);
  it.capability = q.col_str(3);
  it.source_id = q.col_str(4);
  it.ts = q.col_double(5);
  it.author = q.col_text(6);
  it.thread_id = q.col_text(7);
  it.url = q.col_text(8);
  it.account = q.col_text(9);
  it.attendees = q.col_int(10);
  r.subject = q.col_blob(11);
  r.body = q.col_blob(12);
  it.created_at = q.col_double(13);
  return r;
}

// With `left_out`, a row that does not decrypt is left out and counted there; without, it throws.
std::vector<Item> decrypt_items(const ColumnCipher& cipher, std::vector<RawItem> rows,
                                std::int64_t* left_out = nullptr) {
  std::vector<Item> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    try {
      // The item is added to the result only after both fields are decrypted, so one bad field
      // leaves out the whole item and not just half of it.
      r.item.subject = cipher.dec(r.subject);
      r.item.body = cipher.dec(r.body);
    } catch (const StoreDecryptError&) {
      if (!left_out) throw;
      ++*left_out;
      continue;
    }
    out.push_back(std::move(r.item));
  }
  return out;
}

}  // namespace

// An item is recognised by its instance and `source_id`, not by `item_id`: a known pair keeps its
// stored id and `created_at`, whatever the caller filled in, and the returned item carries them.
// Encryption comes first and outside the lock, so a missing key throws before a transaction is
// opened.
Item Store::upsert_item(Item item, std::optional<double> instance_created_at) {
  std::optional<std::string> subject = cipher_->enc(item.subject);
  std::optional<std::string> body = cipher_->enc(item.body);
  double now = now_seconds();
  std::lock_guard lock(mutex_);
  Transaction tx(*this);
  require_instance(item.instance_id, instance_created_at);
  std::optional<std::pair<std::string, double>> existing;
  {
    Statement q(*this, "SELECT item_id, created_at FROM items WHERE instance_id = ? AND source_id = ?");
    q.text(item.instance_id).text(item.source_id);
    if (q.step()) existing.emplace(q.col_str(0), q.col_double(1));
  }
  // The columns from author to body, in the order both statements list them.
  auto bind_details = [&](Statement& st) {
    st.text(item.author).text(item.thread_id).text(item.url).text(item.account).integer(item.attendees);
    st.blob(subject).blob(body);
  };
  if (existing) {
    Statement up(*this,
                 "UPDATE items SET provider = ?, capability = ?, ts = ?, author = ?, thread_id = ?, url = ?, account = "
                 "?, attendees = ?, subject = ?, body = ? WHERE item_id = ?");
    up.text(item.provider).text(item.capability).real(item.ts);
    bind_details(up);
    up.text(existing->first);
    up.run();
    item.item_id = existing->first;
    item.created_at = existing->second;
  } else {
    // A new row keeps an id that the caller chose; an empty one gets a fresh id.
    if (item.item_id.empty()) item.item_id = new_store_id();
    item.created_at = now;
    Statement ins(*this, std::string("INSERT INTO items (") + kItemColumns +
                             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    ins.text(item.item_id).text(item.instance_id).text(item.provider).text(item.capability).text(item.source_id);
    ins.real(item.ts);
    bind_details(ins);
    ins.real(item.created_at);
    ins.run();
  }
  tx.commit();
  return item;
}

namespace {

// The statement of an item listing over `columns`; only fixed condition texts are joined, and
// `bind_item_query` binds every value in the same order.
std::string item_query_sql(const char* columns, const ItemQuery& query) {
  std::string sql = std::string("SELECT ") + columns + " FROM items";
  // With `capability`, `since` and `limit` set, the text ends in "WHERE capability = ? AND ts > ?
  // ORDER BY ts ASC LIMIT ?". `since` leaves out its own time, which suits going on from the last
  // item seen, while `from` and `until` include theirs.
  std::vector<std::string> conditions;
  if (query.instance_id) conditions.emplace_back("instance_id = ?");
  if (query.capability) conditions.emplace_back("capability = ?");
  if (query.since) conditions.emplace_back("ts > ?");
  if (query.from) conditions.emplace_back("ts >= ?");
  if (query.until) conditions.emplace_back("ts <= ?");
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  sql += query.newest_first ? " ORDER BY ts DESC" : " ORDER BY ts ASC";
  if (query.limit) sql += " LIMIT ?";
  return sql;
}

// Tests the same fields in the same order as `item_query_sql`. A condition added on one side only
// would shift each later value to the wrong question mark.
template <class Stmt>
void bind_item_query(Stmt& q, const ItemQuery& query) {
  if (query.instance_id) q.text(*query.instance_id);
  if (query.capability) q.text(*query.capability);
  if (query.since) q.real(*query.since);
  if (query.from) q.real(*query.from);
  if (query.until) q.real(*query.until);
  if (query.limit) q.integer(*query.limit);
}

}  // namespace

std::vector<Item> Store::list_items(const ItemQuery& query, std::int64_t* unreadable) {
  // Asks for a key that may have turned up since the last try, as `dec` does not ask by itself.
  // The result is not needed: plaintext rows read without a key, and encrypted ones then count as
  // left out.
  cipher_->refresh();
  std::vector<RawItem> rows;
  {
    std::lock_guard lock(mutex_);
    Statement q(*this, item_query_sql(kItemColumns, query));
    bind_item_query(q, query);
    while (q.step()) rows.push_back(item_row(q));
  }
  std::int64_t left_out = 0;
  std::vector<Item> out = decrypt_items(*cipher_, std::move(rows), &left_out);
  // Added to and not set, so one counter can run over several calls; the caller gives it its first
  // value. Null means that the count is not wanted.
  if (unreadable) *unreadable += left_out;
  return out;
}

std::vector<ItemStart> Store::list_item_starts(const ItemQuery& query) {
  // Both columns come before the content in the table's rows, so not even a long body's pages are
  // read.
  std::vector<ItemStart> out;
  // The id and the time are stored in plain form, so this listing needs no key and leaves no row
  // out.
  std::lock_guard lock(mutex_);
  Statement q(*this, item_query_sql("item_id, ts", query));
  bind_item_query(q, query);
  while (q.step()) out.push_back(ItemStart{q.col_str(0), q.col_double(1)});
  return out;
}

// Nullopt stands both for an unknown item and for a body stored as NULL. A body that does not
// decrypt throws here, whereas `list_items` would leave the item out.
std::optional<std::string> Store::item_body(const std::string& item_id) {
  std::optional<std::string> blob;
  {
    std::lock_guard lock(mutex_);
    Statement q(*this, "SELECT body FROM items WHERE item_id = ?");
    q.text(item_id);
    if (!q.step()) return std::nullopt;
    blob = q.col_blob(0);
  }
  cipher_->refresh();
  return cipher_->dec(blob);
}

// MAX over an empty table still gives one row, holding NULL, which `col_real` turns into nullopt.
// As `upsert_item` keeps `created_at` on an update, a new item moves this value and a rewritten
// one does not.
std::optional<double> Store::latest_item_change() {
  std::lock_guard lock(mutex_);
  Statement q(*this, "SELECT MAX(created_at) FROM items");
  if (!q.step()) return std::nullopt;
  return q.col_real(0);
}

std::optional<Item> Store::get_item(const std::string& item_id) {
  std::vector<RawItem> rows;
  {
    std::lock_guard lock(mutex_);
    Statement q(*this, std::string("SELECT ") + kItemColumns + " FROM items WHERE item_id = ?");
    q.text(item_id);
    if (q.step()) rows.push_back(item_row(q));
  }
  if (rows.empty()) return std::nullopt;
  cipher_->refresh();
  // Without a counter `decrypt_items` throws on a bad row and skips none, so the single row is
  // there when `front` is called.
  return decrypt_items(*cipher_, std::move(rows)).front();
}

namespace {

struct RawSummary {
  Summary summary;
  std::optional<std::string> body;
};

// Bound to the order of `kSummaryColumns`. The body stays a raw blob, to be decrypted once the
// lock is released.
template <class Stmt>
RawSummary summary_row(const Stmt& q) {
  RawSummary r;
  r.summary.summary_id = q.col_str(0);
  r.summary.item_id = q.col_text(1);
  r.summary.thread_id = q.col_text(2);
  r.summary.kind = q.col_str(3);
  r.body = q.col_blob(4);
  r.summary.model = q.col_text(5);
  r.summary.created_at = q.col_double(6);
  return r;
}

constexpr const char* kSummaryColumns = "summary_id, item_id, thread_id, kind, body, model, created_at";

}  // namespace

// Inserts and never replaces: a second summary of the same item stands beside the first, and a
// `summary_id` that is already taken breaks the primary key and throws StoreError. The body is
// encrypted before the lock is taken, so a missing key writes nothing.
Summary Store::add_summary(Summary summary) {
  std::optional<std::string> body = cipher_->enc(summary.body);
  if (summary.summary_id.empty()) summary.summary_id = new_store_id();
  summary.created_at = now_seconds();
  std::lock_guard lock(mutex_);
  Transaction tx(*this);
  Statement ins(*this, std::string("INSERT INTO summaries (") + kSummaryColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?)");
  ins.text(summary.summary_id)
      .text(summary.item_id)
      .text(summary.thread_id)
      .text(summary.kind)
      .blob(body)
      .text(summary.model)
      .real(summary.created_at);
  ins.run();
  tx.commit();
  return summary;
}

// Both ids given means that both must match, one given filters by that one, and neither lists the
// whole table. Item is bound before thread because the text for both names them in that order.
std::vector<Summary> Store::summaries_for(const std::optional<std::string>& item_id,
                                          const std::optional<std::string>& thread_id) {
  std::string sql = std::string("SELECT ") + kSummaryColumns + " FROM summaries";
  if (item_id && thread_id) {
    sql += " WHERE item_id = ? AND thread_id = ?";
  } else if (item_id) {
    sql += " WHERE item_id = ?";
  } else if (thread_id) {
    sql += " WHERE thread_id = ?";
  }
  sql += " ORDER BY created_at ASC";
  std::vector<RawSummary> rows;
  {
    std::lock_guard lock(mutex_);
    Statement q(*this, sql);
    if (item_id) q.text(*item_id);
    if (thread_id) q.text(*thread_id);
    while (q.step()) rows.push_back(summary_row(q));
  }
  cipher_->refresh();
  std::vector<Summary> out;
  for (auto& r : rows) {
    try {
      r.summary.body = cipher_->dec(r.body).value_or("");
    } catch (const StoreDecryptError&) {
      continue;  // left out, as in the listings
    }
    out.push_back(std::move(r.summary));
  }
  return out;
}

std::map<std::string, std::vector<Summary>> Store::summaries_for_items(const std::vector<std::string>& item_ids,
                                                                       std::int64_t* unreadable) {
  std::map<std::string, std::vector<Summary>> out;
  if (item_ids.empty()) return out;
  constexpr size_t kChunk = 900;  // below SQLite's default limit of bound parameters
  std::vector<RawSummary> rows;
  {
    std::lock_guard lock(mutex_);
    // With 2000 ids the loop runs three queries, of 900, 900 and 200 marks. One hold of the lock
    // covers them all, so no other call on this store can write in between.
    for (size_t start = 0; start < item_ids.size(); start += kChunk) {
      size_t n = std::min(kChunk, item_ids.size() - start);
      std::string marks;
      for (size_t i = 0; i < n; ++i) marks += i == 0 ? "?" : ", ?";
      Statement q(*this, std::string("SELECT ") + kSummaryColumns + " FROM summaries WHERE item_id IN (" + marks +
                             ") ORDER BY created_at ASC");
      for (size_t i = 0; i < n; ++i) q.text(item_ids[start + i]);
      while (q.step()) rows.push_back(summary_row(q));
    }
  }
  cipher_->refresh();
  for (auto& r : rows) {
    try {
      r.summary.body = cipher_->dec(r.body).value_or("");
    } catch (const StoreDecryptError&) {
      if (unreadable) ++*unreadable;
      continue;
    }
    // Copied before the next line moves the summary that holds it. An item without a readable
    // summary gets no entry in the map at all.
    std::string key = r.summary.item_id.value_or("");
    out[key].push_back(std::move(r.summary));
  }
  // The ORDER BY sorts within one query only. An id that occurs in two chunks brings its rows
  // twice, from separate queries, so each list is sorted again; summaries with equal times keep
  // the order in which they were read.
  for (auto& [id, list] : out)
    std::stable_sort(list.begin(), list.end(),
                     [](const Summary& a, const Summary& b) { return a.created_at < b.created_at; });
  return out;
}

// A link holds ids and a kind but no content, so the cipher plays no part and this works without a
// key. The schema does not tie the ids to other tables, so whether they exist is not checked here.
Link Store::add_link(Link link) {
  if (link.link_id.empty()) link.link_id = new_store_id();
  link.created_at = now_seconds();
  std::lock_guard lock(mutex_);
  Transaction tx(*this);
  Statement ins(
      *this, "INSERT INTO links (link_id, kind, item_id, task_id, meeting_id, created_at) VALUES (?, ?, ?, ?, ?, ?)");
  ins.text(link.link_id)
      .text(link.kind)
      .text(link.item_id)
      .text(link.task_id)
      .text(link.meeting_id)
      .real(link.created_at);
  ins.run();
  tx.commit();
  return link;
}

std::vector<Link> Store::links_for(const std::optional<std::string>& item_id, const std::optional<std::string>& task_id,
                                   const std::optional<std::string>& meeting_id) {
  std::string sql = "SELECT link_id, kind, item_id, task_id, meeting_id, created_at FROM links";
  // Pairs each condition with a pointer to its argument. The loop that writes the SQL and the one
  // that binds walk this same list, which keeps them in step: an item and a meeting give "WHERE
  // item_id = ? AND meeting_id = ?" and two binds. `*value` is the optional, `**value` its text.
  std::vector<std::pair<const char*, const std::optional<std::string>*>> conds = {
      {"item_id = ?", &item_id}, {"task_id = ?", &task_id}, {"meeting_id = ?", &meeting_id}};
  bool first = true;
  for (const auto& [cond, value] : conds) {
    if (!*value) continue;
    sql += first ? " WHERE " : " AND ";
    sql += cond;
    first = false;
  }
  sql += " ORDER BY created_at ASC";
  std::lock_guard lock(mutex_);
  Statement q(*this, sql);
  for (const auto& [cond, value] : conds)
    if (*value) q.text(**value);
  std::vector<Link> out;
  while (q.step()) {
    Link l;
    l.link_id = q.col_str(0);
    l.kind = q.col_str(1);
    l.item_id = q.col_text(2);
    l.task_id = q.col_text(3);
    l.meeting_id = q.col_text(4);
    l.created_at = q.col_double(5);
    out.push_back(std::move(l));
  }
  return out;
}

// Like `add_summary`, encrypts first and then inserts a new row. Two digests of the same period
// can stand side by side, since only the id has to be unique.
Digest Store::add_digest(Digest digest) {
  std::optional<std::string> body = cipher_->enc(digest.body);
  if (digest.digest_id.empty()) digest.digest_id = new_store_id();
  digest.created_at = now_seconds();
  std::lock_guard lock(mutex_);
  Transaction tx(*this);
  Statement ins(*this,
                "INSERT INTO digests (digest_id, period_start, period_end, body, created_at) VALUES (?, ?, ?, ?, ?)");
  ins.text(digest.digest_id).real(digest.period_start).real(digest.period_end).blob(body).real(digest.created_at);
  ins.run();
  tx.commit();
  return digest;
}

// Sorted by the end of the period, latest first, so a limit keeps the most recent digests. The
// limit counts rows before decryption: with a limit of 5 and one unreadable row among them, four
// come back and `unreadable` goes up by one.
std::vector<Digest> Store::list_digests(std::optional<std::int64_t> limit, std::int64_t* unreadable) {
  std::string sql =
      "SELECT digest_id, period_start, period_end, body, created_at FROM digests ORDER BY period_end DESC";
  if (limit) sql += " LIMIT ?";
  std::vector<std::pair<Digest, std::optional<std::string>>> rows;
  {
    std::lock_guard lock(mutex_);
    Statement q(*this, sql);
    if (limit) q.integer(*limit);
    while (q.step()) {
      Digest d;
      d.digest_id = q.col_str(0);
      d.period_start = q.col_double(1);
      d.period_end = q.col_double(2);
      d.created_at = q.col_double(4);
      rows.emplace_back(std::move(d), q.col_blob(3));
    }
  }
  cipher_->refresh();
  std::vector<Digest> out;
  for (auto& [d, blob] : rows) {
    try {
      d.body = cipher_->dec(blob).value_or("");
    } catch (const StoreDecryptError&) {
      if (unreadable) ++*unreadable;
      continue;
    }
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

struct RawProfile {
  VoiceProfile profile;
  std::optional<std::string> centroid;
};

constexpr const char* kProfileColumns = "profile_id, name, centroid, sample_count, created_at, updated_at";

template <class Stmt>
RawProfile profile_row(const Stmt& q) {
  RawProfile r;
  r.profile.profile_id = q.col_str(0);
  r.profile.name = q.col_str(1);
  r.centroid = q.col_blob(2);
  r.profile.sample_count = q.col_int(3).value_or(0);
  r.profile.created_at = q.col_double(4);
  r.profile.updated_at = q.col_double(5);
  return r;
}

// Averages two prints by their sample counts: {1.0} from 3 samples and {0.0} from 1 give {0.75}.
// An empty print has nothing to add, so the other comes back unchanged. The shorter length bounds
// the loop, and a total of zero is replaced by 1 to avoid a division by zero.
std::vector<double> weighted_mean(const std::vector<double>& a, std::int64_t na, const std::vector<double>& b,
                                  std::int64_t nb) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  double total = static_cast<double>(na + nb);
  if (total == 0) total = 1;
  size_t n = std::min(a.size(), b.size());
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = (a[i] * static_cast<double>(na) + b[i] * static_cast<double>(nb)) / total;
  return out;
}

}  // namespace

// Adds one sample to the profile with this name, or makes the profile with a count of 1. The name
// is compared after trimming and with case, so "Ann" and "ann" are two profiles. A throw from the
// cipher on either path rolls the transaction back and leaves the stored print as it was.
VoiceProfile Store::enroll_voice(const std::string& raw_name, const std::vector<double>& embedding) {
  std::string name = trim(raw_name);
  if (name.empty()) throw VoiceProfileError("voice profile name is required");
  double now = now_seconds();
  // The running average needs the stored print, so this one decrypts under the lock.
  std::lock_guard lock(mutex_);
  Transaction tx(*this);
  std::optional<RawProfile> found;
  {
    Statement q(*this, std::string("SELECT ") + kProfileColumns + " FROM voice_profiles WHERE name = ?");
    q.text(name);
    if (q.step()) found = profile_row(q);
  }
  VoiceProfile p;
  if (!found) {
    p.profile_id = new_store_id();
    p.name = name;
    p.centroid = embedding;
    p.sample_count = 1;
    p.created_at = p.updated_at = now;
    Statement ins(*this, std::string("INSERT INTO voice_profiles (") + kProfileColumns + ") VALUES (?, ?, ?, ?, ?, ?)");
    ins.text(p.profile_id).text(p.name).blob(cipher_->enc(centroid_text(p.centroid))).integer(p.sample_count);
    ins.real(p.created_at).real(p.updated_at);
    ins.run();
  } else {
    p = found->profile;
    std::vector<double> stored = centroid_of(cipher_->dec(found->centroid));
    // An empty print or a count of zero or less leaves nothing to average with, so the new
    // embedding is taken as it is.
    if (stored.empty() || p.sample_count <= 0) {
      p.centroid = embedding;
    } else {
      size_t n = std::min(stored.size(), embedding.size());
      p.centroid.assign(n, 0.0);
      double count = static_cast<double>(p.sample_count);
      // Running mean without the old samples: a stored 0.2 from 3 samples and a new 0.6 give (0.2
      // * 3 + 0.6) / 4 = 0.3. The count must still be the old one here and is raised afterwards.
      for (size_t i = 0; i < n; ++i) p.centroid[i] = (stored[i] * count + embedding[i]) / (count + 1);
    }
    p.sample_count += 1;
    p.updated_at = now;
    Statement up(*this,
                 "UPDATE voice_profiles SET centroid = ?, sample_count = ?, updated_at = ? WHERE profile_id = ?");
    up.blob(cipher_->enc(centroid_text(p.centroid))).integer(p.sample_count).real(p.updated_at).text(p.profile_id);
    up.run();
  }
  tx.commit();
  return p;
}

std::vector<VoiceProfile> Store::list_voice_profiles() {
  std::vector<RawProfile> rows;
  {
    std::lock_guard lock(mutex_);
    Statement q(*this, std::string("SELECT ") + kProfileColumns + " FROM voice_profiles ORDER BY name COLLATE NOCASE");
    while (q.step()) rows.push_back(profile_row(q));
  }
  std::vector<VoiceProfile> out;
  for (auto& r : rows) {
    // Nothing is caught here: a print that does not decrypt ends the whole call with
    // StoreDecryptError.
    r.profile.centroid = centroid_of(cipher_->dec(r.centroid));
    out.push_back(std::move(r.profile));
  }
  return out;
}

void Store::rename_voice_profile(const std::string& profile_id, const std::string& raw_name) {
  std::string name = trim(raw_name);
  if (name.empty()) throw VoiceProfileError("new name is required");
  std::lock_guard lock(mutex_);
  Transaction tx(*this);
  {
    // Leaving out the profile's own id lets it be renamed to the name it already has. The query
    // comes before the update so that a clash throws VoiceProfileNameTaken; the UNIQUE constraint
    // alone would give a general StoreError.
    Statement q(*this, "SELECT profile_id FROM voice_profiles WHERE name = ? AND profile_id <> ?");
    q.text(name).text(profile_id);
    if (q.step()) throw VoiceProfileNameTaken("a voice profile named '" + name + "' already exists");
  }
  Statement up(*this, "UPDATE voice_profiles SET name = ?, updated_at = ? WHERE profile_id = ?");
  up.text(name).real(now_seconds()).text(profile_id);
  up.run();
  // SQLite counts a matched row as changed even when the new values equal the old, so zero can
  // only mean that the id is unknown.
  if (sqlite3_changes(db()) == 0) throw NoSuchVoiceProfile();
  tx.commit();
}

// Folds the second profile into the first and deletes it in one transaction, so a failure midway
// neither loses samples nor counts them twice. The kept profile retains its id, name and
// `created_at`; an unknown id on either side throws and changes nothing.
VoiceProfile Store::merge_voice_profiles(const std::string& keep_id, const std::string& drop_id) {
  // With equal ids the steps below would double the count and then delete the only row.
  if (keep_id == drop_id) throw VoiceProfileError("cannot merge a profile into itself");
  std::lock_guard lock(mutex_);
  Transaction tx(*this);
  auto load = [&](const std::string& id) {
    Statement q(*this, std::string("SELECT ") + kProfileColumns + " FROM voice_profiles WHERE profile_id = ?");
    q.text(id);
    if (!q.step()) throw NoSuchVoiceProfile();
    RawProfile r = profile_row(q);
    r.profile.centroid = centroid_of(cipher_->dec(r.centroid));
    return r.profile;
  };
  VoiceProfile keep = load(keep_id);
  VoiceProfile drop = load(drop_id);
  keep.centroid = weighted_mean(keep.centroid, keep.sample_count, drop.centroid, drop.sample_count);
  // Comes after the mean, which needs the count from before the merge as its weight.
  keep.sample_count += drop.sample_count;
  keep.updated_at = now_seconds();
  {
    Statement up(*this,
                 "UPDATE voice_profiles SET centroid = ?, sample_count = ?, updated_at = ? WHERE profile_id = ?");
    up.blob(cipher_->enc(centroid_text(keep.centroid))).integer(keep.sample_count).real(keep.updated_at);
    up.text(keep.profile_id);
    up.run();
  }
  run_with("DELETE FROM voice_profiles WHERE profile_id = ?", drop_id);
  tx.commit();
  return keep;
}

bool Store::delete_voice_profile(const std::string& profile_id) {
  std::lock_guard lock(mutex_);
  Transaction tx(*this);
  bool deleted = run_with("DELETE FROM voice_profiles WHERE profile_id = ?", profile_id) > 0;
  tx.commit();
  return deleted;
}

// Replaces all speakers of the session: the old rows go and the new ones come in one transaction,
// so a reader finds either the old set or the new. An empty map just clears the session.
// Encrypting before the lock means that a missing key throws while the old rows are still in
// place.
void Store::set_session_speakers(const std::string& session_id,
                                 const std::map<std::string, std::vector<double>>& speakers) {
  std::vector<std::pair<std::string, std::optional<std::string>>> prints;
  for (const auto& [label, embedding] : speakers) prints.emplace_back(label, cipher_->enc(centroid_text(embedding)));
  double now = now_seconds();
  std::lock_guard lock(mutex_);
  Transaction tx(*this);
  run_with("DELETE FROM session_speakers WHERE session_id = ?", session_id);
  for (const auto& [label, blob] : prints) {
    Statement ins(*this, "INSERT INTO session_speakers (session_id, label, centroid, created_at) VALUES (?, ?, ?, ?)");
    ins.text(session_id).text(label).blob(blob).real(now);
    ins.run();
  }
  tx.commit();
}

std::map<std::string, std::vector<double>> Store::get_session_speakers(const std::string& session_id) {
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;
  {
    std::lock_guard lock(mutex_);
    Statement q(*this, "SELECT label, centroid FROM session_speakers WHERE session_id = ?");
    q.text(session_id);
    while (q.step()) rows.emplace_back(q.col_str(0), q.col_blob(1));
  }
  std::map<std::string, std::vector<double>> out;
  for (const auto& [label, blob] : rows) {
    std::vector<double> c = centroid_of(cipher_->dec(blob));
    // A label whose stored print reads as empty is left out, so the map may hold fewer labels than
    // the session has rows.
    if (!c.empty()) out[label] = std::move(c);
  }
  return out;
}

}  // namespace brelvo
