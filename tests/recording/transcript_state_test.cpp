// The live transcript through its interface (event cursors, echo windows, latency figures), and
// the recording's status warnings, manifest values and session ids, driven directly.
#include "recording/recording_context.h"
#include "recording/session_identity.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brelvo::recording {
namespace {

using testing::TempDir;
using testing::write_text;

// Builds a finished line. The clock text is the same for every line, so only `ts` can put lines in
// order. Lines headed for `add_final` are given seq 0 here, and the echo test reads the number to
// compare from the line that call returns.
LiveLine final_line(std::optional<std::string> speaker, double ts, std::string text, std::int64_t seq) {
  LiveLine l;
  l.at = "10:00:00";
  l.ts = ts;
  l.speaker = std::move(speaker);
  l.text = std::move(text);
  l.final = true;
  l.seq = seq;
  return l;
}

// Reuses the finished line and clears `final`, so the two kinds differ only in that flag and in
// the sequence number, which stays 0 for a partial.
LiveLine partial_line(std::optional<std::string> speaker, double ts, std::string text) {
  LiveLine l = final_line(std::move(speaker), ts, std::move(text), 0);
  l.final = false;
  return l;
}

// A cursor is the number of the last event a client has seen. The answer either lists the events
// after it, or says `reset` and sends the lines afresh when the cursor is not usable or lies too
// far back.
TEST(EventsSince, CursorRules) {
  LiveTranscript t;
  const LiveLine partial = partial_line("You", 1, "provisional");
  // Each accepted partial is one event, so the counter ends at 1500 although no line was finished.
  // The utterance number rises with each call.
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(t.add_partial("You", i + 1, partial));
  struct Case {
    std::int64_t cursor;
    bool reset;
    std::size_t events;
  };
  // With 1500 events, cursor 500 still gets its 1000 events, 501 to 1500, while 499 would need
  // 1001 and is reset. Zero, negative numbers and 1501, which is ahead of the counter, are reset
  // too; 1500 is up to date and gets an empty list.
  const Case cases[] = {
      {0, true, 0},     {-3, true, 0},      {1501, true, 0}, {1500, false, 0},
      {1499, false, 1}, {500, false, 1000}, {499, true, 0},  {10, true, 0},
  };
  for (const Case& c : cases) {
    const json out = t.events_since(c.cursor);
    EXPECT_EQ(out["ev"], 1500) << c.cursor;
    // An answer without the `reset` key counts as no reset, so either form of the answer passes.
    EXPECT_EQ(out.value("reset", false), c.reset) << c.cursor;
    if (!c.reset) {
      ASSERT_EQ(out["events"].size(), c.events) << c.cursor;
      // The first event may only be read when there is one: cursor 1500 yields an empty array, and
      // indexing a constant json array past its end is undefined. Where there is one, it must
      // follow the cursor with no gap.
      if (c.events) {
        EXPECT_EQ(out["events"][0]["ev"], c.cursor + 1);
      }
    } else {
      EXPECT_TRUE(out["lines"].is_array());
    }
  }
}

// The finals arrive out of order, `ts` 20 before `ts` 10, and the partial at 15 comes last. The
// snapshot must sort all three by `ts`, giving 10, 15, 20, and mix partials with finals.
TEST(EventsSince, ResetSnapshotHoldsFinalsAndPartialsInSpeechOrder) {
  LiveTranscript t;
  t.add_final("You", 1, final_line("You", 20, "later", 0), true, 21);
  t.add_final("Others", 1, final_line("Others", 10, "earlier", 0), true, 22);
  const LiveLine partial = partial_line("You", 15, "provisional");
  ASSERT_TRUE(t.add_partial("You", 2, partial));
  // Utterance 1 of You was finished above, so a late partial for it must not bring provisional
  // text back. Utterance 2 is still open and takes one.
  EXPECT_FALSE(t.add_partial("You", 1, partial)) << "an utterance already final takes no partial";
  const json out = t.events_since(0);
  ASSERT_EQ(out["lines"].size(), 3u);
  EXPECT_EQ(out["lines"][0]["text"], "earlier");
  EXPECT_EQ(out["lines"][1]["text"], "provisional");
  EXPECT_EQ(out["lines"][1]["final"], false);
  EXPECT_EQ(out["lines"][2]["text"], "later");
}

// With two sources, the same words can come in once from each side. The You line is the one that
// goes, whichever came first: a new You line is dropped, and an earlier You line is retracted when
// the Others line arrives. Outside the time window both stay.
TEST(EchoSuppression, WindowAndDirection) {
  const std::string words = "we should ship the release on friday";
  struct Case {
    const char* name;
    const char* first_speaker;  // the line already final
    const char* new_speaker;
    double age;  // decode time of the new line minus ts of the earlier one
    // Passed to `add_final`; when false, even equal words 5 s apart are both kept.
    bool two_sources;
    bool new_dropped;
    bool old_retracted;
  };
  const Case cases[] = {
      {"You 20 s after Others: dropped", "Others", "You", 20, true, true, false},
      {"You 30 s after Others: kept", "Others", "You", 30, true, false, false},
      {"Others after its You echo: You retracted", "You", "Others", 10, true, false, true},
      {"Others 26 s after You: nothing", "You", "Others", 26, true, false, false},
      {"one source: never compared", "Others", "You", 5, false, false, false},
  };
  for (const Case& c : cases) {
    LiveTranscript t;
    // The exclamation mark makes the two texts differ in punctuation, so the comparison has to
    // look at the words and not at the raw strings. This line has `ts` 1000 and is decoded at
    // 1001.
    const std::optional<LiveLine> first =
        t.add_final(c.first_speaker, 1, final_line(c.first_speaker, 1000, words + "!", 0), c.two_sources, 1001);
    ASSERT_TRUE(first) << c.name;
    // The new line starts one second before its own decode time. For age 20 it has `ts` 1019 and
    // is decoded at 1020, and the age counts from the earlier line's `ts` of 1000.
    const LiveLine fresh = final_line(c.new_speaker, 1000 + c.age - 1, words, 0);
    // An empty result from `add_final` means the line was dropped as an echo; otherwise it returns
    // the stored line with its number.
    const bool dropped = !t.add_final(c.new_speaker, 1, fresh, c.two_sources, 1000 + c.age);
    EXPECT_EQ(dropped, c.new_dropped) << c.name;
    const std::vector<LiveLine> finals = t.finals();
    // Looks the first line up by its sequence number, because the two texts are nearly the same
    // and could be mistaken for each other.
    const bool first_kept =
        std::any_of(finals.begin(), finals.end(), [&](const LiveLine& l) { return l.seq == first->seq; });
    EXPECT_EQ(!first_kept, c.old_retracted) << c.name;
    // Dropping a new line and retracting an old one each count as one suppressed line.
    EXPECT_EQ(t.suppressed(), (c.new_dropped || c.old_retracted) ? 1 : 0) << c.name;
    // The first line was event 1, so cursor 1 leaves just what the second call caused: retract and
    // new line for a retraction, nothing for a drop, one event for a line that is kept.
    const json later = t.events_since(1)["events"];
    if (c.old_retracted) {
      ASSERT_EQ(later.size(), 2u) << c.name;
      // The retraction comes ahead of the new line, so a client that applies events in order
      // removes the old text first.
      EXPECT_EQ(later[0]["type"], "retract");
      EXPECT_EQ(later[0]["seq"], first->seq);
    } else {
      EXPECT_EQ(later.size(), c.new_dropped ? 0u : 1u) << c.name;
    }
  }
}

// Same words, one second apart, two sources: everything an echo needs except a speaker on the
// second line. Without one there is no direction to judge, so the line is kept.
TEST(EchoSuppression, LinesWithoutSpeakerAreNeverCompared) {
  LiveTranscript t;
  t.add_final("Others", 1, final_line("Others", 1000, "exactly the same words here", 0), true, 1001);
  EXPECT_TRUE(t.add_final("", 1, final_line(std::nullopt, 1001, "exactly the same words here", 0), true, 1002));
  EXPECT_EQ(t.suppressed(), 0);
}

// Several facts can hold at once but one text is returned. The pairs in the table fix part of the
// order: a microphone error beats reconnecting, and the recorder's own warning beats the queue.
// Outside the recording state none is given, even with a microphone error set.
TEST(StatusWarning, FirstThatApplies) {
  const std::string behind_prefix = "Transcription is falling behind real time (3 segments queued)";
  const std::string quiet_prefix = "Microphone level is very low";
  struct Case {
    const char* name;
    std::function<void(WarningFacts&)> setup;
    std::optional<std::string> starts_with;
  };
  auto queue3 = [](WarningFacts& f) { f.queued = 3; };
  // A recording 31 s old whose microphone heard only the given lines.
  auto quiet_for = [](double seconds, std::vector<LiveLine> lines) {
    // Captures by value, because the returned function runs later, in the loop over the cases,
    // when the arguments of `quiet_for` are gone.
    return [seconds, lines](WarningFacts& f) {
      f.recording_for = seconds;
      f.mic_peak = 0.01;
      auto transcript = std::make_shared<LiveTranscript>();
      std::int64_t segment = 0;
      // Each line gets its own utterance number and the one-source flag, so neither a repeated
      // number nor echo handling can remove a line the case depends on.
      for (const LiveLine& l : lines) transcript->add_final(l.speaker.value_or(""), ++segment, l, false, l.ts + 1);
      // The shared pointer is copied into the callback, which keeps the transcript alive for as
      // long as the facts hold the function.
      f.heard_not_only_others = [transcript] { return transcript->has_line_not_from_others(); };
    };
  };
  const Case cases[] = {
      {"healthy", [](WarningFacts&) {}, std::nullopt},
      {"mic error", [](WarningFacts& f) { f.mic_error = "mic gone"; }, "mic gone"},
      {"mic error beats reconnecting",
       [](WarningFacts& f) {
         f.mic_error = "mic gone";
         f.reconnecting = "reconnecting";
       },
       "mic gone"},
      {"reconnecting", [](WarningFacts& f) { f.reconnecting = "reconnecting"; }, "reconnecting"},
      {"own warning beats falling behind",
       [&](WarningFacts& f) {
         f.warning = "segment handler failed: x";
         queue3(f);
       },
       "segment handler failed: x"},
      {"falling behind", queue3, behind_prefix},
      {"not recording: no queue warning",
       [&](WarningFacts& f) {
         f.state = RecorderState::stopping;
         queue3(f);
         f.mic_error = "mic gone";
       },
       std::nullopt},
      {"quiet microphone", quiet_for(31, {}), quiet_prefix},
      {"quiet microphone with Others lines only", quiet_for(31, {final_line("Others", 1, "hello there", 0)}),
       quiet_prefix},
      {"quiet microphone but a You line", quiet_for(31, {final_line("You", 1, "hello there", 0)}), std::nullopt},
      {"quiet microphone while muted",
       [&](WarningFacts& f) {
         quiet_for(31, {})(f);
         f.mic_muted = true;
       },
       std::nullopt},
      {"quiet only after 30 s", quiet_for(29, {}), std::nullopt},
      {"a microphone that was heard is not quiet",
       [&](WarningFacts& f) {
         quiet_for(31, {})(f);
         f.mic_peak = 0.3;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    WarningFacts f;
    // Set before `setup` runs, so that a case can replace it, as the stopping one does.
    f.state = RecorderState::recording;
    c.setup(f);
    const std::optional<std::string> w = status_warning(f);
    if (!c.starts_with) {
      EXPECT_FALSE(w) << c.name << ": " << w.value_or("");
    } else {
      ASSERT_TRUE(w) << c.name;
      // `rfind` with position 0 can only match at the start, so this is a prefix test. The
      // expected texts for the queue and the quiet microphone give just the opening words.
      EXPECT_EQ(w->rfind(*c.starts_with, 0), 0u) << c.name << ": " << *w;
    }
  }
}

// Without samples, `final` and `partial` are null and not zero, so no data cannot be read as no
// delay. The queue depth is handed in by the caller and passed through.
TEST(LatencySummary, AveragesMaximaAndRealTimeFactor) {
  LiveTranscript t;
  EXPECT_EQ(t.latency_summary(0), json::parse(R"({"final": null, "partial": null, "queue_depth": 0})"));
  t.record_final_latency({2.0, 0.1, 0.5, 1.2});
  t.record_final_latency({4.0, 0.3, 1.5, 2.0});
  t.record_partial_latency({0.2, 0.3});
  const json s = t.latency_summary(2);
  EXPECT_EQ(s["queue_depth"], 2);
  EXPECT_EQ(s["final"]["n"], 2);
  EXPECT_DOUBLE_EQ(s["final"]["queue_avg"].get<double>(), 0.2);
  EXPECT_DOUBLE_EQ(s["final"]["queue_max"].get<double>(), 0.3);
  EXPECT_DOUBLE_EQ(s["final"]["decode_avg"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(s["final"]["e2e_max"].get<double>(), 2.0);
  // Total decode time over total audio, rounded to three places: (0.5 + 1.5) / (2.0 + 4.0) =
  // 0.333. Averaging the two ratios, 0.25 and 0.375, would give 0.3125 and fail here.
  EXPECT_DOUBLE_EQ(s["final"]["decode_rtf"].get<double>(), 0.333);
  EXPECT_EQ(s["partial"],
            json::parse(R"({"n": 1, "decode_avg": 0.2, "decode_max": 0.2, "age_avg": 0.3, "age_max": 0.3})"));
}

// The floor is 0.4: a decode of 0.1 would give 0.3 and is raised to 0.4, while 0.2 gives 0.6 and
// stands. There is no upper limit within these cases, as 2.5 gives 7.5.
TEST(PartialInterval, IsThreeTimesTheLastDecodeAndNeverUnderItsFloor) {
  const std::pair<double, double> cases[] = {{0.0, 0.4}, {0.1, 0.4}, {0.2, 0.6}, {0.5, 1.5}, {1.0, 3.0}, {2.5, 7.5}};
  for (const auto& [decode, interval] : cases) EXPECT_DOUBLE_EQ(next_partial_interval(decode), interval) << decode;
}

// Lines with `ts` below the boundary are closed and the rest are carried over, so 99.99 belongs to
// the old session and exactly 100.0 to the new one.
TEST(SessionSplit, ALineAtTheBoundaryOpensTheNewSession) {
  LiveTranscript t;
  t.add_final("You", 1, final_line("You", 99.99, "before", 0), false, 101);
  t.add_final("You", 2, final_line("You", 100.0, "at the boundary", 0), false, 102);
  const LiveLine partial = partial_line("You", 101, "provisional");
  t.add_partial("You", 3, partial);
  const LiveTranscript::Split split = t.split_at(100.0);
  ASSERT_EQ(split.closed.size(), 1u);
  EXPECT_EQ(split.closed[0].text, "before");
  ASSERT_EQ(split.carried.size(), 1u);
  EXPECT_EQ(split.carried[0].text, "at the boundary");
  // The partial lies after the boundary at 101 and is still cleared; just the carried final stays
  // in the transcript.
  ASSERT_EQ(t.lines()->size(), 1u) << "partial lines are cleared";
  EXPECT_EQ(t.finals()[0].text, "at the boundary");
}

// Speech peaking below half scale is raised towards 0.9, by a factor of 8 at most. Louder audio
// and near silence pass unchanged, so background noise is not blown up, and a peak of 0 stays 0.
TEST(GainNormalisation, OnlyQuietSpeechIsRaised) {
  struct Case {
    std::int16_t peak;
    double expected_peak;
  };
  const Case cases[] = {
      {16384, 0.5},                // 0.5 is not below 0.5: unchanged
      {8192, 0.9},                 // 0.25 -> x3.6
      {1000, 1000 / 32768.0 * 8},  // capped at x8
      {655, 655 / 32768.0},        // 0.01999: near silence unchanged
      {0, 0},
  };
  for (const Case& c : cases) {
    // The loudest sample is negative, so a peak taken without the absolute value would find just
    // half of it and choose the wrong gain.
    const std::vector<std::int16_t> samples = {0, static_cast<std::int16_t>(-c.peak),
                                               static_cast<std::int16_t>(c.peak / 2)};
    const std::vector<float> out = normalised_audio(audio::samples_to_pcm(samples));
    float peak = 0;
    for (float x : out) peak = std::max(peak, std::fabs(x));
    EXPECT_NEAR(peak, c.expected_peak, 1e-4) << c.peak;
  }
}

TEST(SessionIds, NextFreeSkipsThePreviousAndTakenIds) {
  // Session ids are written in local time, so the zone must be fixed for the expected texts to
  // hold. `tzset` makes the C library take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  const double t = 1'700'000'000.0;  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(next_free_session_id(t, "", {}), "20231114-221320");
  // Fractions of a second are cut off: t + 0.9 is still second 20, which the previous session
  // used, so the id moves on to 21.
  EXPECT_EQ(next_free_session_id(t + 0.9, "20231114-221320", {}), "20231114-221321");
  // The previous id need not be in the taken set. Second 20 is refused as the previous one, 21 and
  // 22 as taken, which leaves 23.
  EXPECT_EQ(next_free_session_id(t, "20231114-221320", {"20231114-221321", "20231114-221322"}), "20231114-221323");
  EXPECT_EQ(next_free_session_id(t, "20231114-221259", {"20231114-221320"}), "20231114-221321");
}

// The id is found whatever follows it, such as `-you-2` or nothing. Names without an id in the
// right form, like the dashed date, are passed over, and a folder that does not exist gives an
// empty set and no error.
TEST(SessionIds, FolderListingFindsEveryKindOfSessionFile) {
  TempDir dir;
  for (const char* name :
       {"transcript-20240101-101010.txt", "session-20240101-111111.json", "recording-20240101-121212-you-2.flac",
        "recording-20240101-131313.flac", "queue.json", "transcript-2024-01-01.txt", "notes.json"}) {
    write_text(dir / name, "x");
  }
  EXPECT_EQ(session_ids_in(dir.path()),
            (std::set<std::string>{"20240101-101010", "20240101-111111", "20240101-121212", "20240101-131313"}));
  EXPECT_TRUE(session_ids_in(dir / "missing").empty());
}

TEST(ManifestValues, KeysInOrderWithCountsAndDuration) {
  setenv("TZ", "UTC", 1);
  tzset();
  ManifestInput in;
  in.id = "20231114-221320";
  // Double, leading and trailing spaces are there to catch a word count that merely counts spaces:
  // 3 + 2 + 1 + 1 makes the 7 expected below.
  in.lines = {final_line("You", 1, "one two three", 1), final_line("Others", 2, "four  five", 2),
              final_line(std::nullopt, 3, " six ", 3), final_line("You", 4, "seven", 4)};
  in.started = 1'700'000'000.0;
  in.transcript = fs::path("/data/out/transcript-20231114-221320.txt");
  in.blocks = {"/data/out/recording-20231114-221320-you.flac", "/data/out/recording-20231114-221320-others.flac"};
  in.suppressed = 2;
  in.model = "small.en";
  in.engine = "whisper";
  in.latency = json{{"final", nullptr}, {"partial", nullptr}, {"queue_depth", 0}};
  in.aec = nullptr;
  // The extra 65.44 s show two kinds of rounding: the duration keeps one decimal, 65.4, while the
  // saved time drops the fraction and reads 22:14:25.
  const json m = manifest_values(in, 1'700'000'000.0 + 65.44);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "started_at", "saved_at", "duration_seconds", "model", "engine",
                                            "transcript", "recordings", "turns", "line_labels", "words_total",
                                            "suppressed_echo_lines", "aec", "latency"}));
  // One line has no label: the list tells its words from the labels that do occur.
  EXPECT_EQ(m["line_labels"], json::array({"You", "Others"}));
  EXPECT_EQ(m["started_at"], "2023-11-14T22:13:20");
  EXPECT_EQ(m["saved_at"], "2023-11-14T22:14:25");
  EXPECT_DOUBLE_EQ(m["duration_seconds"].get<double>(), 65.4);
  // Paths are reduced to file names, here and in `recordings`, so the manifest does not depend on
  // where the folder lies.
  EXPECT_EQ(m["transcript"], "transcript-20231114-221320.txt");
  EXPECT_EQ(m["recordings"], json({"recording-20231114-221320-you.flac", "recording-20231114-221320-others.flac"}));
  EXPECT_EQ(m["turns"], json::parse(R"({"total": 4, "by_speaker": {"You": 2, "Others": 1, "unlabeled": 1}})"));
  EXPECT_EQ(m["words_total"], 7);
  EXPECT_EQ(m["suppressed_echo_lines"], 2);
  EXPECT_TRUE(m["aec"].is_null());

  // With no start time given and an id whose month 13 and day 99 cannot be a date, there is
  // nothing to take a start from. Start and duration then become null and the call still succeeds.
  in.started.reset();
  in.id = "20231399-000000";
  const json bad = manifest_values(in, 1'700'000'000.0);
  EXPECT_TRUE(bad["duration_seconds"].is_null());
  EXPECT_TRUE(bad["started_at"].is_null());

  // Labelled lines only: nothing to tell apart, no list.
  in.lines = {final_line("You", 1, "one", 1), final_line("Others", 2, "two", 2)};
  EXPECT_FALSE(manifest_values(in, 1'700'000'000.0).contains("line_labels"));
}

}  // namespace
}  // namespace brelvo::recording
