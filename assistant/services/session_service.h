// The sessions-and-jobs service: the saved sessions' library (listing, labels, speaker names,
// trash, combine, split, audio merge), the people known by voice, the notes, and the model work
// on a session (its summary, questions about it) that runs as a background job. It owns none of
// the stores it works on (the application keeps them and outlives it), only the library's
// listing kept in memory and the cancels of questions still being answered. Refusals throw
// SessionRefused with the status and text the user sees; the file, store, claim and model
// failures of the parts it uses pass through (model calls as ModelCallFailed). Safe from any
// thread: every store it uses guards itself, and the session claims keep long operations apart.
#pragma once

#include "common/json_text.h"
#include "llm/provider.h"
#include "notes/notes_store.h"
#include "services/facilities.h"
#include "sessions/session_claims.h"
#include "sessions/session_edit.h"
#include "sessions/session_files.h"
#include "sessions/session_index.h"
#include "sessions/session_questions.h"
#include "sessions/session_trash.h"
#include "store/store.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvo {

// A request refused, with the status its route answers (a background job reports it as its code).
class SessionRefused : public std::runtime_error {
 public:
  SessionRefused(int status, const std::string& detail) : std::runtime_error(detail), status(status) {}
  int status;
};

// What the service asks of the application around it.
struct SessionServiceHooks {
  // The session being recorded (starting, recording or stopping), or nullopt.
  std::function<std::optional<std::string>()> live_session_id;
  // Runs `work` as a background job on a thread named `thread_name`; the job's id at once.
  std::function<std::string(std::function<json()> work, const std::string& thread_name)> start_job;
  // The title of the calendar event (start, subject) that matches a session id, or nullopt.
  std::function<std::optional<std::string>(std::string_view session_id,
                                           const std::vector<std::pair<std::optional<double>, std::string>>& events)>
      meeting_title;
  // Called before each change on disk of a move into the trash or back (a test holds one there).
  FileStepHook file_steps;
};

// What naming a session's speakers did.
struct SpeakerNamesResult {
  json names;        // the names kept (trimmed, blank ones dropped)
  int enrolled = 0;  // voice prints newly enrolled under a name
};

// A question about one session or about all of them.
struct AskRequest {
  std::string session_id, question, scope, request_id;
};

class SessionService {
 public:
  // `index` is the library's listing in memory, which the service owns from now on.
  SessionService(Facilities& facilities, SessionClaims& claims, std::unique_ptr<SessionIndex> index,
                 std::shared_ptr<Store>& connector_store, NotesStore& notes, SessionServiceHooks hooks);

  // Reads the library in `folder` into memory, on the index's own thread; returns at once.
  void start_index(const std::filesystem::path& folder);
  // The request ids of questions cancelled while still being answered (each question drops its
  // own when it ends).
  std::size_t pending_ask_cancels() const;

  // Refuses an id that is not of the session id shape (BadSessionId).
  static void check_id(const std::string& id);

  // {"sessions": [...], "storage": {...}} as JSON text, each session written once by the library
  // index; a session without a label gets its meeting's title.
  std::string list_json() const;
  // The label kept (blank clears it), or nullopt.
  std::optional<std::string> set_label(const std::string& id, const std::string& label);
  // Names the session's numbered speakers: a name given to a speaker with a voice print enrols
  // that print under the name once; suggestions for named speakers are dropped.
  SpeakerNamesResult set_speaker_names(const std::string& id, const json& names);

  // {"trash": [...], "retention_days"} after the retention sweep.
  json trash() const;
  PurgeResult empty_trash();
  DeleteResult purge_trashed(const std::string& id);
  std::vector<std::string> restore(const std::string& id);
  TrashResult move_to_trash(const std::string& id);
  CombineResult combine(const std::vector<std::string>& ids, bool merge_audio);
  SplitResult split(const std::string& id, std::int64_t at_seconds);
  MergeAudioResult merge_audio(const std::string& id);
  // Purges the trashed sessions older than the configured retention and logs what went.
  PurgeResult sweep_expired_trash() const;

  // The transcript's text (made valid UTF-8); 404 without one, and 404 naming the link (logged
  // too) when the transcript's name is a symbolic link.
  std::string transcript(const std::string& id) const;
  // {"id", "track", "filename", "mime", "bytes", "b64"} of a track's audio as JSON text; 404
  // without one. The file is read in chunks and encoded straight into the one buffer, so an hour
  // of audio is never held twice.
  std::string audio_json(const std::string& id, const std::string& track) const;

  std::vector<VoiceProfile> people() const;
  VoiceProfile merge_people(const std::string& keep_id, const std::string& drop_id);
  void rename_person(const std::string& profile_id, const std::string& name);
  void remove_person(const std::string& profile_id);

  // Checks that the session can be summarised, then summarises it as a job; the job's id.
  std::string start_summary(const std::string& id);
  // Summarises a saved session with the language model and stores the summary in its manifest;
  // the summary record.
  json summarize(const std::string& id, bool auto_summary);

  // Checks the question, then answers it as a job; the job's id.
  std::string start_ask(AskRequest ask);
  // Answers the question and appends it to the session's thread: {"ok": true, "entry"}, or
  // {"ok": false, "cancelled": true} when its request id was cancelled meanwhile.
  json ask(const AskRequest& ask);
  // The answer of the question with this request id is no longer wanted.
  void cancel_ask(const std::string& request_id);
  // Forgets the session's questions.
  void clear_ask(const std::string& id);

  json notes() const;
  // How many notes went.
  std::size_t clear_notes();
  void remove_note(const std::string& id);

 private:
  // Logs that the session file `name` is a link and refuses the request with 404 saying so.
  [[noreturn]] void refuse_linked_file(const std::string& name, const char* during) const;
  void refuse_live(const std::vector<std::string>& ids, const std::string& detail) const;
  void refuse_recording(const std::string& id) const;
  void check_usable(const std::string& purpose) const;
  SessionClaims::Claim claim(const std::vector<std::string>& ids);
  void refuse_claimed(const std::string& id) const;
  void update_saved_manifest(const std::filesystem::path& folder, const std::string& id,
                             const std::function<void(json&)>& change);
  Corpus corpus_for(const AskRequest& ask, const AppConfig& config, const std::function<LLMProvider&()>& provider);
  bool ask_cancelled(const std::string& request_id) const;
  void forget_cancel(const std::string& request_id);
  Store& store() const;

  Facilities& f_;
  SessionClaims& claims_;
  std::shared_ptr<Store>& connector_store_;
  NotesStore& notes_;
  SessionServiceHooks hooks_;
  // Request ids of session questions whose answer is no longer wanted.
  mutable std::mutex ask_cancel_lock_;
  std::set<std::string> cancelled_asks_;
  // Last, so that its thread (the scans) ends first.
  std::unique_ptr<SessionIndex> index_;
};

}  // namespace brelvo
