// Session manifests ("session-{id}.json"): whole-object reads, atomic writes, and a serialised
// read-modify-write so that two writers of one session never lose each other's keys.
// Safe from any thread; `update_manifest` also serialises against other processes.
#pragma once

#include "common/files.h"
#include "common/json_text.h"

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace brelvo {

// A session id that does not have the "%Y%m%d-%H%M%S" shape where a writer needs one.
struct BadSessionId : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Throws BadSessionId naming `id` unless it has the session id shape.
void check_session_id(std::string_view id);

// "session-{id}.json".
std::string manifest_file_name(std::string_view id);

// Path of "session-{id}.json" in `folder`; throws BadSessionId for a bad id.
fs::path manifest_path(const fs::path& folder, std::string_view id);

// The manifest object; an empty file reads as {}. nullopt when the id is bad or the file is
// missing, unreadable, not JSON, not an object, or a link leading out of the folder.
std::optional<json> read_manifest(const fs::path& folder, std::string_view id);

// The manifest object at `path`, for a caller that has already found it in its folder as a
// regular file: the last part is never followed when it is (or has since become) a link. nullopt
// as for `read_manifest`.
std::optional<json> read_manifest_file(const fs::path& path);

// As above; `opened` gets the status of the file read (left as it was when none was opened).
std::optional<json> read_manifest_file(const fs::path& path, struct stat& opened);

// Writes `manifest` (indented by 2, \u escapes, no final newline) through a temporary file and
// a rename; creates the folder when missing. Returns the path. Throws BadSessionId or FileError;
// a failed write leaves the old manifest whole.
fs::path write_manifest(const fs::path& folder, std::string_view id, const json& manifest);

// What a writer that finds no manifest starts from.
enum class ManifestStart {
  id_only,         // {id}
  id_and_started,  // {id, started_at}
};

// The starting object for `start`.
json new_manifest(std::string_view id, ManifestStart start);

// Reads the manifest (or the starting object when there is none), lets `change` edit it and
// writes it back, holding the session's manifest lock throughout so that concurrent updates of
// one session (threads or processes) apply one after the other. `change` should be quick and
// must not write a manifest itself (that would wait on its own lock). Returns the object
// written. Throws BadSessionId, FileError, or whatever `change` throws (then nothing is written).
json update_manifest(const fs::path& folder, std::string_view id, const std::function<void(json& manifest)>& change,
                     ManifestStart start = ManifestStart::id_only);

}  // namespace brelvo
