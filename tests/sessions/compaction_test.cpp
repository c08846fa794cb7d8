/*
 * Compares compact_transcript's whole output with a table of inputs: stamps are dropped,
 * neighbouring lines of You or of Others are joined with a space, and other text keeps lines of
 * its own.
 */
#include "sessions/transcript_compaction.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

TEST(CompactTranscript, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Only a full stamp is removed. "[1:00:01] You: x" therefore stays whole, and its "You:" is not
  // read as a label because it does not start the line. Labels match by exact case, so two "you:"
  // lines are not merged.
  const Case cases[] = {
      {"merges one speaker's lines", "[10:00:01] You: Hi\n[10:00:04] You: all\n[10:00:09] Others: Hello",
       "You: Hi all\nOthers: Hello"},
      {"an unlabelled line breaks the merge", "[10:00:01] You: a\n[10:00:02] plain words\n[10:00:03] You: b",
       "You: a\nplain words\nYou: b"},
      {"unlabelled lines never merge", "[10:00:01] one\n[10:00:02] two", "one\ntwo"},
      {"other labels stay in the text", "[10:00:01] Speaker 1: a\n[10:00:02] Speaker 1: b",
       "Speaker 1: a\nSpeaker 1: b"},
      {"blanks trimmed", "[10:00:01]    Others:    spaced out   ", "Others: spaced out"},
      {"no stamp still a speaker", "You: no stamp", "You: no stamp"},
      {"blank lines keep a merge", "[10:00:01] Others: a\n\n   \n[10:00:05] Others: b", "Others: a b"},
      {"a one-digit hour is no stamp", "[1:00:01] You: x", "[1:00:01] You: x"},
      {"a stamp and label with nothing after are skipped", "[10:00:01] You:\n[10:00:02] Others: x", "Others: x"},
      {"case as written only", "[10:00:01] you: lower\n[10:00:02] you: again", "you: lower\nyou: again"},
      {"blank input", " \n\t\n", ""},
      {"carriage returns", "[10:00:01] You: a\r\n[10:00:02] You: b\r\n", "You: a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_transcript(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace brelvo
