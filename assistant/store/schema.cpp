/*
 * Brings a connector database up to date, and can look inside one without opening it as a store.
 * `apply_migrations` reads the recorded version and runs the later entries of `kMigrations`, one
 * transaction each, through `exec_sql`, which turns SQLite's error codes into exceptions.
 * `encrypted_sample` stands apart: it opens a connection of its own, walks the content columns and
 * reports a database it cannot read through an empty `holds`. `file_holds_encrypted_values` is the
 * same scan with a limit of one.
 */
#include "store/schema.h"

#include <algorithm>
#include <array>
#include <functional>
#include <system_error>

namespace brelvo {
namespace {

// The position is the version: entry 0 makes version 1, entry 4 makes version 5. A schema change
// goes in as a new last entry together with a higher LATEST_VERSION, since a database that has
// passed a step does not run it again. Too many entries do not compile, but too few leave a null
// pointer at the end.
constexpr std::array<const char*, LATEST_VERSION> kMigrations = {
    // 1: the six tables and seven indexes.
    R"(CREATE TABLE connector_instances (
         instance_id TEXT PRIMARY KEY,
         provider TEXT NOT NULL,
         display_name TEXT NOT NULL DEFAULT '',
         capabilities TEXT NOT NULL DEFAULT '[]',
         sync_interval_min INTEGER NOT NULL DEFAULT 10,
         config TEXT NOT NULL DEFAULT '{}',
         auth_ref TEXT,
         created_at REAL NOT NULL,
         updated_at REAL NOT NULL);
       CREATE TABLE sync_state (
         instance_id TEXT NOT NULL,
         capability TEXT NOT NULL,
         cursor TEXT,
         status TEXT NOT NULL DEFAULT 'ok',
         last_sync_at REAL,
         last_error TEXT,
         updated_at REAL NOT NULL,
         PRIMARY KEY (instance_id, capability));
       CREATE TABLE items (
         item_id TEXT PRIMARY KEY,
         instance_id TEXT NOT NULL,
         provider TEXT NOT NULL,
         capability TEXT NOT NULL,
         source_id TEXT NOT NULL,
         ts REAL NOT NULL,
         author TEXT,
         thread_id TEXT,
         url TEXT,
         subject BLOB,
         body BLOB,
         created_at REAL NOT NULL,
         UNIQUE (instance_id, source_id));
       CREATE INDEX idx_items_inst_cap_ts ON items (instance_id, capability, ts);
       CREATE INDEX idx_items_thread ON items (thread_id);
       CREATE TABLE summaries (
         summary_id TEXT PRIMARY KEY,
         item_id TEXT,
         thread_id TEXT,
         kind TEXT NOT NULL DEFAULT 'item',
         body BLOB,
         model TEXT,
         created_at REAL NOT NULL);
       CREATE INDEX idx_summaries_item ON summaries (item_id);
       CREATE INDEX idx_summaries_thread ON summaries (thread_id);
       CREATE TABLE links (
         link_id TEXT PRIMARY KEY,
         kind TEXT NOT NULL,
         item_id TEXT,
         task_id TEXT,
         meeting_id TEXT,
         created_at REAL NOT NULL);
       CREATE INDEX idx_links_item ON links (item_id);
       CREATE INDEX idx_links_task ON links (task_id);
       CREATE INDEX idx_links_meeting ON links (meeting_id);
       CREATE TABLE digests (
         digest_id TEXT PRIMARY KEY,
         period_start REAL NOT NULL,
         period_end REAL NOT NULL,
         body BLOB,
         created_at REAL NOT NULL);)",
    // 2: the mailbox an item belongs to.
    "ALTER TABLE items ADD COLUMN account TEXT;",
    // 3: the attendee count of calendar events.
    "ALTER TABLE items ADD COLUMN attendees INTEGER;",
    // 4: persistent voice prints.
    R"(CREATE TABLE voice_profiles (
         profile_id TEXT PRIMARY KEY,
         name TEXT NOT NULL UNIQUE,
         centroid BLOB,
         sample_count INTEGER NOT NULL DEFAULT 0,
         created_at REAL NOT NULL,
         updated_at REAL NOT NULL);)",
    // 5: the voice print of each separated speaker of a saved session.
    R"(CREATE TABLE session_speakers (
         session_id TEXT NOT NULL,
         label TEXT NOT NULL,
         centroid BLOB,
         created_at REAL NOT NULL,
         PRIMARY KEY (session_id, label));)",
};

}  // namespace

