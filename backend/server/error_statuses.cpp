#include "common/files.h"
#include "config/settings_changes.h"
#include "diagnostics/bundle.h"
#include "server/http.h"
#include "sessions/session_trash.h"
#include "tasks/queue_store.h"
#include "tasks/task.h"
#include "transcription/model_downloader.h"

namespace brelvo {

// One place for every area's failures; each route issue adds its area's rules here.
void register_error_statuses(ErrorMap& errors) {
  errors.add<NoSuchTask>(404);
  errors.add<InvalidStatus>(400, [](const InvalidStatus& e) { return std::string("invalid status: ") + e.what(); });
  errors.add<InvalidTransition>(409);
  errors.add<ExecutionInProgress>(409);
  errors.add<FieldNotAllowed>(400);
  errors.add<BundleError>(500,
                          [](const BundleError& e) { return std::string("could not write the bundle: ") + e.what(); });
  errors.add<SettingRefused>(400);
  errors.add<TrashError>(500);
  errors.add<transcription::DownloadBusy>(409);
  errors.add<FileError>(500, [](const FileError&) { return std::string("could not save the data file"); });
}

}  // namespace brelvo
