/*
 * Turns the exceptions of the backend's areas into HTTP statuses and answer texts. A rule gives a
 * type a fixed status, with a function where the text needs shaping, or takes the status from the
 * exception itself through `add_carrying`. Broadly, 404 stands for something that does not exist,
 * 409 for a clash with the present state and 503 for something unavailable just now.
 * `job_failure_status` serves failures of jobs apart from the map, and reads the status from the
 * exception alone.
 */
#include "audio/block_recorder.h"
#include "changes/change_service.h"
#include "common/files.h"
#include "common/json_text.h"
#include "config/settings_changes.h"
#include "diagnostics/bundle.h"
#include "executors/executors.h"
#include "jobs/job_service.h"
#include "llm/model_failure.h"
#include "llm/model_gate.h"
#include "recording/recording_service.h"
#include "server/data_lock.h"
#include "server/http.h"
#include "services/capture_service.h"
#include "services/engine_service.h"
#include "services/integration_service.h"
#include "services/mcp_service.h"
#include "services/session_service.h"
#include "services/settings_service.h"
#include "services/task_service.h"
#include "sessions/manifest.h"
#include "sessions/session_claims.h"
#include "sessions/session_edit.h"
#include "sessions/session_steps.h"
#include "sessions/session_trash.h"
#include "store/column_cipher.h"
#include "store/store.h"
#include "tasks/queue_store.h"
#include "tasks/task.h"
#include "transcription/model_downloader.h"
#include "watchdog/watchdog.h"

#include <filesystem>

namespace brelvo {

// One place for every area's failures; each route issue adds its area's rules here.
void register_error_statuses(ErrorMap& errors) {
  errors.add<NoSuchTask>(404);
  // The exception's own text is used as the rejected value, so "foo" is answered as "invalid
  // status: foo".
  errors.add<InvalidStatus>(400, [](const InvalidStatus& e) { return std::string("invalid status: ") + e.what(); });
  errors.add<InvalidTransition>(409);
  errors.add<ExecutionInProgress>(409);
  errors.add<NotApproved>(409);
  errors.add<FieldNotAllowed>(400);
  errors.add<StoreDecryptError>(500);
  errors.add<ContentKeyUnavailable>(503);
  // SQLite's own text and the file go to the log; the answer says what failed in plain words.
  errors.add<StoreError>(500, [](const StoreError& e) {
    // A full disk changes only the words here; the status stays 500. SessionMoveFailed below
    // changes the status as well.
    return std::string(e.disk_full() ? "could not save the change: no space is left on the disk"
                                     : "the integration store could not be read or changed");
  });
  errors.add<NoSuchVoiceProfile>(404);
  errors.add<VoiceProfileNameTaken>(409);
  errors.add<VoiceProfileError>(400);
  errors.add<BundleError>(500,
                          [](const BundleError& e) { return std::string("could not write the bundle: ") + e.what(); });
  errors.add<SettingRefused>(400);
  errors.add<SecretStoreRefused>(503);
  errors.add<TrashError>(500);
  errors.add<SessionBusy>(409);
  errors.add<BadSessionId>(400);
  errors.add<SessionNotFound>(404);
  errors.add<SessionEditError>(400);
  errors.add<SessionFileClash>(409);
  // 507 tells the client that space ran out, which the user can mend; other failed moves are a
  // plain 500.
  errors.add_carrying<SessionMoveFailed>([](const SessionMoveFailed& e) { return e.disk_full ? 507 : 500; });
  errors.add<audio::AudioFileLibraryMissing>(503);
  errors.add<ImportError>(422);
  errors.add<TaskConversionError>(422);
  // File and I/O failures say what could not be done; the path and system error go to the log.
  errors.add<FileError>(500, [](const FileError& e) {
    // `operation` completes the sentence, so throwers must word it as a bare verb phrase: "lock
    // the data folder" becomes "could not lock the data folder". An empty one falls back to the
    // general words.
    return "could not " + (e.operation.empty() ? std::string("read or write a data file") : e.operation);
  });
  // The exception's text names the folder and the holder's pid; the answer leaves both out.
  errors.add<DataFolderBusy>(500, [](const DataFolderBusy&) { return std::string("the data folder is in use"); });
  errors.add<std::filesystem::filesystem_error>(
      500, [](const std::filesystem::filesystem_error&) { return std::string("a file operation failed"); });
  // The answer blames a stored file, so code that parses JSON from a request must catch this error
  // itself, or the client gets a 500 for its own bad input.
  errors.add<json::parse_error>(
      500, [](const json::parse_error&) { return std::string("a stored file is not valid JSON"); });
  errors.add<transcription::DownloadBusy>(409);
  errors.add<EngineRequestRefused>(400);
  errors.add<EngineNotRunning>(503);
  errors.add<EnginePullBusy>(409);
  errors.add<recording::RecorderError>(409);
  errors.add<ModelBusy>(503);
  errors.add<NoSuchInstance>(404);
  errors.add<InstanceExists>(409);
  errors.add<IntegrationRefused>(400);
  // The thrower picks the status. The same field is read by `job_failure_status` below, so a
  // failed model call has one status in both places.
  errors.add_carrying<ModelCallFailed>([](const ModelCallFailed& e) { return e.status; });
  errors.add<UnknownSystemAudioSource>(
      400, [](const UnknownSystemAudioSource& e) { return "unknown system-audio source: " + quoted_literal(e.name); });
  errors.add<UnknownQuickNoteKind>(
      400, [](const UnknownQuickNoteKind& e) { return "unknown quick-note kind: " + quoted_literal(e.kind); });
  errors.add<RecordingRequestRefused>(400);
  errors.add<AudioDevicesUnavailable>(503);
  errors.add<QuickNoteRefused>(409);
  errors.add_carrying<SessionRefused>([](const SessionRefused& e) { return e.status; });
  errors.add<TaskNotFound>(404);
  errors.add<NoExecutionTool>(400);
  errors.add<FieldNameMissing>(400);
  errors.add<ReservedServerId>(400);
  errors.add<DuplicateServerId>(400);
  errors.add<ChangeWaitRefused>(503);
}

// Covers just the three types that hold a `status` field, tried in this order. A type with a fixed
// status in the map above is not looked up: DataFolderBusy, 500 there, gives nullopt here. A new
// exception that carries its own status needs a line here as well as an `add_carrying` rule.
std::optional<int> job_failure_status(const std::exception& e) {
  if (const auto* http = dynamic_cast<const HttpError*>(&e)) return http->status;
  if (const auto* refused = dynamic_cast<const SessionRefused*>(&e)) return refused->status;
  if (const auto* failed = dynamic_cast<const ModelCallFailed*>(&e)) return failed->status;
  return std::nullopt;
}

}  // namespace brelvo