StoreError sqlite_failure(sqlite3* db) {
  // The mask keeps the low byte, which is the primary code: SQLITE_CONSTRAINT_UNIQUE, 2067,
  // becomes SQLITE_CONSTRAINT, 19.
  return StoreError(sqlite3_errmsg(db), sqlite3_errcode(db) & 0xff);
}

void exec_sql(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message); rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw StoreError(text, rc & 0xff);
  }
}

int schema_version(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) != SQLITE_OK) throw sqlite_failure(db);
  int version = 0;
  if (sqlite3_step(stmt) == SQLITE_ROW) version = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  return version;
}

int apply_migrations(sqlite3* db, int target) {
  int version = schema_version(db);
  if (target > LATEST_VERSION) target = LATEST_VERSION;
  // A database at version 3 with target 5 runs steps 4 and 5. One already at or past the target
  // skips the loop, and its own version is returned.
  for (int step = version + 1; step <= target; ++step) {
    // IMMEDIATE takes the write lock at once, so a competing writer makes the step wait or fail
    // here and not halfway through its statements.
    exec_sql(db, "BEGIN IMMEDIATE");
    try {
      exec_sql(db, kMigrations[static_cast<size_t>(step - 1)]);
      // The version is our own constant; PRAGMA takes no bound parameters.
      exec_sql(db, "PRAGMA user_version = " + std::to_string(step));
      exec_sql(db, "COMMIT");
    } catch (...) {
      // Called directly because `exec_sql` could throw and so replace the error that is being
      // passed on.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    version = step;
  }
  return version;
}

// Gives one of three answers in `holds`: true when tokens were found, false when the look was
// complete and found none, empty when there is no verdict. It starts empty, so an early return
// after a failure leaves it that way.
EncryptedSample encrypted_sample(const std::filesystem::path& path, int limit) {
  EncryptedSample out;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (!ec) out.holds = false;
    return out;
  }
  if (std::filesystem::file_size(path, ec) == 0 && !ec) {
    out.holds = false;
    return out;
  }
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE: a file that went away meanwhile is not made again.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite may hand out a handle even when opening fails, so it is closed here too; closing a
    // null handle does nothing.
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  // Every content column of every version's tables; tables a version lacks are skipped.
  static constexpr std::array<std::array<const char*, 2>, 6> kContent = {{{"items", "subject"},
                                                                          {"items", "body"},
                                                                          {"summaries", "body"},
                                                                          {"digests", "body"},
                                                                          {"voice_profiles", "centroid"},
                                                                          {"session_speakers", "centroid"}}};
  // Runs `sql`; each row's first column goes to `row` when given. False when it failed.
  auto each_row = [db](const std::string& sql, const char* bound, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return false;
    if (bound) sqlite3_bind_text(stmt, 1, bound, -1, SQLITE_STATIC);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
    sqlite3_finalize(stmt);
    // The loop ends on whatever is not SQLITE_ROW. Only SQLITE_DONE means that the rows ran out,
    // so an error midway counts as failure even though earlier rows were already handed over.
    return rc == SQLITE_DONE;
  };
  bool readable = true;
  for (const auto& [table, column] : kContent) {
    bool present = false;
    readable = each_row("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", table,
                        [&](sqlite3_stmt*) { present = true; });
    if (!readable) break;
    if (!present) continue;
    // With a limit of 10 and 4 tokens in hand the next query asks for at most 6. The std::max
    // below keeps the number positive, as SQLite takes a negative LIMIT for no limit at all.
    const int left = limit - static_cast<int>(out.tokens.size());
    // Our own constant names: no bound parameter can name a table.
    readable = each_row(std::string("SELECT substr(") + column + ", 2) FROM " + table + " WHERE substr(" + column +
                            ", 1, 1) = x'01' LIMIT " + std::to_string(std::max(left, 1)),
                        nullptr, [&](sqlite3_stmt* stmt) {
                          const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
                          const int size = sqlite3_column_bytes(stmt, 0);
                          out.tokens.emplace_back(bytes ? std::string(bytes, static_cast<std::size_t>(size)) : "");
                        });
    if (!readable || static_cast<int>(out.tokens.size()) >= limit) break;
  }
  sqlite3_close(db);
  // A failed read with tokens in hand still proves that encrypted values exist; a failed read
  // without any proves nothing and leaves `holds` empty.
  if (readable || !out.tokens.empty()) out.holds = !out.tokens.empty();
  return out;
}

std::optional<bool> file_holds_encrypted_values(const std::filesystem::path& path) {
  return encrypted_sample(path, 1).holds;
}

}  // namespace brelvo
