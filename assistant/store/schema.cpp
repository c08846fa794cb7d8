#include "store/schema.h"

#include <array>

namespace brelvo {
namespace {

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
  for (int step = version + 1; step <= target; ++step) {
    exec_sql(db, "BEGIN IMMEDIATE");
    try {
      exec_sql(db, kMigrations[static_cast<size_t>(step - 1)]);
      // The version is our own constant; PRAGMA takes no bound parameters.
      exec_sql(db, "PRAGMA user_version = " + std::to_string(step));
      exec_sql(db, "COMMIT");
    } catch (...) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    version = step;
  }
  return version;
}

}  // namespace brelvo
