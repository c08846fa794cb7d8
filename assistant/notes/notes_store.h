// The notes captured during meetings (voice-trigger write-ups, questions for the user, quick
// summaries), kept in memory and rewritten whole to notes.json (owner-only) on every change.
// Safe from any thread: one re-entrant mutex serialises every operation with its save.
#pragma once

#include "common/files.h"
#include "common/json_text.h"

#include <mutex>
#include <string>

namespace brelvo {

class DiagLog;

class NotesStore {
 public:
  // Loads `path` when it exists. A file that cannot be read or parsed (or holds anything but an
  // array of objects) is moved aside as "notes.json.corrupt-{timestamp}" with a warn line on
  // `log`, and the store starts empty. Never throws.
  explicit NotesStore(fs::path path, DiagLog* log = nullptr);

  // Stores a copy of `note` (an object) with `id` (12 hex digits), `ts` (epoch seconds, 2
  // decimals) and `at` (local "%H:%M:%S") filled in where the key is absent, saves, and returns
  // the stored note. Throws std::invalid_argument for a non-object, FileError when the save
  // fails (nothing changes then: memory is replaced only after the file was written).
  json add(const json& note);

  // A copy of every note, oldest first.
  json all() const;

  // Drops every note with this id and saves; false (and no write) when none matched. Throws
  // FileError when the save fails.
  bool remove(const std::string& id);

  // Drops every note and saves the empty array. Throws FileError when the save fails.
  void clear();

  const fs::path& path() const { return path_; }

 private:
  void load(DiagLog* log);
  // Writes `notes` as the file; FileError names the operation.
  void save(const json& notes) const;

  fs::path path_;
  json notes_ = json::array();
  mutable std::recursive_mutex mutex_;
};

}  // namespace brelvo
