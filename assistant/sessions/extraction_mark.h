// Sessions whose action items are still owed: a hidden mark beside the session's files
// (".extract-{id}"), set before a finalize asks the model and removed once its extraction has
// ended, so that a start after a quit or a kill runs the extraction again. A try that failed only
// for a while (the model out of reach) keeps it, with the number of such tries. Also the
// text that extraction reads back from a saved transcript. Stateless; safe from any thread.
#pragma once

#include "common/files.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace brelvo {

// Marks `id`'s extraction as owed in `folder`. Throws BadSessionId or FileError.
void mark_extraction_owed(const fs::path& folder, std::string_view id);

// Counts one more failed try in `id`'s mark (made when missing) and gives the tries so far.
// Throws BadSessionId or FileError.
int note_extraction_try(const fs::path& folder, std::string_view id);

// Removes the mark; a missing mark or a bad id is fine. Never throws.
void clear_extraction_owed(const fs::path& folder, std::string_view id) noexcept;

// Ids of every marked session in `folder`; none for a missing or unreadable folder.
std::set<std::string> extraction_owed_sessions(const fs::path& folder);

// The saved transcript of `id` as the live stop hands it to extraction: its lines without their
// "[HH:MM:SS] " clock, joined by line breaks. nullopt when no transcript is saved. Throws
// FileError when it cannot be read.
std::optional<std::string> transcript_for_extraction(const fs::path& folder, std::string_view id);

}  // namespace brelvo
