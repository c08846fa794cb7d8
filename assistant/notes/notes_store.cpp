/*
 * Keeps the notes as one JSON array in memory and mirrors it to a file. The constructor loads the
 * file once; after that memory is the source and the file is only written. Each change builds a
 * new array, saves it and then replaces the old one, all under the lock, so a failed save leaves
 * memory as it was.
 */
#include "notes/notes_store.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/ids.h"
#include "common/text.h"
#include "diagnostics/diag_log.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace brelvo {
namespace {

// The notes of `text`, or nullopt when it is no array of note objects.
std::optional<json> parse_notes(const std::string& text) {
  // A blank file counts as an empty store, not as a damaged one.
  if (trim(text).empty()) return json::array();
  try {
    json value = parse_json(text);
    if (!value.is_array()) return std::nullopt;
    for (const auto& note : value) {
      if (!note.is_object()) return std::nullopt;
    }
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

NotesStore::NotesStore(fs::path path, DiagLog* log) : path_(std::move(path)) {
  load(log);
}

void NotesStore::load(DiagLog* log) {
  std::optional<std::string> text;
  std::string problem;
  try {
    text = read_file(path_);
    if (!text) return;  // no file yet
  } catch (const LinkRefused& e) {
    // Not ours to read or move: the first save puts our file in the link's place.
    if (log) log->warn("file_link_refused", json{{"path", e.path.string()}});
    return;
  } catch (const FileError&) {
    problem = "unreadable";
  }
  if (text) {
    if (auto notes = parse_notes(*text)) {
      notes_ = std::move(*notes);
      return;
    }
    problem = "unparsable";
  }
  // Keep the damaged file for the user instead of overwriting it at the next save.
  fs::path aside = corrupt_copy_path(path_);
  std::error_code ec;
  // The error_code overload keeps a failed rename from throwing out of the constructor; the log
  // line then carries the error in place of the new path.
  fs::rename(path_, aside, ec);
  if (log) {
    json fields = {{"path", path_.string()}, {"problem", problem}};
    if (ec) {
      fields["error"] = ec.message();
    } else {
      fields["moved_to"] = aside.string();
    }
    log->warn("notes_file_corrupt", fields);
  }
}

void NotesStore::save(const json& notes) const {
  try {
    write_file_atomic(path_, dumps_pretty(notes));
  } catch (FileError& e) {
    // Changes the exception in flight, and the bare throw passes on that same object with its type
    // intact.
    e.operation = "save the notes";
    throw;
  }
}

json NotesStore::add(const json& note) {
  if (!note.is_object()) throw std::invalid_argument("a note must be an object");
  json stored = note;
  auto now = std::chrono::system_clock::now();
  // Only absent keys are filled: an `id` present as null or a number stays, and `remove` matches
  // strings only.
  if (!stored.contains("id")) stored["id"] = new_note_id();
  if (!stored.contains("ts")) {
    double secs = std::chrono::duration<double>(now.time_since_epoch()).count();
    // 1700000000.126 becomes 1700000000.13.
    stored["ts"] = std::round(secs * 100.0) / 100.0;
  }
  if (!stored.contains("at")) stored["at"] = local_format(now, "%H:%M:%S");
  std::lock_guard lock(mutex_);
  json next = notes_;
  next.push_back(stored);
  save(next);
  notes_ = std::move(next);
  return stored;
}

json NotesStore::all() const {
  std::lock_guard lock(mutex_);
  return notes_;
}

bool NotesStore::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  json kept = json::array();
  for (const auto& note : notes_) {
    auto it = note.find("id");
    if (it != note.end() && it->is_string() && it->get_ref<const std::string&>() == id) continue;
    kept.push_back(note);
  }
  // Equal sizes mean that nothing matched, so the file is left untouched.
  if (kept.size() == notes_.size()) return false;
  save(kept);
  notes_ = std::move(kept);
  return true;
}

void NotesStore::clear() {
  std::lock_guard lock(mutex_);
  save(json::array());
  notes_ = json::array();
}

}  // namespace brelvo
