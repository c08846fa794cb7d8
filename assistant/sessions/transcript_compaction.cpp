/*
 * Rewrites a transcript in two passes. The first walks the lines, strips a leading stamp and a
 * known speaker label, and gathers the words into a list of turns; the second prints that list,
 * one line per turn. Merging looks at the last turn in the list and nowhere further back, so the
 * order of speech is kept.
 */
#include "sessions/transcript_compaction.h"

#include "common/text.h"
#include "sessions/session_files.h"

#include <optional>
#include <vector>

namespace brelvo {
namespace {

// "[HH:MM:SS]" with exactly two digits per field.
bool has_stamp(std::string_view line) {
  if (line.size() < 10 || line[0] != '[' || line[3] != ':' || line[6] != ':' || line[9] != ']') return false;
  for (size_t i : {1, 2, 4, 5, 7, 8}) {
    if (!is_ascii_digit(line[i])) return false;
  }
  return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

struct Turn {
  std::optional<std::string> speaker;
  std::string text;
};

}  // namespace

std::string compact_transcript(std::string_view text) {
  std::vector<Turn> turns;
  for (const std::string& raw : split_lines(text)) {
    std::string_view line = raw;
    if (trim(line).empty()) continue;
    std::string_view body = line;
    if (has_stamp(line)) {
      // Ten is the length of the stamp: "[12:34:56] You: hi" leaves " You: hi", and the loop below
      // drops the blank so that the label can match.
      body = line.substr(10);
      size_t skip = 0;
      while (skip < body.size() && (body[skip] == ' ' || body[skip] == '\t')) ++skip;
      body = body.substr(skip);
    }
    std::optional<std::string> speaker;
    std::string piece;
    if (starts_with(body, "You:")) {
      speaker = "You";
      piece = trim(body.substr(4));
    } else if (starts_with(body, "Others:")) {
      speaker = "Others";
      piece = trim(body.substr(7));
    } else {
      piece = trim(body);
    }
    if (piece.empty()) continue;
    // A piece without a speaker starts a turn of its own and also breaks a run: "You: a", "b",
    // "You: c" gives three lines, not two.
    if (speaker && !turns.empty() && turns.back().speaker == speaker) {
      turns.back().text += ' ';
      turns.back().text += piece;
    } else {
      turns.push_back(Turn{std::move(speaker), std::move(piece)});
    }
  }
  std::string out;
  for (const Turn& turn : turns) {
    if (!out.empty()) out += '\n';
    if (turn.speaker) {
      out += *turn.speaker;
      out += ": ";
    }
    out += turn.text;
  }
  return out;
}

}  // namespace brelvo
