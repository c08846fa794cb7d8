// Saved sessions in the data folder: the session id and track names, the transcript line, the
// listing and storage figures, safe resolution of a session's files, and display-only speaker
// names. Every call walks the folder afresh; only a `ManifestCache` keeps anything between calls
// (and `SessionIndex`, which keeps the whole listing). Safe from any thread.
#pragma once

#include "common/files.h"
#include "common/json_text.h"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvo {

// Exactly 8 ASCII digits, "-", 6 ASCII digits ("%Y%m%d-%H%M%S").
bool is_session_id(std::string_view id);

// Lower-case letters and digits, optionally "-" and digits ("you", "others-3").
bool is_track_name(std::string_view track);

// The id as local "YYYY-MM-DDTHH:MM:SS"; nullopt when it is no id or no valid date and time.
std::optional<std::string> session_start_iso(std::string_view id);

// Hours*3600 + minutes*60 + seconds of the id's time; 0 when `session_start_iso` would give nullopt.
int start_seconds_of_day(std::string_view id);

// Base name and block number of a track ("you-2" -> ("you", 2)); a name that does not fit
// gives (the name, or "audio" when empty; 1).
std::pair<std::string, std::uint64_t> track_parts(std::string_view track);

// A parsed transcript line "[HH:MM:SS] label: text", or "[HH:MM:SS] text" where lines carry no label.
struct LineParts {
  int seconds = 0;       // seconds of day from the clock
  std::string clock;     // "HH:MM:SS" as written
  std::string label;     // trimmed; empty on an unlabelled line
  std::string text;      // trimmed
  std::string raw_text;  // the text after the colon (or the clock) and its white space, as it stood
  bool labelled = true;
};

// The labels a session's lines can carry. The recorder writes no label on the lines of a
// microphone recorded alone; such a session's manifest lists the labels its lines do carry
// ("line_labels": [] or ["You", "Others"]). Without the list (every other session) a line's
// label is whatever stands before its first colon.
using LineLabels = std::optional<std::vector<std::string>>;

// The manifest key of that list.
inline constexpr const char* LINE_LABELS_KEY = "line_labels";

// The list a manifest holds; nullopt when it holds none (or no list of texts).
LineLabels line_labels_of(const std::optional<json>& manifest);

// The parts of a parsed line, or nullopt for a verbatim line. Without `labels`, a label before
// the first colon is required (label-less lines stay verbatim, unless their text holds a colon).
// With `labels`, a line is its clock, then one of those labels and a colon when it starts so,
// then its words (a colon in them included); a line with only a clock is verbatim.
std::optional<LineParts> line_parts(std::string_view line, const LineLabels& labels = std::nullopt);

struct TranscriptFile {
  std::string filename;
  std::uintmax_t bytes = 0;
};

struct AudioFile {
  std::string track;
  std::string filename;
  std::uintmax_t bytes = 0;
};

struct SessionEntry {
  std::string id;
  std::optional<std::string> started_at;
  std::optional<TranscriptFile> transcript;
  std::vector<AudioFile> audio;
  std::optional<json> meta;  // the manifest, when readable

  // {id, started_at, transcript: null | {filename, bytes}, audio: [{track, filename, bytes}], meta};
  // from an entry no longer needed, the manifest is moved rather than copied.
  json to_json() const&;
  json to_json() &&;
};

struct StorageUsage {
  std::int64_t total_bytes = 0;
  std::int64_t audio_bytes = 0;
  std::int64_t transcript_bytes = 0;
  std::int64_t sessions = 0;

  json to_json() const;
};

// Sorts audio as a listing does: by block number, then base name (tracks that do not fit count as
// block 1 under their whole name), then file name.
void sort_audio_files(std::vector<AudioFile>& audio);

// Every session with a transcript or an audio block directly in `folder`, newest first; audio
// ordered by block number, then base name. A session with only a manifest is not listed;
// sub-folders (the trash) are not entered. A missing folder gives an empty list; an unreadable
// folder throws FileError.
std::vector<SessionEntry> list_sessions(const fs::path& folder);

// The parsed manifests of the folders listed through it, each kept while its file is the one
// parsed: same name, device, inode, size, modification and change times. The stores replace a
// manifest through a temporary file and a rename, so a rewrite is a new inode even within one tick
// of the file system's clock; and since inode numbers are given out again, a file changed in the
// two seconds before a listing (by `now`, epoch seconds) is not kept but read again next time.
// Names gone from a folder are dropped at its next listing; only the few folders listed last are
// kept. Safe from any thread.
class ManifestCache {
 public:
  explicit ManifestCache(std::function<double()> now = {});  // none: the system clock
  ~ManifestCache();
  ManifestCache(const ManifestCache&) = delete;
  ManifestCache& operator=(const ManifestCache&) = delete;

