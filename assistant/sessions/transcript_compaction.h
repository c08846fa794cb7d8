// Shapes a saved transcript into a shorter text for the language model: time stamps dropped,
// consecutive lines of one speaker merged into a turn. No word is removed and the file is never
// touched. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace brelvo {

// One line per turn ("You: …", "Others: …", or the bare text of an unlabelled line), joined by
// single line feeds, no final line feed. Only "You:" and "Others:" open a labelled turn; other
// labels stay in the text and such lines are never merged. Blank input gives "".
std::string compact_transcript(std::string_view text);

}  // namespace brelvo
