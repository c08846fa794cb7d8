// The connector store's schema and its forward migrations, counted in `PRAGMA user_version`.
// Each step runs with its version number in one transaction, so an interrupted upgrade resumes
// at the first step not yet recorded. Call on one connection at a time.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo {

inline constexpr int LATEST_VERSION = 5;

// A failure of the database (open, statement, constraint); the text is SQLite's message.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
  StoreError(const std::string& message, int sqlite_code) : std::runtime_error(message), sqlite_code(sqlite_code) {}
  // SQLite's primary result code when SQLite failed; 0 for the store's own refusals.
  int sqlite_code = 0;
  // The disk (or the database's size limit) is full: the change could not be written.
  bool disk_full() const { return sqlite_code == SQLITE_FULL; }
};

// A StoreError with SQLite's message and primary result code for the last failure on `db`.
StoreError sqlite_failure(sqlite3* db);

// Runs the steps after the database's version up to `target` (at most LATEST_VERSION) and
// returns the version reached. A database at a higher version is used as it is. Throws
// StoreError; the database then stays at the last completed step.
int apply_migrations(sqlite3* db, int target = LATEST_VERSION);

// `PRAGMA user_version`. Throws StoreError.
int schema_version(sqlite3* db);

// Runs SQL text without parameters (our own constant statements only). Throws StoreError.
void exec_sql(sqlite3* db, const std::string& sql);

// Whether the database file at `path` holds a content value written encrypted (tag 0x01): false
// for a missing or empty file, nullopt when the file cannot be read. Opens a connection of its
// own and writes nothing.
std::optional<bool> file_holds_encrypted_values(const std::filesystem::path& path);

// Up to `limit` encrypted content values of the database at `path` (their tokens, the tag byte
// dropped). `holds` as `file_holds_encrypted_values` gives it; the tokens found before a read
// failed are kept.
struct EncryptedSample {
  std::optional<bool> holds;
  std::vector<std::string> tokens;
};
EncryptedSample encrypted_sample(const std::filesystem::path& path, int limit);

}  // namespace brelvo