  struct State;  // defined with the listing

 private:
  std::unique_ptr<State> state_;
  friend std::vector<SessionEntry> list_sessions(const fs::path& folder, ManifestCache& cache);
};

// As `list_sessions` above, with the same answer, reading again only the manifests that changed
// since `cache` last saw them.
std::vector<SessionEntry> list_sessions(const fs::path& folder, ManifestCache& cache);

// What a file directly in a data folder is, by its name alone: to the listing (a session's
// transcript, audio block or manifest) and to the storage figures.
struct FileRole {
  enum class Listed { no, transcript, audio, manifest };
  enum class Counted { no, audio, transcript, other };
  Listed listed = Listed::no;
  std::string id;     // the session of a listed file
  std::string track;  // of an audio block ("audio" for the single-file layout)
  Counted counted = Counted::no;
  std::optional<std::string> counted_session;  // the session id after the name's first "-"
};

// Counted: every "recording-*.flac" and echo-canceller capture "aec-{id}-{track}.raw" as audio,
// every "transcript-*.txt" as transcript, every "session-*.json" and damaged manifest kept aside
// ("session-{id}.json.corrupt-...") as other. Temporaries and other names count for nothing.
FileRole file_role(std::string_view name);

// A file directly in a folder as a listing takes it.
struct FolderFileStatus {
  bool regular = false;  // a regular file under its own name; a link is never taken
  bool link = false;     // the name is a symbolic link
  std::uintmax_t size = 0;
  struct stat st {};  // of the file itself when regular
};

// The status of `name` in `folder`, `dfd` an open descriptor of that folder.
FolderFileStatus folder_file_status(const fs::path& folder, int dfd, const char* name);

// Sizes of every file of the sessions directly in `folder`, as `file_role` counts them: audio
// blocks and raw captures, transcripts, manifests (these in `total_bytes` only); `sessions` is
// the number of distinct session ids among them. A missing folder gives zeros; an unreadable
// folder throws FileError.
StorageUsage storage_usage(const fs::path& folder);

// Paths of every regular file of the session directly in `folder`: transcript, manifest (and
// damaged manifests kept aside), the single-file recording, each block and the echo canceller's
// raw captures. Empty for a bad id or a missing folder.
std::vector<fs::path> session_files(const fs::path& folder, std::string_view id);

// "aec-{id}-{track}.raw": the echo canceller's raw capture of one track of a session with kept
// audio, while it records (kept after it only with verbose diagnostics). It is the session's
// audio, so it lives and goes with the session's files.
std::string debug_capture_name(std::string_view id, std::string_view track);

// Removes the raw captures directly in `folder` that belong to no session there (no
// transcript, manifest or block of their id), and those of the older unowned names
// "aec-debug-{track}.raw". Returns the names removed; a file that cannot be removed is left.
// Throws FileError when the folder cannot be read; a missing folder gives none.
std::vector<std::string> remove_stray_debug_captures(const fs::path& folder);

// The path (in the resolved folder) of the regular file `name` directly inside `folder`, or
// nullopt: names with "..", a folder part, an absolute path, and every symbolic link (wherever it
// leads) give nullopt. The folder itself may be a link. Never throws. A caller that opens the
// path opens it without following links (open_no_follow): a link may be swapped in meanwhile.
std::optional<fs::path> safe_file(const fs::path& folder, std::string_view name);

// Whether `name` directly inside `folder` is a symbolic link: what `safe_file` refuses, for the
// callers that tell the user why a file was not taken.
bool is_link_in_folder(const fs::path& folder, std::string_view name);

// "transcript-{id}.txt" through `safe_file`; nullopt for a bad id.
std::optional<fs::path> transcript_path(const fs::path& folder, std::string_view id);

// "recording-{id}-{track}.flac" through `safe_file`; nullopt for a bad id or track. The older
// single-file recording is never reached here.
std::optional<fs::path> audio_path(const fs::path& folder, std::string_view id, std::string_view track);

// The text with the labels of parsed lines replaced by the user's names (`names`: label to
// name; blank names ignored). Lines are joined with "\n" and a final line break is dropped;
// with no usable name the text comes back unchanged.
std::string apply_speaker_names(std::string_view text, const json& names, const LineLabels& labels = std::nullopt);

// Distinct parsed labels in order of first appearance (unlabelled lines have none).
std::vector<std::string> transcript_speakers(std::string_view text, const LineLabels& labels = std::nullopt);

// The text split at every line break ("\n", "\r\n", "\r", and the other Unicode line breaks);
// a final line break gives no empty last line.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace brelvo
