/*
 * Keeps a small marker file per session whose name carries the session id and whose content is a
 * decimal count of failed tries, and strips the clocks from a saved transcript. Marking writes
 * empty content, so marking again starts the count over. Counting reads the file, adds one and
 * rewrites it, and the listing recovers the ids from the file names alone.
 */
#include "sessions/extraction_mark.h"

#include "common/text.h"
#include "sessions/manifest.h"
#include "sessions/session_files.h"

#include <cctype>
#include <sstream>

namespace brelvo {
namespace {

constexpr std::string_view kOwedPrefix = ".extract-";

fs::path owed_mark_path(const fs::path& folder, std::string_view id) {
  return folder / (std::string(kOwedPrefix) + std::string(id));
}

// "[HH:MM:SS] " at the start of a saved line.
bool starts_with_line_clock(const std::string& line) {
  // In "[01:02:03] hi" the clock fills indices 0 to 10, so the text starts at 11. The length test
  // has to come first to keep the fixed indices in range.
  if (line.size() < 11 || line[0] != '[' || line[9] != ']' || line[10] != ' ') return false;
  for (std::size_t i : {1, 2, 4, 5, 7, 8})
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
  return line[3] == ':' && line[6] == ':';
}

}  // namespace

void mark_extraction_owed(const fs::path& folder, std::string_view id) {
  check_session_id(id);
  write_file_atomic(owed_mark_path(folder, id), "");
}

int note_extraction_try(const fs::path& folder, std::string_view id) {
  check_session_id(id);
  const fs::path mark = owed_mark_path(folder, id);
  int tries = 0;
  // An empty or unreadable count is a mark without failed tries.
  const std::string text = trim(read_file(mark).value_or(""));
  // At most five digits are accepted, so stoi cannot overflow. Content such as "abc" or "123456"
  // counts as 0 and the mark becomes 1.
  if (!text.empty() && text.size() < 6 && text.find_first_not_of("0123456789") == std::string::npos)
    tries = std::stoi(text);
  ++tries;
  write_file_atomic(mark, std::to_string(tries));
  return tries;
}

void clear_extraction_owed(const fs::path& folder, std::string_view id) noexcept {
  if (!is_session_id(id)) return;
  std::error_code ec;
  fs::remove(owed_mark_path(folder, id), ec);
}

std::set<std::string> extraction_owed_sessions(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kOwedPrefix)) continue;
    const std::string id = name.substr(kOwedPrefix.size());
    if (is_session_id(id)) out.insert(id);
  }
  return out;
}

std::optional<std::string> transcript_for_extraction(const fs::path& folder, std::string_view id) {
  const std::optional<fs::path> path = transcript_path(folder, id);
  if (!path) return std::nullopt;
  const std::optional<std::string> saved = read_file(*path);
  if (!saved) return std::nullopt;
  std::istringstream lines(*saved);
  std::string text;
  bool first = true;
  for (std::string line; std::getline(lines, line);) {
    // The break goes before every line but the first, so "a\nb\n" comes back as "a\nb".
    if (!first) text += "\n";
    first = false;
    text += starts_with_line_clock(line) ? line.substr(11) : line;
  }
  return text;
}

}  // namespace brelvo
