// The model-hub cache on disk, in the layout that other tools share:
//   <HF_HOME>/hub/models--{owner}--{repo}/blobs/{etag}
//                                        /snapshots/{commit}/{file}  (relative link to the blob)
//                                        /refs/main                  (the commit of "main")
// and the checks that keep request texts from steering a path. Local only: nothing here touches
// the network. Pure functions over the file system, safe from any thread.
#pragma once

#include "common/files.h"

#include <optional>
#include <string>
#include <string_view>

namespace brelvo::transcription {

// The cache root: HF_HOME when set (a leading "~" meaning the home folder), else
// ".cache/huggingface" under the user's home folder.
fs::path hf_home();

// hf_home() / "hub": the folder that holds the repository folders.
fs::path hub_cache_dir();

// A well-formed "owner/repo" id: exactly one "/", each side 1..96 of [A-Za-z0-9._-], starting
// and ending with a letter or digit, with no "--" or ".." anywhere (so the folder name maps back
// to one id and nothing climbs out of the cache).
bool is_valid_repo_id(std::string_view id);

// A relative file path inside a repository: "/"-separated parts, none empty, "." or "..", no
// backslash, no control character, at most 255 bytes a part.
bool is_valid_repo_file(std::string_view path);

// A commit id as the hub gives it: 40 lower-case hex digits.
bool is_valid_commit(std::string_view commit);

// A blob name (the file's ETag without quotes): 1..128 of [A-Za-z0-9._-], not "." or "..".
bool is_valid_blob_name(std::string_view name);

// "models--" followed by the repository with every "/" replaced by "--". `repo` must be valid.
std::string repo_folder_name(std::string_view repo);

// hub_cache_dir() / repo_folder_name(repo). `repo` must be valid.
fs::path repo_cache_dir(std::string_view repo);

// The commit that refs/main of `repo` names; nullopt when absent, unreadable or malformed.
std::optional<std::string> cached_main_commit(std::string_view repo);

// snapshots/{main commit}/{file} when it resolves to a regular file; nullopt otherwise (invalid
// ids included). Never throws.
std::optional<fs::path> cached_file(std::string_view repo, std::string_view file);

// snapshots/{main commit} when it is a folder with at least one entry; nullopt otherwise. Never
// throws.
std::optional<fs::path> cached_snapshot(std::string_view repo);

}  // namespace brelvo::transcription
