/*
 * Turns a question and a folder of saved sessions into the text a model reads. The question's
 * terms go into build_catalog, which loads each usable transcript, marks the term hits and writes
 * a catalog entry. The ids routed from that catalog come back to pick_sessions, which blends them
 * with the hits, and assemble_corpus joins the chosen transcripts within a budget. The picking and
 * joining steps must get the same catalog, because they look ids up in it. Separately,
 * meeting_context matches a session's start time with the nearest calendar item.
 */
#include "sessions/session_questions.h"

#include "common/text.h"
#include "sessions/session_files.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>
#include <string_view>
#include <unordered_set>

namespace brelvo {
namespace {

const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words{
      "about",  "after",    "again", "all",        "also",        "and",       "any",       "anyone",    "anything",
      "are",    "around",   "asked", "back",       "been",        "before",    "being",     "between",   "both",
      "call",   "came",     "can",   "come",       "could",       "did",       "discuss",   "discussed", "does",
      "doing",  "done",     "down",  "during",     "each",        "else",      "ever",      "every",     "find",
      "found",  "from",     "gave",  "get",        "gets",        "give",      "goes",      "going",     "had",
      "happen", "happened", "has",   "have",       "having",      "hear",      "heard",     "here",      "hers",
      "him",    "his",      "how",   "into",       "just",        "know",      "last",      "like",      "look",
      "made",   "make",     "many",  "may",        "meeting",     "mention",   "mentioned", "mentions",  "more",
      "most",   "much",     "must",  "name",       "need",        "never",     "next",      "not",       "now",
      "once",   "one",      "only",  "other",      "our",         "ours",      "out",       "over",      "please",
      "recent", "recently", "said",  "same",       "say",         "says",      "see",       "session",   "sessions",
      "she",    "should",   "show",  "some",       "someone",     "something", "such",      "talk",      "talked",
      "tell",   "than",     "that",  "thats",      "the",         "their",     "them",      "then",      "there",
      "these",  "they",     "thing", "things",     "think",       "this",      "those",     "through",   "time",
      "times",  "told",     "took",  "transcript", "transcripts", "until",     "upon",      "very",      "want",
      "was",    "way",      "well",  "went",       "were",        "what",      "when",      "where",     "which",
      "while",  "who",      "whom",  "why",        "will",        "with",      "within",    "would",     "year",
      "you",    "your"};
  return words;
}

// Only ASCII counts, so each byte of an accented letter ends a run: "café" yields "caf", which
// question_terms then drops as too short.
bool is_term_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Turns each run of whitespace into one space, also at the start and end, where a single space can
// remain.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (char c : text) {
    if (is_ascii_space(c)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out += c;
      in_space = false;
    }
  }
  return out;
}

// False for strings and null as well as for zero, so build_catalog leaves such a fact out of the
// entry.
bool nonzero_number(const json& value) {
  return value.is_number() && value.get<double>() != 0.0;
}

// Prints a whole-valued double without its fraction: 1234.0 gives "1234", while 12.5 keeps its
// JSON form. The 1e15 bound keeps the cast well inside the range of long long.
std::string number_text(const json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  double v = value.get<double>();
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return value.dump();
}

// Checks the type at every level, since the manifest is read from disk and may have another shape.
// An empty result makes build_catalog fall back to an excerpt.
std::string summary_text(const json& manifest) {
  if (!manifest.is_object()) return "";
  auto it = manifest.find("summary");
  if (it == manifest.end() || !it->is_object()) return "";
  auto text = it->find("text");
  if (text == it->end() || !text->is_string()) return "";
  return trim(text->get<std::string>());
}

}  // namespace

