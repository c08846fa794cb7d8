/*
 * Carries out the operations on saved sessions: listing, labels and speaker names, trash, combine,
 * split, audio, voice profiles, notes, summaries and questions to a model. Operations that move or
 * rewrite a session's files hold its claim while they work; a label or speaker names are written
 * after testing that nobody holds it. Summaries and questions are checked first so that refusals
 * come at once, then run as background jobs that call the model without a claim and take one only
 * to write the result into the manifest. Cancelled question ids are shared between request and job
 * threads under ask_cancel_lock_.
 */
#include "services/session_service.h"

#include "common/clock.h"
#include "common/ids.h"
#include "common/posix_io.h"
#include "common/text.h"
#include "llm/model_failure.h"
#include "llm/questions.h"
#include "llm/summaries.h"
#include "sessions/manifest.h"
#include "sessions/transcript_compaction.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

namespace brelvo {
namespace {

// Both texts are handed to claims_.refusal for the SessionBusy message: this one for requests that
// change a session directly, the next for manifest writes at the end of a job and for clear_ask.
constexpr const char* kBusy = "another operation is changing this session — try again when it has finished";
constexpr const char* kJobBusy = "the session is busy with another operation; try again when it has finished";
constexpr std::size_t MAX_CANCELLED_ASKS = 64;

using CalendarEvents = std::vector<std::pair<std::optional<double>, std::string>>;

// (start, subject) of the calendar events near enough to some session to give it a title: the
// store is asked only for the windows around the sessions' starts, so titles never depend on how
// many older items the store holds. Two queries whatever the number of sessions: the starts over
// all the windows' span (no content is read), then the items between the first and the last
// start that falls in a window, kept when they do.
CalendarEvents calendar_events_near(Store& store, const std::vector<std::string>& session_ids) {
  // With a window of 100 s, sessions starting at 1000, 1150 and 5000 give 900..1100, 1050..1250
  // and 4900..5100. Merging leaves 900..1250 and 4900..5100, sorted and without overlap, which the
  // binary search below depends on.
  std::vector<std::pair<double, double>> windows;
  for (const auto& id : session_ids) {
    if (auto start = session_start_epoch(id))
      windows.emplace_back(*start - CALENDAR_WINDOW_S, *start + CALENDAR_WINDOW_S);
  }
  std::sort(windows.begin(), windows.end());
  std::vector<std::pair<double, double>> merged;
  for (const auto& w : windows) {
    // Sorting by start means that a window can only touch the last merged one. The max keeps the
    // longer end, so a window lying inside another cannot shorten it.
    if (!merged.empty() && w.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, w.second);
    else
      merged.push_back(w);
  }
  CalendarEvents events;
  if (merged.empty()) return events;
  // Finds the first window that starts after ts; only the one before it can contain ts. For
  // windows 900..1250 and 4900..5100, ts 3000 lands after the first, whose end 1250 is too early,
  // so it is rejected. Both ends count as inside.
  auto in_window = [&](double ts) {
    auto after = std::upper_bound(merged.begin(), merged.end(), ts,
                                  [](double t, const std::pair<double, double>& w) { return t < w.first; });
    return after != merged.begin() && ts <= std::prev(after)->second;
  };
  ItemQuery query;
  query.capability = "calendar";
  query.from = merged.front().first;
  query.until = merged.back().second;
  std::optional<double> first, last;
  for (const ItemStart& start : store.list_item_starts(query)) {
    if (!in_window(start.ts)) continue;
    // Takes the first and last matching starts in the order the store gives them, so the narrowed
    // query below needs list_item_starts to run from early to late.
    if (!first) first = start.ts;
    last = start.ts;
  }
  if (!first) return events;
  query.from = first;
  query.until = last;
  // The narrowed span can still cover gaps between windows, so each item is tested again. Items
  // without a subject are dropped, since they could give no title.
  for (auto& item : store.list_items(query)) {
    if (item.subject && in_window(item.ts)) events.emplace_back(item.ts, std::move(*item.subject));
  }
  return events;
}

// A missing manifest, a manifest that is no object, a missing key and a value of another type all
// read as no value, so one odd manifest cannot make the whole listing fail.
std::optional<std::string> manifest_text(const std::optional<json>& meta, const char* key) {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto it = meta->find(key);
  if (it == meta->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reads the meeting title that summarize stores in its record when a calendar event matched. A
// summary without a match has no such key, and list_json then falls back to the calendar.
std::optional<std::string> summary_meeting(const std::optional<json>& meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto summary = meta->find("summary");
  if (summary == meta->end() || !summary->is_object()) return std::nullopt;
  auto meeting = summary->find("meeting");
  if (meeting == summary->end() || !meeting->is_string()) return std::nullopt;
  return meeting->get<std::string>();
}

// `text` written as a JSON string, or null, onto `out` (other than ASCII as it is).
void append_text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text)
    append_json_string(out, *text, false);
  else
    out += "null";
}

// Names with trimmed values; blank ones dropped.
json clean_names(const json& names) {
  json out = json::object();
  for (const auto& [label, value] : names.items()) {
    // Values that are not strings are skipped, not refused. A label whose name is blank is
    // therefore missing from the result, which is how a caller removes a speaker's name.
    if (!value.is_string()) continue;
    std::string name = trim(value.get<std::string>());
    if (!name.empty()) out[label] = name;
  }
  return out;
}

// Sets `key` to `value`, or drops it when `value` is empty.
void set_or_erase(json& manifest, const char* key, json value) {
  // Empty here means null, {} or []; a JSON string, even one without characters, counts as a value
  // and would be stored. Erasing keeps empty containers out of the manifest.
  if (value.empty())
    manifest.erase(key);
  else
    manifest[key] = std::move(value);
}

// The speakers named now and still named the same keep their enrolment.
json still_enrolled(const json& enrolled, const json& names) {
  // With S1 enrolled as Ana and S2 as Ben, and names now S1 Ana and S2 Bo, only S1 is kept. A
  // label no longer named compares null with its old name and drops out too.
  json kept = json::object();
  for (const auto& [label, name] : enrolled.items())
    if (names.value(label, json(nullptr)) == name) kept[label] = name;
  return kept;
}

// A suggestion has served its purpose once its label has a name. Those for unnamed labels stay,
// and the key goes away when none is left or when its value was no object.
void drop_named_suggestions(json& manifest, const json& names) {
  auto it = manifest.find("speaker_suggestions");
  if (it == manifest.end()) return;
  json kept = json::object();
  if (it->is_object())
    for (const auto& [label, s] : it->items())
      if (!names.contains(label)) kept[label] = s;
  set_or_erase(manifest, "speaker_suggestions", std::move(kept));
}

// Used by the summary and question entry points and by clear_ask, which answer a malformed id with
// a 400 refusal, where other methods call check_session_id.
void check_job_session_id(const std::string& id) {
  if (!is_session_id(id)) throw SessionRefused(400, "invalid session id: '" + id + "'");
}

// The transcript text; 404 without a file, 409 when it is blank.
std::string saved_transcript(const fs::path& folder, const std::string& id) {
  std::optional<fs::path> path = transcript_path(folder, id);
  std::optional<std::string> text = path ? read_file(*path) : std::nullopt;
  // No path and an unreadable file give the same 404. start_summary and start_ask call this
  // function only for its refusals and drop the text; the job reads the transcript again, because
  // it may have changed by then.
  if (!text) throw SessionRefused(404, "no saved transcript for this session");
  if (trim(*text).empty()) throw SessionRefused(409, "the transcript is empty");
  return *text;
}

// Null stands for no names. A value that is present is passed on whatever its type, so
// apply_speaker_names gets exactly what the manifest holds.
json speaker_names(const std::optional<json>& manifest) {
  if (manifest && manifest->is_object()) {
    auto it = manifest->find("speaker_names");
    if (it != manifest->end()) return *it;
  }
  return nullptr;
}

// The transcript with the speakers' names, as the model reads it.
std::string named_transcript(const fs::path& folder, const std::string& id, const std::string& text) {
  // One read of the manifest supplies both the names and the line labels, so the two belong to the
  // same state of the session.
  const std::optional<json> manifest = read_manifest(folder, id);
  return apply_speaker_names(text, speaker_names(manifest), line_labels_of(manifest));
}

// Calendar items near the session's start: the store is asked for that window only.
std::optional<MeetingContext> find_meeting(Store* store, const std::string& id) {
  std::optional<double> start = session_start_epoch(id);
  if (!start || !store) return std::nullopt;
  try {
    ItemQuery query;
    query.capability = "calendar";
    query.from = *start - CALENDAR_WINDOW_S;
    query.until = *start + CALENDAR_WINDOW_S;
    return meeting_context(id, store->list_items(query));
  } catch (const std::exception&) {
    // The meeting is only extra context for the summary: a failing store leaves it out and does
    // not fail the job.
    return std::nullopt;
  }
}

json ask_thread(const std::optional<json>& manifest) {
  // Always gives an array, empty without a usable thread, so callers need no null test. Entries
  // that are not objects are left out of what the model sees, but stay in the manifest.
  json thread = json::array();
  if (manifest && manifest->is_object()) {
    auto it = manifest->find("ask");
    if (it != manifest->end() && it->is_array()) {
      for (const auto& entry : *it) {
        if (entry.is_object()) thread.push_back(entry);
      }
    }
  }
  return thread;
}

// The last turns of the thread that the model sees again.
json recent_history(const json& history) {
  // Sizes are unsigned, so the comparison keeps a short thread from wrapping round to a huge skip.
  // If the limit were 3, a thread of 5 would skip 2 and return turns 2, 3 and 4, oldest first.
  std::size_t skip = history.size() > ASK_HISTORY_TURNS ? history.size() - ASK_HISTORY_TURNS : 0;
  json out = json::array();
  for (std::size_t i = skip; i < history.size(); ++i) out.push_back(history[i]);
  return out;
}

}  // namespace

SessionService::SessionService(Facilities& facilities, SessionClaims& claims, std::unique_ptr<SessionIndex> index,
                               std::shared_ptr<Store>& connector_store, NotesStore& notes, SessionServiceHooks hooks)
    : f_(facilities),
      claims_(claims),
      connector_store_(connector_store),
      notes_(notes),
      hooks_(std::move(hooks)),
      index_(std::move(index)) {}

void SessionService::start_index(const std::filesystem::path& folder) {
  index_->start(folder);
}

std::size_t SessionService::pending_ask_cancels() const {
  std::lock_guard lock(ask_cancel_lock_);
  return cancelled_asks_.size();
}

void SessionService::check_id(const std::string& id) {
  check_session_id(id);
}

Store& SessionService::store() const {
  return *connector_store_;
}

// Refuses a change to the session being recorded; the recorder's status is read once.
void SessionService::refuse_live(const std::vector<std::string>& ids, const std::string& detail) const {
  // Asks the hook once and compares that one answer with all the ids. With several ids, as for
  // combine, one live session among them refuses the whole operation.
  auto live = hooks_.live_session_id();
  if (live && std::find(ids.begin(), ids.end(), *live) != ids.end()) throw SessionRefused(409, detail);
}

void SessionService::refuse_recording(const std::string& id) const {
  // When nothing is being recorded the hook gives an empty optional, which equals no id, so the
  // call passes.
  if (hooks_.live_session_id() == id) throw SessionRefused(409, "session is currently recording — stop it first");
}

void SessionService::check_usable(const std::string& purpose) const {
  // Copies only the model settings out of the configuration. The purpose completes the sentence
  // shown to the user, as in the error followed by \"to summarize\".
  LLMConfig c = f_.config.read([](const AppConfig& a) { return a.llm; });
  if (auto error = c.usability_error(f_.secrets.get())) throw SessionRefused(409, *error + " " + purpose);
}

// Claims all the ids together or throws SessionBusy. The caller must keep the returned claim in a
// local variable until its file changes are done, because the claim's lifetime is what keeps other
// operations out.
SessionClaims::Claim SessionService::claim(const std::vector<std::string>& ids) {
  auto held = claims_.try_claim(ids);
  if (!held) throw SessionBusy(claims_.refusal(ids, kBusy));
  return std::move(*held);
}

// A manifest change while combine, split or an audio merge rewrites the session's files would be
// overwritten by their new manifest: refused instead.
void SessionService::refuse_claimed(const std::string& id) const {
  if (claims_.is_claimed(id)) throw SessionBusy(claims_.refusal({id}, kBusy));
}

// Writes a manifest change only while the session's transcript is still there, under the
// session's claim: a job that ends after its session was trashed, combined away or split must
// not leave a stray manifest behind.
void SessionService::update_saved_manifest(const fs::path& folder, const std::string& id,
                                           const std::function<void(json&)>& change) {
  auto held = claims_.try_claim({id});
  if (!held) throw SessionBusy(claims_.refusal({id}, kJobBusy));
  // Tested only after the claim is held: tested before, the transcript could be moved away by
  // another claimed operation between the test and the write.
  if (!transcript_path(folder, id) || !fs::exists(*transcript_path(folder, id)))
    throw SessionRefused(404, "no saved transcript for this session");
  update_manifest(folder, id, change);
}

std::string SessionService::list_json() const {
  SessionIndex::Listing listing = index_->list(f_.data_dir());
  CalendarEvents events;
  try {
    // Only sessions with neither a label nor a meeting in their summary need the calendar. When
    // every session has one of these, the store is not queried at all.
    std::vector<std::string> unnamed;
    for (const auto& s : listing.sessions)
      if (!manifest_text(s->entry.meta, "label") && !summary_meeting(s->entry.meta)) unnamed.push_back(s->entry.id);
    if (connector_store_ && !unnamed.empty()) events = calendar_events_near(*connector_store_, unnamed);
  } catch (const std::exception&) {
    events.clear();  // without the store, sessions just have no meeting titles
  }
  // Each entry as the index wrote it, then the keys of this answer: {"sessions": [...], "storage": {...}}
  // exactly as the JSON of these values is written.
  std::string out = "{\"sessions\": [";
  for (std::size_t i = 0; i < listing.sessions.size(); ++i) {
    const SessionIndex::Indexed& s = *listing.sessions[i];
    auto label = manifest_text(s.entry.meta, "label");
    std::optional<std::string> meeting;
    if (!label) {
      // A label wins over any meeting title, and the meeting is then written as null. Without a
      // label the title stored with the summary comes first, and the calendar events are the last
      // resort.
      meeting = summary_meeting(s.entry.meta);
      if (!meeting) meeting = hooks_.meeting_title(s.entry.id, events);
    }
    if (i > 0) out += ", ";
    // The index's text must be a JSON object with at least one member and without its closing
    // brace: the code goes on with a comma and the next key, and adds the brace itself after the
    // meeting.
    out += s.text;
    out += ", \"label\": ";
    append_text_or_null(out, label);
    out += ", \"meeting\": ";
    append_text_or_null(out, meeting);
    out += '}';
  }
  out += "], \"storage\": ";
  dump_into(out, listing.storage.to_json(), {.indent = -1, .ensure_ascii = false});
  out += '}';
  return out;
}

std::optional<std::string> SessionService::set_label(const std::string& id, const std::string& text) {
  check_session_id(id);
  std::string label = trim(text);
  refuse_claimed(id);
  // A text that is blank after trimming removes the label, and the empty result tells the caller
  // so. The session then shows its meeting title again, if it has one.
  update_manifest(f_.data_dir(), id, [&](json& m) {
    if (label.empty())
      m.erase("label");
    else
      m["label"] = label;
  });
  if (label.empty()) return std::nullopt;
  return label;
}

SpeakerNamesResult SessionService::set_speaker_names(const std::string& id, const json& given) {
  check_session_id(id);
  // The names given replace the saved ones as a whole: a label left out here loses its name, and
  // its enrolment with it.
  json names = clean_names(given);
  refuse_claimed(id);
  fs::path dir = f_.data_dir();
  json before = read_manifest(dir, id).value_or(json::object());
  json enrolled = before.value("speaker_enrolled", json::object());
  if (!enrolled.is_object()) enrolled = json::object();
  int count = 0;
  try {
    auto prints = store().get_session_speakers(id);
    for (const auto& [label, name] : names.items()) {
      auto print = prints.find(label);
      if (print == prints.end()) continue;
      // A print already enrolled under this same name is not enrolled again, so saving unchanged
      // names twice adds nothing to the voice profile and counts nothing. A changed name is
      // enrolled anew.
      if (enrolled.value(label, json(nullptr)) == name) continue;
      store().enroll_voice(name.get<std::string>(), print->second);
      // Noted right after each enrolment. If the store fails on the third speaker, the first two
      // stay recorded and counted, and the names themselves are still saved below.
      enrolled[label] = name;
      ++count;
    }
  } catch (const std::exception& e) {
    f_.diag.warn("voice_enroll_failed", json{{"error", e.what()}});
  }
  json kept_enrolled = still_enrolled(enrolled, names);
  update_manifest(dir, id, [&](json& m) {
    // Names, enrolments and suggestions change in one manifest update, so they are written
    // together and agree with each other.
    set_or_erase(m, "speaker_names", names);
    set_or_erase(m, "speaker_enrolled", kept_enrolled);
    drop_named_suggestions(m, names);
  });
  return SpeakerNamesResult{names, count};
}

PurgeResult SessionService::sweep_expired_trash() const {
  std::int64_t days = f_.config.read([](const AppConfig& c) { return c.trash_retention_days; });
  // Runs whenever the trash is listed and after a session is trashed. It logs only when something
  // was purged, so that ordinary listings leave no entries.
  PurgeResult purged = purge_expired_trash(f_.data_dir(), days);
  if (!purged.purged.empty()) {
    f_.diag.info("trash_auto_purged", json{{"count", purged.purged.size()},
                                           {"files", purged.files},
                                           {"bytes_freed", purged.bytes_freed},
                                           {"retention_days", days}});
  }
  return purged;
}

json SessionService::trash() const {
  // Sweeping first keeps expired sessions out of the answer. A failure of the sweep reaches the
  // caller here, whereas move_to_trash turns a TrashError into a warning.
  sweep_expired_trash();
  json trash = json::array();
  for (const auto& t : list_trash(f_.data_dir())) trash.push_back(t.to_json());
  std::int64_t days = f_.config.read([](const AppConfig& c) { return c.trash_retention_days; });
  return json{{"trash", std::move(trash)}, {"retention_days", days}};
}

PurgeResult SessionService::empty_trash() {
  PurgeResult purged = brelvo::empty_trash(f_.data_dir());
  if (!purged.purged.empty()) {
    f_.diag.info("trash_emptied",
                 json{{"count", purged.purged.size()}, {"files", purged.files}, {"bytes_freed", purged.bytes_freed}});
    f_.audit.log("trash_emptied", json{{"sessions", purged.purged}});
  }
  return purged;
}

DeleteResult SessionService::purge_trashed(const std::string& id) {
  check_session_id(id);
  // The claim is taken before deleting, so a restore of the same session cannot run alongside. The
  // 404 is decided by the result: nothing deleted means there was no such session in the trash.
  auto held = claim({id});
  DeleteResult gone = purge_trashed_session(f_.data_dir(), id);
  if (gone.deleted.empty()) throw SessionRefused(404, "no trashed session " + id);
  f_.diag.info("session_purged",
               json{{"session_id", id}, {"files", gone.deleted.size()}, {"bytes_freed", gone.bytes_freed}});
  f_.audit.log("session_purged", json{{"session_id", id}, {"files", gone.deleted}});
  return gone;
}

std::vector<std::string> SessionService::restore(const std::string& id) {
  check_session_id(id);
  auto held = claim({id});
  auto restored =
      restore_session(f_.data_dir(), id, SessionOpOptions{.now = std::nullopt, .before_change = hooks_.file_steps});
  f_.diag.info("session_restored", json{{"session_id", id}, {"files", restored.size()}});
  f_.audit.log("session_restored", json{{"session_id", id}});
  return restored;
}

TrashResult SessionService::move_to_trash(const std::string& id) {
  refuse_live({id}, "session is currently recording — stop it first");
  check_session_id(id);
  TrashResult trashed;
  {
    // The inner block limits the claim to the move itself; the sweep of older sessions and the log
    // entries need no hold on this one.
    auto held = claim({id});
    trashed =
        trash_session(f_.data_dir(), id, SessionOpOptions{.now = std::nullopt, .before_change = hooks_.file_steps});
  }
  try {
    sweep_expired_trash();
  } catch (const TrashError& e) {
    // The session is in the trash all the same; only the older ones stay a little longer.
    f_.diag.warn("trash_auto_purge_failed", json{{"error", e.what()}});
  }
  f_.diag.info("session_trashed",
               json{{"session_id", id}, {"files", trashed.trashed.size()}, {"deleted_at", trashed.deleted_at}});
  f_.audit.log("session_trashed", json{{"session_id", id}, {"files", trashed.trashed}});
  return trashed;
}

CombineResult SessionService::combine(const std::vector<std::string>& ids, bool merge_audio) {
  refuse_live(ids, "one of these sessions is currently recording — stop it first");
  // All source sessions are claimed at once, so none of them can be trashed, split or given a
  // summary while their files are being combined.
  auto held = claim(ids);
  CombineResult result = combine_sessions(f_.data_dir(), ids, merge_audio);
  f_.diag.info("sessions_combined", json{{"target", result.id},
                                         {"combined", result.combined_from.size()},
                                         {"audio_moved", result.audio_moved.size()},
                                         {"audio_merged", result.audio_merged}});
  f_.audit.log("sessions_combined", json{{"target", result.id}, {"combined_from", result.combined_from}});
  return result;
}

SplitResult SessionService::split(const std::string& id, std::int64_t at_seconds) {
  refuse_live({id}, "this session is currently recording — stop it first");
  auto held = claim({id});
  SplitResult result = split_session(f_.data_dir(), id, at_seconds);
  f_.diag.info("session_split",
               json{{"session_id", id}, {"new_id", result.new_id}, {"audio_split", result.audio_split}});
  f_.audit.log("session_split", json{{"session_id", id}, {"new_id", result.new_id}});
  return result;
}

MergeAudioResult SessionService::merge_audio(const std::string& id) {
  refuse_live({id}, "this session is currently recording — stop it first");
  auto held = claim({id});
  MergeAudioResult result = merge_session_audio(f_.data_dir(), id);
  f_.diag.info("session_audio_merged",
               json{{"target", result.id}, {"merged", result.audio_merged}, {"tracks", result.merged_tracks.size()}});
  // A call that found nothing to merge still leaves a diagnostic entry, but no audit entry,
  // because no file was merged.
  if (result.audio_merged)
    f_.audit.log("session_audio_merged", json{{"target", result.id}, {"tracks", result.merged_tracks}});
  return result;
}

void SessionService::refuse_linked_file(const std::string& name, const char* during) const {
  // The full path goes into the diagnostic log only; the text the user sees names just the file
  // and what to do about the link.
  const fs::path path = f_.data_dir() / name;
  f_.diag.warn("file_link_refused", json{{"path", path.string()}, {"during", during}});
  throw SessionRefused(404, name +
                                " in the data folder is a symbolic link, which the backend does not follow: "
                                "put the file itself in its place (or remove the link)");
}

std::string SessionService::transcript(const std::string& id) const {
  const std::string name = "transcript-" + id + ".txt";
  auto path = transcript_path(f_.data_dir(), id);
  std::optional<std::string> text;
  try {
    if (path) text = read_file(*path);
  } catch (const LinkRefused&) {
    refuse_linked_file(name, "transcript_read");  // swapped in since the check
  }
  // Tells a link apart from a missing file, so that the user learns why a transcript visible in
  // the folder does not open. The id is tested first because a file name is built from it, and
  // this method has not refused a malformed id before.
  if (!text && is_session_id(id) && is_link_in_folder(f_.data_dir(), name)) refuse_linked_file(name, "transcript_read");
  if (!text) throw SessionRefused(404, "transcript not found");
  return utf8_sanitize(*text);
}

std::string SessionService::audio_json(const std::string& id, const std::string& track) const {
  auto path = audio_path(f_.data_dir(), id, track);
  if (!path) throw SessionRefused(404, "recording not found");
  // Under its own name only: a link swapped in since the check is not followed.
  UniqueFd fd;
  try {
    fd.reset(open_no_follow(*path, O_RDONLY));
  } catch (const LinkRefused&) {
    throw SessionRefused(404, "recording not found");
  }
  struct stat st {};
  // Type and size come from the open descriptor, not from the path, so they describe the very file
  // that is read below, even if the name is given to another file meanwhile.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw SessionRefused(404, "recording not found");
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string body;
  // Base64 turns every 3 bytes, or a rest of 1 or 2, into 4 characters: 10 bytes need 4 groups, so
  // 16. The additional 256 leave room for the JSON around them, and a long recording is not copied
  // again and again while the text grows.
  body.reserve((size + 2) / 3 * 4 + 256);
  body += "{\"id\": ";
  append_json_string(body, id, true);
  body += ", \"track\": ";
  append_json_string(body, track, true);
  body += ", \"filename\": ";
  append_json_string(body, path->filename().string(), true);
  body += ", \"mime\": \"audio/flac\", \"bytes\": " + std::to_string(size) + ", \"b64\": \"";
  // 3 << 16 is 196608 bytes, which become 262144 characters. Padding in the middle of the text
  // would make it invalid base64, hence full chunks until the end.
  std::vector<char> chunk(3 << 16);  // a multiple of 3: only the last chunk is padded
  for (std::size_t offset = 0; offset < size;) {
    ssize_t n = pread_fully(fd.get(), chunk.data(), std::min(chunk.size(), size - offset), static_cast<off_t>(offset));
    if (n < 0) throw_file_error("read", *path);
    // The size was already written into the answer, so a file that ends early cannot be completed
    // truthfully and fails the request. Without this test the loop would never end, as the offset
    // would stand still. Bytes appended after the size was taken are not read.
    if (n == 0) throw FileError("read the recording", "the recording " + path->filename().string() + " shrank");
    base64_append(body, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::size_t>(n);
  }
  body += "\"}";
  return body;
}

std::vector<VoiceProfile> SessionService::people() const {
  return store().list_voice_profiles();
}

VoiceProfile SessionService::merge_people(const std::string& keep_id, const std::string& drop_id) {
  return store().merge_voice_profiles(keep_id, drop_id);
}

void SessionService::rename_person(const std::string& profile_id, const std::string& name) {
  store().rename_voice_profile(profile_id, name);
}

void SessionService::remove_person(const std::string& profile_id) {
  // The store's answer tells whether there was such a profile; deleting an unknown one is a 404,
  // not a silent success.
  if (!store().delete_voice_profile(profile_id)) throw SessionRefused(404, "no such person");
}

std::string SessionService::start_summary(const std::string& id) {
  check_job_session_id(id);
  refuse_recording(id);
  // The text is dropped; the call is here to refuse a missing or blank transcript before a job is
  // started.
  saved_transcript(f_.data_dir(), id);
  check_usable("to summarize");
  // The job keeps a plain pointer to this service, so the service must outlive the jobs it starts.
  // The id is copied into the job.
  return hooks_.start_job([this, id] { return json{{"ok", true}, {"summary", summarize(id, false)}}; }, "summarize");
}

json SessionService::summarize(const std::string& session_id, bool auto_summary) {
  const fs::path folder = f_.data_dir();
  std::string text = saved_transcript(folder, session_id);
  // Names are put in before compaction, so the compacted text the model reads already carries
  // them.
  std::string compacted = compact_transcript(named_transcript(folder, session_id, text));
  check_usable("to summarize");
  auto started = std::chrono::steady_clock::now();
  std::optional<MeetingContext> meeting = find_meeting(connector_store_.get(), session_id);

  AppConfig config = f_.config.snapshot();
  const LLMConfig& c = config.llm;
  std::string summary;
  std::string model = c.model;
  try {
    auto provider = build_provider(c, f_.secrets.get());
    // The provider's own model name replaces the configured one in the stored record. Failures are
    // reported with the configured name, because building the provider may be what failed.
    model = provider->model();
    SessionSummaryOptions options;
    options.prompt = prompt_override(config, "session_summary");
    options.max_tokens = config.session_summary_max_tokens;
    options.temperature = c.temperature;
    if (meeting) options.meeting_context = meeting->text;
    summary = summarize_session(*provider, compacted, options);
  } catch (...) {
    json fields{{"session_id", session_id},
                {"provider", c.provider},
                {"model", c.model},
                {"auto", auto_summary},
                {"ms", elapsed_ms(started)}};
    throw_model_failure(std::current_exception(),
                        ModelFailureContext{"summarize", "summarization failed: ", c.model, "session_summary_failed",
                                            std::move(fields)},
                        f_.diag, f_.log_dir);
  }
  // The test trims, but the summary is stored as the model wrote it. An empty one is refused
  // before the write, so it cannot replace an earlier good summary.
  if (trim(summary).empty()) throw SessionRefused(502, "the model returned an empty summary");

  json record{{"text", summary},
              {"created_at", utc_now_iso()},
              {"provider", c.provider},
              {"model", model},
              {"auto", auto_summary}};
  if (meeting && meeting->title) {
    record["meeting"] = *meeting->title;
    f_.diag.info("session_summary_meeting_matched", json{{"session_id", session_id}});
  }
  // The claim is taken only now, so the session stays free for other work during the slow model
  // call. The price is that the write can be refused, as busy or because the transcript is gone;
  // the success entries and the usage count below are then not reached.
  update_saved_manifest(folder, session_id, [&record](json& manifest) { manifest["summary"] = record; });
  f_.diag.info("session_summary",
               json{{"session_id", session_id}, {"auto", auto_summary}, {"ms", elapsed_ms(started)}});
  f_.audit.log("session_summarized", json{{"session_id", session_id}, {"auto", auto_summary}});
  f_.usage.increment("session_summaries");
  return record;
}

std::string SessionService::start_ask(AskRequest ask) {
  // Trimmed as cancel_ask trims its id, so that both sides compare the same text. The id may be
  // empty, and such a question cannot be cancelled.
  ask.request_id = trim(ask.request_id);
  check_job_session_id(ask.session_id);
  ask.question = trim(ask.question);
  if (ask.question.empty()) throw SessionRefused(400, "question must not be empty");
  if (ask.scope != "session" && ask.scope != "all") throw SessionRefused(400, "invalid scope: '" + ask.scope + "'");
  if (!ask.request_id.empty() && !is_request_id(ask.request_id))
    throw SessionRefused(400, "invalid request id: '" + ask.request_id + "'");
  refuse_recording(ask.session_id);
  check_usable("to ask questions");
  // Only a question about one session needs that session's transcript. For scope \"all\" the job
  // looks for transcripts itself and refuses when there are none.
  if (ask.scope == "session") saved_transcript(f_.data_dir(), ask.session_id);
  return hooks_.start_job([this, ask] { return this->ask(ask); }, "session-ask");
}

void SessionService::cancel_ask(const std::string& given) {
  const std::string request_id = trim(given);
  if (!is_request_id(request_id)) throw SessionRefused(400, "invalid request id: '" + request_id + "'");
  {
    std::lock_guard lock(ask_cancel_lock_);
    // Bounds what is left by cancels that arrive after their question has ended. With 64 ids held
    // the next is still added, making 65; the one after that empties the set first and is then the
    // only entry.
    if (cancelled_asks_.size() > MAX_CANCELLED_ASKS) cancelled_asks_.clear();
    cancelled_asks_.insert(request_id);
  }
  f_.diag.info("session_ask_cancel", json{{"request_id", request_id}});
}

bool SessionService::ask_cancelled(const std::string& request_id) const {
  if (request_id.empty()) return false;
  std::lock_guard lock(ask_cancel_lock_);
  return cancelled_asks_.count(request_id) > 0;
}

void SessionService::forget_cancel(const std::string& request_id) {
  if (request_id.empty()) return;
  std::lock_guard lock(ask_cancel_lock_);
  cancelled_asks_.erase(request_id);
}

// The one session's transcript, or the sessions the model routes the question to.
Corpus SessionService::corpus_for(const AskRequest& ask, const AppConfig& config,
                                  const std::function<LLMProvider&()>& provider) {
  const fs::path folder = f_.data_dir();
  if (ask.scope == "session") {
    Corpus corpus;
    corpus.text = named_transcript(folder, ask.session_id, trim(saved_transcript(folder, ask.session_id)));
    corpus.considered = 1;
    corpus.read_ids = {ask.session_id};
    return corpus;
  }
  std::vector<std::string> terms = question_terms(ask.question);
  // The question's terms go into building the catalog, so it also carries the sessions whose words
  // match; this works without the model.
  SessionCatalog catalog = build_catalog(folder, terms);
  if (catalog.sessions.empty()) throw SessionRefused(404, "no saved transcripts to ask about");
  std::vector<std::string> routed;
  try {
    RouteOptions options;
    options.prompt = prompt_override(config, "session_route");
    options.temperature = config.llm.temperature;
    // The model's choice passes through valid_routed_ids with the catalog before it is used. The
    // provider is requested inside the try, so a failure to build it counts as failed routing too.
    routed = valid_routed_ids(catalog, route_sessions(provider(), catalog.text, ask.question, options));
  } catch (const std::exception& e) {
    f_.diag.warn("session_ask_route_failed", json{{"error", e.what()}});
  }
  // After failed routing the routed list is empty, and the choice rests on the catalog alone. The
  // question is still answered instead of failing here.
  std::vector<std::string> picked = pick_sessions(catalog, routed);
  // The terms are the user's own words: only their number goes into the log.
  f_.diag.info("session_ask_routed", json{{"catalog", catalog.sessions.size()},
                                          {"terms", terms.size()},
                                          {"lexical", catalog.lexical_hits.size()},
                                          {"routed", routed.size()},
                                          {"picked", picked}});
  return assemble_corpus(catalog, picked);
}

json SessionService::ask(const AskRequest& ask) {
  auto started = std::chrono::steady_clock::now();
  // The request id leaves the cancel set when this answer ends, however it ends.
  struct CancelEntry {
    SessionService& svc;
    const std::string& id;
    // The guard is set up before the manifest, provider and transcripts are touched, so an
    // exception from any of them also runs this. It holds references only, which is enough because
    // the request outlives the function's locals.
    ~CancelEntry() { svc.forget_cancel(id); }
  } entry_guard{*this, ask.request_id};
  const fs::path folder = f_.data_dir();
  AppConfig config = f_.config.snapshot();
  const LLMConfig& c = config.llm;

  json history = ask_thread(read_manifest(folder, ask.session_id));
  std::unique_ptr<LLMProvider> provider;
  // Builds the provider on first use and shares it between routing and answering. If building
  // fails during routing the pointer stays empty, and the answer step tries again, this time
  // inside the block that reports model failures.
  auto use_provider = [&]() -> LLMProvider& {
    if (!provider) provider = build_provider(c, f_.secrets.get());
    return *provider;
  };
  Corpus corpus = corpus_for(ask, config, use_provider);

  auto cancelled_answer = [&](const char* stage) {
    f_.diag.info("session_ask_cancelled",
                 json{{"session_id", ask.session_id}, {"stage", stage}, {"ms", elapsed_ms(started)}});
    return json{{"ok", false}, {"cancelled", true}};
  };
  // A cancel does not interrupt a model call. It is looked for after the transcripts are gathered,
  // which spares the answering call, and again after the answer, which then is neither stored nor
  // counted.
  if (ask_cancelled(ask.request_id)) return cancelled_answer("before_answer");

  std::string answer;
  try {
    AskOptions options;
    options.prompt = prompt_override(config, "session_ask");
    options.max_tokens = config.session_ask_max_tokens;
    options.temperature = c.temperature;
    options.history = recent_history(history);
    answer = ask_transcripts(use_provider(), corpus.text, ask.question, options);
  } catch (...) {
    json fields{{"session_id", ask.session_id},
                {"scope", ask.scope},
                {"provider", c.provider},
                {"model", c.model},
                {"ms", elapsed_ms(started)}};
    throw_model_failure(
        std::current_exception(),
        ModelFailureContext{"answer that", "ask failed: ", c.model, "session_ask_failed", std::move(fields)}, f_.diag,
        f_.log_dir);
  }
  // Comes before the test for an empty answer, so a cancelled question ends as cancelled and not
  // as a model error.
  if (ask_cancelled(ask.request_id)) return cancelled_answer("after_answer");
  if (trim(answer).empty()) throw SessionRefused(502, "the model returned an empty answer");

  json entry{{"question", ask.question},
             {"answer", answer},
             {"scope", ask.scope},
             {"sessions_searched", corpus.considered},
             {"sessions_read", corpus.read_ids},
             {"created_at", utc_now_iso()},
             {"provider", c.provider},
             {"model", provider ? provider->model() : c.model}};
  std::size_t thread_len = 0;
  update_saved_manifest(folder, ask.session_id, [&](json& manifest) {
    // Starts from the thread in the manifest at the moment of writing, not from the history read
    // earlier: another answer stored during the model call would otherwise be lost. A value that
    // is no array is replaced by a new thread.
    json thread = manifest.contains("ask") && manifest["ask"].is_array() ? manifest["ask"] : json::array();
    thread.push_back(entry);
    thread_len = thread.size();
    manifest["ask"] = std::move(thread);
  });
  f_.diag.info("session_ask", json{{"session_id", ask.session_id},
                                   {"scope", ask.scope},
                                   {"considered", corpus.considered},
                                   {"read", corpus.read_ids.size()},
                                   {"thread_len", thread_len},
                                   {"ms", elapsed_ms(started)}});
  f_.usage.increment("session_asks");
  return json{{"ok", true}, {"entry", entry}};
}

void SessionService::clear_ask(const std::string& id) {
  check_job_session_id(id);
  const fs::path folder = f_.data_dir();
  std::optional<json> manifest = read_manifest(folder, id);
  // With no thread to clear the call succeeds without asking for the claim, so it is not refused
  // as busy when there is nothing to do.
  if (!manifest || !manifest->is_object() || !manifest->contains("ask")) return;
  auto held = claims_.try_claim({id});
  if (!held) throw SessionBusy(claims_.refusal({id}, kJobBusy));
  // Gone meanwhile (trashed): nothing to write.
  if (read_manifest(folder, id)) update_manifest(folder, id, [](json& m) { m.erase("ask"); });
}

json SessionService::notes() const {
  return notes_.all();
}

std::size_t SessionService::clear_notes() {
  // Counted before clearing, since the number is needed for the audit entry and the answer.
  std::size_t count = notes_.all().size();
  notes_.clear();
  f_.audit.log("notes_cleared", json{{"count", count}});
  return count;
}

void SessionService::remove_note(const std::string& id) {
  if (!notes_.remove(id)) throw SessionRefused(404, "note not found");
  f_.audit.log("note_deleted", json{{"id", id}});
}

}  // namespace brelvo
