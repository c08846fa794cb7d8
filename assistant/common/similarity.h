// Similarity ratio of two texts by longest matching blocks (gestalt pattern matching), with fixed
// tie-breaks and the rule that very frequent characters of a long second text are junk. Used by
// the task queue's near-duplicate merge and the recorder's echo test. Pure functions, safe from
// any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace brelvo {

// 2 * M / (|a| + |b|), where M is the total length of the matching blocks found recursively
// around the longest match (earliest in `a`, then earliest in `b`, among equals). When `b` has
// 200 or more code points, a character occurring in it more than |b| / 100 + 1 times cannot
// seed a match, though a match may still be extended over it. Two empty texts give 1.0.
double similarity_ratio(std::u32string_view a, std::u32string_view b);

// The same on UTF-8 texts, compared code point by code point (malformed bytes count as U+FFFD).
double similarity_ratio(std::string_view a_utf8, std::string_view b_utf8);

// A cheap upper bound of `similarity_ratio`: 2 * (characters the two texts share, counted with
// multiplicity) / (|a| + |b|). A bound below a threshold settles that the ratio is below it too.
double similarity_upper_bound(std::u32string_view a, std::u32string_view b);

// M of the ratio above: the number of code points in all matching blocks.
std::size_t matching_characters(std::u32string_view a, std::u32string_view b);

}  // namespace brelvo