bool is_request_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::vector<std::string> question_terms(std::string_view question) {
  std::string lower = unicode_lower(question);
  std::vector<std::string> terms;
  std::set<std::string> seen;
  size_t i = 0;
  // Stops as soon as enough terms are kept, so words late in a long question may never be looked
  // at. "What did we decide about budget 2024" gives decide, budget and 2024: "what" and "about"
  // are stop words, and "did" and "we" are too short.
  while (i < lower.size() && terms.size() < SEARCH_TERMS) {
    if (!is_term_char(lower[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < lower.size() && is_term_char(lower[i])) ++i;
    std::string run = lower.substr(start, i - start);
    // The insert comes last, so just the runs that pass the other two tests are remembered. The
    // scan index is already past the run here, so continuing cannot loop on it.
    if (run.size() < 4 || stop_words().count(run) || !seen.insert(run).second) continue;
    terms.push_back(std::move(run));
  }
  return terms;
}

long long minutes_half_even(double seconds) {
  // Relies on the default floating-point rounding mode, which sends halves to the even neighbour:
  // 150 s is 2.5 and gives 2, 210 s is 3.5 and gives 4.
  return static_cast<long long>(std::nearbyint(seconds / 60.0));
}

std::optional<double> session_start_epoch(std::string_view session_id) {
  // Must come before the conversions below, because std::stoi throws on text that does not start
  // with a number. Anything after the first 15 characters is ignored.
  if (!session_start_iso(session_id.substr(0, 15))) return std::nullopt;
  std::string id(session_id.substr(0, 15));
  std::tm tm{};
  // The fields sit at fixed places: in "20240305-143000" the date fills positions 0 to 7, position
  // 8 is skipped, and the time starts at 9. The tm structure counts years from 1900 and months
  // from 0.
  tm.tm_year = std::stoi(id.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(id.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(id.substr(6, 2));
  tm.tm_hour = std::stoi(id.substr(9, 2));
  tm.tm_min = std::stoi(id.substr(11, 2));
  tm.tm_sec = std::stoi(id.substr(13, 2));
  // A negative value makes mktime work out itself whether daylight saving time applied at that
  // local time.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(t);
}

// Each session passes through in listing order, and its entry and its CatalogSession are added
// together at the end of the loop. A session skipped on the way therefore appears in neither the
// text nor the list.
SessionCatalog build_catalog(const fs::path& folder, const std::vector<std::string>& terms) {
  SessionCatalog catalog;
  std::vector<std::string> entries;
  for (const SessionEntry& entry : list_sessions(folder)) {
    if (!entry.transcript) continue;
    std::optional<std::string> raw;
    try {
      // A link the listing let through stays in the folder: read what it names.
      auto path = safe_file(folder, entry.transcript->filename);
      if (path) raw = read_file(*path);
    } catch (const FileError&) {
      // One bad file costs just its own session; the rest of the catalog is still built.
      continue;
    }
    if (!raw) continue;
    std::string trimmed = trim(*raw);
    if (trimmed.empty()) continue;
    // A session without metadata gets an empty object, so the lookups below need no separate case
    // for it.
    json manifest = entry.meta.value_or(json::object());
    json names = manifest.is_object() && manifest.contains("speaker_names") ? manifest["speaker_names"] : json(nullptr);

    CatalogSession session;
    session.id = entry.id;
    std::string when = entry.started_at.value_or(entry.id);
    session.header = "=== Session " + when + " (" + entry.id + ") ===";
    // The text uses the user's speaker names, while the term search below runs on the raw
    // transcript. A name that exists only in the manifest therefore does not make a hit.
    session.text = apply_speaker_names(trimmed, names, line_labels_of(entry.meta));

    std::vector<std::string> bits{"id: " + entry.id, "started: " + when};
    if (manifest.is_object()) {
      auto duration = manifest.find("duration_seconds");
      if (duration != manifest.end() && nonzero_number(*duration))
        bits.push_back(std::to_string(minutes_half_even(duration->get<double>())) + " min");
      auto words = manifest.find("words_total");
      if (words != manifest.end() && nonzero_number(*words)) bits.push_back(number_text(*words) + " words");
    }
    if (!terms.empty()) {
      std::string collapsed = alnum_lower(*raw);
      std::vector<std::string> found;
      for (const auto& term : terms) {
        // A plain substring test: the term "plan" also hits a text that holds "planning".
        if (collapsed.find(term) != std::string::npos) found.push_back(term);
      }
      if (!found.empty()) {
        session.lexical_hit = true;
        // Ids are added in listing order, and pick_sessions depends on that order when it takes
        // the first hits.
        catalog.lexical_hits.push_back(entry.id);
        std::string joined;
        for (const auto& term : found) joined += (joined.empty() ? "" : ", ") + term;
        bits.push_back("transcript contains: " + joined);
      }
    }
    std::string description;
    std::string summary = summary_text(manifest);
    if (!summary.empty()) {
      description = "summary: " + utf8_head(summary, CATALOG_SUMMARY_CHARS);
    } else {
      description = "excerpt: " + utf8_head(session.text, CATALOG_EXCERPT_CHARS);
      // Above 1200 code points the first 600 and the last 600 cannot overlap. A text of 1000 shows
      // just its first 600.
      if (code_point_count(session.text) > 2 * CATALOG_EXCERPT_CHARS)
        description += " […] " + utf8_tail(session.text, CATALOG_EXCERPT_CHARS);
    }
    std::string line = "- ";
    for (size_t i = 0; i < bits.size(); ++i) line += (i ? " | " : "") + bits[i];
    // Collapsing removes line feeds from the summary or excerpt, so the description stays on one
    // indented line below the facts.
    line += "\n  " + collapse_whitespace(description);
    entries.push_back(std::move(line));
    catalog.sessions.push_back(std::move(session));
  }
  for (size_t i = 0; i < entries.size(); ++i) catalog.text += (i ? "\n" : "") + entries[i];
  return catalog;
}

// Routed ids come from outside the catalog, so an unknown one is dropped here instead of failing
// later.
std::vector<std::string> valid_routed_ids(const SessionCatalog& catalog, const std::vector<std::string>& routed) {
  std::set<std::string> known;
  for (const auto& s : catalog.sessions) known.insert(s.id);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : routed) {
    if (known.count(id) && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// With hits A, B, C and routed ids D, X, A, where X is not in the catalog, the result is A, B, D,
// C. A is already picked when its routed turn comes.
std::vector<std::string> pick_sessions(const SessionCatalog& catalog, const std::vector<std::string>& routed) {
  std::vector<std::string> picked;
  auto add = [&picked](const std::string& id) {
    // Holds both rules for every source below, the limit and no duplicates, so the loops can offer
    // ids freely.
    if (picked.size() < ROUTE_MAXIMUM && std::find(picked.begin(), picked.end(), id) == picked.end())
      picked.push_back(id);
  };
  const auto& hits = catalog.lexical_hits;
  // The leading hits go first so that a full set of routed ids cannot crowd them out.
  for (size_t i = 0; i < hits.size() && i < LEXICAL_SLOTS; ++i) add(hits[i]);
  for (const auto& id : valid_routed_ids(catalog, routed)) add(id);
  for (size_t i = LEXICAL_SLOTS; i < hits.size(); ++i) add(hits[i]);
  if (picked.empty()) {
    // Relies on the catalog being newest first; the limit in the helper cuts this down to the
    // newest few.
    for (const auto& s : catalog.sessions) add(s.id);
  }
  return picked;
}

// Pick order decides what fits, and id order decides how it is laid out, so a preferred session is
// not lost just because it is late in time.
Corpus assemble_corpus(const SessionCatalog& catalog, const std::vector<std::string>& picked, std::size_t budget) {
  struct Block {
    std::string id;
    std::string text;
  };
  std::vector<Block> blocks;
  std::size_t total = 0;
  for (const auto& id : picked) {
    auto it = std::find_if(catalog.sessions.begin(), catalog.sessions.end(),
                           [&id](const CatalogSession& s) { return s.id == id; });
    if (it == catalog.sessions.end()) continue;
    std::string block = it->header + "\n" + it->text;
    std::size_t length = code_point_count(block);
    // With a budget of 100 and blocks of 60, 50 and 30, the first is kept, 110 is too much and the
    // loop ends; the 30 is not tried although it would fit. A first block larger than the budget
    // is still taken whole.
    if (!blocks.empty() && total + length > budget) break;
    total += length;
    blocks.push_back(Block{id, std::move(block)});
  }
  // Ids begin with date and time, largest unit first, so comparing them as text gives time order.
  std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.id < b.id; });
  Corpus corpus;
  // Counts the whole catalog, not the picks, so a caller can tell how many sessions were available
  // beside those read.
  corpus.considered = catalog.sessions.size();
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i) corpus.text += "\n\n";
    corpus.text += blocks[i].text;
    corpus.read_ids.push_back(blocks[i].id);
  }
  return corpus;
}

std::optional<std::size_t> nearest_within_window(double start, const std::vector<double>& times) {
  std::optional<std::size_t> best;
  double best_distance = CALENDAR_WINDOW_S;
  for (std::size_t i = 0; i < times.size(); ++i) {
    double distance = std::fabs(times[i] - start);
    // The comparison includes equality, which admits a distance of exactly 900 s and lets a later
    // item replace an equal one: offsets of -300 and +300 give index 1.
    if (distance <= best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

std::optional<MeetingContext> meeting_context(std::string_view session_id, const std::vector<Item>& calendar_items) {
  std::optional<double> start = session_start_epoch(session_id);
  if (!start) return std::nullopt;
  std::vector<double> times;
  times.reserve(calendar_items.size());
  // Built one to one with the items, so the index found in the times is also the index of the
  // item.
  for (const auto& item : calendar_items) times.push_back(item.ts);
  std::optional<std::size_t> index = nearest_within_window(*start, times);
  if (!index) return std::nullopt;
  const Item& item = calendar_items[*index];
  MeetingContext context;
  std::string subject = item.subject.value_or("");
  // The title stays unset for an empty subject, while the text gets a placeholder, so a caller
  // does not mistake the placeholder for a real title.
  if (!subject.empty()) context.title = subject;
  context.text = "Title: " + (subject.empty() ? std::string("(untitled meeting)") : subject);
  if (item.body && !item.body->empty())
    context.text += "\nAgenda / description: " + utf8_head(*item.body, AGENDA_CHARS);
  return context;
}

}  // namespace brelvo
