#include "transcription/hallucination_filter.h"

#include <gtest/gtest.h>

namespace brelvo::transcription {
namespace {

struct PhraseCase {
  const char* text;
  bool dropped;
};

TEST(HallucinationFilter, PhraseTable) {
  const PhraseCase cases[] = {
      // boilerplate
      {"Thanks for watching!", true},
      {"Thank you for watching.", true},
      {"THANK YOU   FOR\tWATCHING", true},
      {"thanks for watchingly", false},
      {"Please subscribe.", true},
      {"Don't forget to subscribe to my channel", true},
      {"Subscribe. The channel is new.", false},
      {"We will subscribe to the newsletter.", false},
      {"Like and subscribe", true},
      {"like, and comment below", true},
      {"Likes and subscribe", false},
      {"For more information, visit our site", true},
      {"For more info go to https://example.com", true},
      {"For more information. Visit us", false},
      {"Check out www.example", true},
      {"Go to the office. www", false},
      {"www.example-site.com", true},
      {"www.example.c", false},
      {"Subtitles by the community.", true},
      {"Captions made by volunteers", true},
      {"Subtitles. Made by someone", false},
      {"Thanks to amara.org", true},
      {"Click the link in the description", true},
      {"link in the bio", true},
      {"link in the biography", false},
      {"See the description box below", true},
      {"Clear, professional conversation", true},
      {"a conversation between colleagues", true},
      {"colleagues about projects", true},
      // closing phrases only
      {"Thank you.", true},
      {"Thankyou!", true},
      {"Thank you very much. Bye-bye!", true},
      {"Thanks everyone, take care.", true},
      {"Bye bye", true},
      {"bye - bye", true},  // two closings in a row
      {"See you next time!", true},
      {"You're welcome.", true},
      {"Have a great week.", true},
      {"The meeting is adjourned.", true},
      {"That's all for today.", true},
      {"For your time, thank you.", true},
      {"Okay. Bye-bye!", false},
      {"Thank you for the update.", false},
      {"Goodbye to the old process", false},
      // repetition loops
      {"you you you you you you", true},
      {"you you you you you", false},
      {"Yes YES yes yes yes yes no", true},
      {"one two three four five six", false},
      // ordinary speech
      {"Let's move the launch to Friday.", false},
      {"Ça marche, merci", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_hallucinated(c.text), c.dropped) << c.text;
  }
}

TEST(HallucinationFilter, UnicodeLettersCompareWithoutCase) {
  EXPECT_TRUE(looks_hallucinated("ÉÉ éé Éé éÉ ÉÉ éé"));  // one distinct token in six
  EXPECT_TRUE(looks_hallucinated("www.bücher-laden.de"));
}

struct SegmentCase {
  const char* name;
  std::vector<DecodedSegment> segments;
  double threshold;
  std::string text;
  FilterCounters counters;
};

TEST(SegmentFilter, Table) {
  const SegmentCase cases[] = {
      {"kept texts are stripped and joined",
       {{" Hello there.", 0.1}, {"  How are you? ", 0.2}},
       0.6,
       "Hello there. How are you?",
       {2, 0, 0, 0.2}},
      {"threshold itself drops and counts", {{" Real words.", 0.6}}, 0.6, "", {0, 1, 0, 0.6}},
      {"just below the threshold is kept", {{" Real words.", 0.59}}, 0.6, "Real words.", {1, 0, 0, 0.59}},
      {"maximum covers dropped segments", {{" Kept.", 0.1234}, {" Dropped.", 0.87654}}, 0.6, "Kept.", {1, 1, 0, 0.877}},
      {"empty text drops uncounted", {{"   ", 0.0}, {"", 0.05}}, 0.6, "", {0, 0, 0, 0.05}},
      {"hallucinations count as phrase drops",
       {{" Thanks for watching!", 0.2}, {" Okay.", 0.1}, {" Thank you.", 0.3}},
       0.6,
       "Okay.",
       {1, 0, 2, 0.3}},
      {"no-speech test comes before the phrase test", {{" Thank you.", 0.9}}, 0.6, "", {0, 1, 0, 0.9}},
      {"another threshold", {{" Words.", 0.7}}, 0.8, "Words.", {1, 0, 0, 0.7}},
      {"no segments", {}, 0.6, "", {0, 0, 0, 0.0}},
  };
  for (const auto& c : cases) {
    const FilterResult result = filter_segments(c.segments, c.threshold);
    EXPECT_EQ(result.text, c.text) << c.name;
    EXPECT_EQ(result.counters.segments_kept, c.counters.segments_kept) << c.name;
    EXPECT_EQ(result.counters.nospeech_dropped, c.counters.nospeech_dropped) << c.name;
    EXPECT_EQ(result.counters.phrase_dropped, c.counters.phrase_dropped) << c.name;
    EXPECT_DOUBLE_EQ(result.counters.max_no_speech_prob, c.counters.max_no_speech_prob) << c.name;
  }
}

TEST(SegmentFilter, CountersAddUpAndKeepTheLargerMaximum) {
  FilterCounters total;
  total.add({1, 2, 3, 0.5});
  total.add({4, 0, 1, 0.25});
  EXPECT_EQ(to_json(total).dump(),
            R"({"segments_kept":5,"nospeech_dropped":2,"phrase_dropped":4,"max_no_speech_prob":0.5})");
}

}  // namespace
}  // namespace brelvo::transcription
