// What the questions about saved sessions read: the lexical terms of a question, the catalog of
// saved sessions the model routes over, the pick of sessions and the transcript corpus within
// its budget, and the calendar entry that gives a session its meeting context. Stateless (every
// call reads the folder afresh); safe from any thread.
#pragma once

#include "common/files.h"
#include "common/json_text.h"
#include "store/records.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

inline constexpr std::size_t ASK_HISTORY_TURNS = 8;
inline constexpr std::size_t ROUTE_MAXIMUM = 4;
inline constexpr std::size_t CORPUS_BUDGET = 240'000;  // code points
inline constexpr std::size_t CATALOG_SUMMARY_CHARS = 700;
inline constexpr std::size_t CATALOG_EXCERPT_CHARS = 600;
inline constexpr std::size_t LEXICAL_SLOTS = 2;
inline constexpr std::size_t SEARCH_TERMS = 6;
inline constexpr double CALENDAR_WINDOW_S = 900.0;
inline constexpr std::size_t AGENDA_CHARS = 1500;

// 8 to 64 characters from A-Z, a-z, 0-9 and "-".
bool is_request_id(std::string_view id);

// The lexical terms: maximal a-z0-9 runs of the lower-cased question, at least 4 long, no stop
// word, each once in order of first appearance; the first SEARCH_TERMS.
std::vector<std::string> question_terms(std::string_view question);

// `seconds` / 60 rounded to the nearest whole number, halves to even.
long long minutes_half_even(double seconds);

// A saved session's start (its id read as local time), in epoch seconds; nullopt for an id
// that does not read as a date and time.
std::optional<double> session_start_epoch(std::string_view session_id);

// One readable session of the catalog.
struct CatalogSession {
  std::string id;
  std::string header;  // "=== Session {when} ({id}) ==="
  std::string text;    // the trimmed transcript with the user's speaker names
  bool lexical_hit = false;
};

struct SessionCatalog {
  std::vector<CatalogSession> sessions;   // newest first
  std::string text;                       // the catalog entries, joined by line feeds
  std::vector<std::string> lexical_hits;  // ids, newest first
};

// Every saved session in `folder` with a readable, non-blank transcript, newest first, with
// its catalog entry; `terms` mark the lexical hits. Unreadable files are skipped.
SessionCatalog build_catalog(const fs::path& folder, const std::vector<std::string>& terms);

// Up to ROUTE_MAXIMUM ids, each once: the first LEXICAL_SLOTS hits, then the routed ids that
// are in the catalog, then the other hits; when nothing is picked, the newest sessions.
std::vector<std::string> pick_sessions(const SessionCatalog& catalog, const std::vector<std::string>& routed);

// The routed ids that name a catalog session, in order, each once.
std::vector<std::string> valid_routed_ids(const SessionCatalog& catalog, const std::vector<std::string>& routed);

struct Corpus {
  std::string text;
  std::size_t considered = 0;
  std::vector<std::string> read_ids;  // chronological
};

// The picked sessions' blocks ("{header}\n{text}") in pick order while their total stays within
// `budget` code points (the first always; the first misfit ends the adding), then sorted by id
// and joined by blank lines.
Corpus assemble_corpus(const SessionCatalog& catalog, const std::vector<std::string>& picked,
                       std::size_t budget = CORPUS_BUDGET);

// The item nearest to `start` within CALENDAR_WINDOW_S inclusive; the later one in the list wins
// a tie. Index into `times`, or nullopt.
std::optional<std::size_t> nearest_within_window(double start, const std::vector<double>& times);

struct MeetingContext {
  std::string text;                  // "Title: …" and, with a body, "Agenda / description: …"
  std::optional<std::string> title;  // the subject, none when empty
};

// The meeting context of a session from calendar items, or nullopt when none is near enough or
// the id does not read as a time.
std::optional<MeetingContext> meeting_context(std::string_view session_id, const std::vector<Item>& calendar_items);

}  // namespace brelvo
