#include "audio/block_recorder.h"

#include "audio/audio_frame.h"
#include "audio_test_util.h"

#include <gtest/gtest.h>

#include <csignal>

namespace brelvo::audio {
namespace {

using testing::TempDir;

// Writers that keep what they were given, by path, so block contents can be checked exactly.
struct MemoryFiles {
  std::map<std::string, std::vector<std::int16_t>> samples;
  std::map<std::string, bool> closed;
  std::map<std::string, double> first_sample;
  int fail_next_opens = 0;
  bool library_missing = false;
  bool full = false;  // every write throws, as on a full disk

  BlockWriterFactory factory() {
    return [this](const std::filesystem::path& path) -> std::unique_ptr<BlockWriter> {
      if (library_missing) throw AudioFileLibraryMissing("libsndfile cannot write FLAC here");
      if (fail_next_opens > 0) {
        --fail_next_opens;
        throw std::runtime_error("disk full");
      }
      const std::string name = path.filename().string();
      samples[name].clear();
      closed[name] = false;
      struct Writer : BlockWriter {
        MemoryFiles* files;
        std::string name;
        void write(const std::int16_t* s, std::size_t n) override {
          if (files->full) throw std::runtime_error("No space left on device");
          files->samples[name].insert(files->samples[name].end(), s, s + n);
        }
        void close() override { files->closed[name] = true; }
        void set_first_sample_time(double t) override { files->first_sample[name] = t; }
      };
      auto w = std::make_unique<Writer>();
      w->files = this;
      w->name = name;
      return w;
    };
  }
};

std::string frame(int value) {
  return samples_to_pcm(std::vector<std::int16_t>(FRAME_SAMPLES, value));
}

// Feeds `count` frames 30 ms apart from `now` (advanced), all with one verdict.
void feed(BlockRecorder& r, const std::string& track, double& now, int count, bool speech, int value = 1) {
  for (int i = 0; i < count; ++i, now += 0.03) r.add_audio(track, frame(value), now, speech);
}

std::vector<std::string> names(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(BlockRecorder, FileNames) {
  EXPECT_EQ(block_file_name("20240101-090000", "you", 0), "recording-20240101-090000-you.flac");
  EXPECT_EQ(block_file_name("20240101-090000", "you", 1), "recording-20240101-090000-you.flac");
  EXPECT_EQ(block_file_name("20240101-090000", "others", 2), "recording-20240101-090000-others-2.flac");
  EXPECT_EQ(block_file_name("s", "audio", 12), "recording-s-audio-12.flac");
}

TEST(BlockRecorder, SpeechOpensABlockWithThreeSecondsOfPreroll) {
  TempDir dir;
  MemoryFiles files;
  BlockRecorder r(dir.path(), "S1", 16000, 300, 3600, files.factory());
  double now = 1000;
  feed(r, "you", now, 200, false, 7);  // 6 s of silence: no block, no file
  EXPECT_TRUE(r.paths().empty());
  r.add_audio("you", frame(9), now, true, [] { return std::string("20240101-090000"); });
  ASSERT_EQ(names(r.paths()), std::vector<std::string>{"recording-S1-you.flac"});
  const auto& s = files.samples["recording-S1-you.flac"];
  // The last 100 frames (3.0 s) of pre-roll, then the speech frame.
  ASSERT_EQ(s.size(), 101u * FRAME_SAMPLES);
  EXPECT_EQ(s.front(), 7);
  EXPECT_EQ(s.back(), 9);
  EXPECT_EQ(r.blocks(), std::vector<std::string>{"20240101-090000"});
  // While the block is open every frame is written, speech or not.
  feed(r, "you", now, 10, false, 3);
  EXPECT_EQ(files.samples["recording-S1-you.flac"].size(), 111u * FRAME_SAMPLES);
  r.close();
  EXPECT_TRUE(files.closed["recording-S1-you.flac"]);
  EXPECT_EQ(r.take_boundary(), std::nullopt);  // a close is no session boundary
}

TEST(BlockRecorder, SilenceGapIsABoundaryAndRebindStartsTheNextSession) {
  TempDir dir;
  MemoryFiles files;
  BlockRecorder r(dir.path(), "S1", 16000, 2.0, 3600, files.factory());
  double now = 1000;
  feed(r, "you", now, 10, true);
  const double last_speech = now - 0.03;
  feed(r, "you", now, 100, false);  // 3 s of silence; the gap closes the block after 2 s
  const auto boundary = r.take_boundary();
  ASSERT_TRUE(boundary);
  EXPECT_EQ(boundary->reason, "gap");
  EXPECT_GE(boundary->at - last_speech, 2.0);
  EXPECT_LT(boundary->at - last_speech, 2.0 + 0.031);
  EXPECT_TRUE(files.closed["recording-S1-you.flac"]);
  EXPECT_TRUE(r.awaiting_rebind());
  EXPECT_EQ(r.take_boundary(), std::nullopt);
  // Speech while awaiting opens no block; it waits in the pre-roll.
  feed(r, "you", now, 20, true, 5);
  EXPECT_EQ(r.paths().size(), 1u);
  EXPECT_EQ(r.rebind("S2").dropped_awaiting_samples, 0);
  feed(r, "you", now, 1, true, 6);
  ASSERT_EQ(names(r.paths()), (std::vector<std::string>{"recording-S1-you.flac", "recording-S2-you.flac"}));
  // The new session's first block starts with the held audio: the silence after the boundary
  // and the 20 speech frames, up to 3 s.
  const auto& s = files.samples["recording-S2-you.flac"];
  EXPECT_EQ(s.size() % FRAME_SAMPLES, 0u);
  EXPECT_LE(s.size(), 101u * FRAME_SAMPLES);
  EXPECT_EQ(s.back(), 6);
  EXPECT_EQ(s[s.size() - 2 * FRAME_SAMPLES], 5);
}

TEST(BlockRecorder, TickClosesTheBlockDuringSilenceWithoutNewAudio) {
  TempDir dir;
  MemoryFiles files;
  BlockRecorder r(dir.path(), "S1", 16000, 5.0, 3600, files.factory());
  double now = 1000;
  feed(r, "you", now, 10, true);
  r.tick(now + 4.0);
  EXPECT_FALSE(files.closed["recording-S1-you.flac"]);
  r.tick(now + 5.0);
  EXPECT_TRUE(files.closed["recording-S1-you.flac"]);
  const auto boundary = r.take_boundary();
  ASSERT_TRUE(boundary);
  EXPECT_EQ(boundary->reason, "gap");
  EXPECT_DOUBLE_EQ(boundary->at, now + 5.0);
}

TEST(BlockRecorder, NonStopSpeechIsCutAtTheCap) {
  TempDir dir;
  MemoryFiles files;
  BlockRecorder r(dir.path(), "S1", 16000, 300, 5.0, files.factory());
  double now = 1000;
  const double start = now;
  feed(r, "you", now, 200, true);  // 6 s
  const auto boundary = r.take_boundary();
  ASSERT_TRUE(boundary);
  EXPECT_EQ(boundary->reason, "cap");
  EXPECT_GE(boundary->at - start, 5.0);
  EXPECT_LT(boundary->at - start, 5.0 + 0.031);
  EXPECT_EQ(files.samples["recording-S1-you.flac"].size() / FRAME_SAMPLES, 167u);
  r.rebind("S2");
  feed(r, "you", now, 1, true);
  EXPECT_EQ(names(r.paths()).back(), "recording-S2-you.flac");
}

TEST(BlockRecorder, WithoutRebindTheOldSessionGoesOnWithTheNextBlockNumber) {
  TempDir dir;
  MemoryFiles files;
  BlockRecorder r(dir.path(), "S1", 16000, 300, 2.0, files.factory());
  double now = 1000;
  feed(r, "you", now, 70, true);  // cap after 2 s, then over 3 s of awaiting
  EXPECT_TRUE(r.awaiting_rebind());
  feed(r, "you", now, 101, true);
  EXPECT_FALSE(r.awaiting_rebind());
  ASSERT_EQ(names(r.paths()), (std::vector<std::string>{"recording-S1-you.flac", "recording-S1-you-2.flac"}));
  // A rebind while that block is open lets it finish; the next block is block 1 of the new id.
  EXPECT_TRUE(r.take_boundary());
  r.rebind("S2");
  feed(r, "you", now, 1, true);
  EXPECT_EQ(r.paths().size(), 2u);
  feed(r, "you", now, 70, true);  // that block reaches the cap; nobody rebinds in time
  feed(r, "you", now, 110, true);
  EXPECT_EQ(names(r.paths()).back(), "recording-S2-you.flac");
  EXPECT_EQ(r.blocks().size(), 3u);
}

TEST(BlockRecorder, AudioThatDoesNotFitWhileAwaitingIsCounted) {
  TempDir dir;
  MemoryFiles files;
  BlockRecorder r(dir.path(), "S1", 16000, 300, 1.0, files.factory());
  double now = 1000;
  while (!r.awaiting_rebind()) feed(r, "you", now, 1, true);  // the cap closes the block
  const double at = r.take_boundary()->at;
  // The frame that hit the cap is held, then 12 chunks of 0.3 s within the 3 s await: 3.63 s
  // against a 3.0 s pre-roll, so the oldest pieces (one frame, two chunks) fall out.
  const std::string chunk = samples_to_pcm(std::vector<std::int16_t>(4800, 2));
  for (int i = 1; i <= 12; ++i) r.add_audio("you", chunk, at + 0.24 * i, false);
  EXPECT_TRUE(r.awaiting_rebind());
  EXPECT_EQ(r.rebind("S2").dropped_awaiting_samples, FRAME_SAMPLES + 2 * 4800);
  EXPECT_EQ(r.rebind("S3").dropped_awaiting_samples, 0);
}

TEST(BlockRecorder, GapAndCapBelowOneSecondAreRaised) {
  TempDir dir;
  BlockRecorder r(dir.path(), "S1", 16000, 0.2, 0.0);
  EXPECT_EQ(r.silence_gap(), 1.0);
  EXPECT_EQ(r.block_cap(), 1.0);
}

TEST(BlockRecorder, TwoTracksShareOneBlockClock) {
  TempDir dir;
  MemoryFiles files;
  BlockRecorder r(dir.path(), "S1", 16000, 2.0, 3600, files.factory());
  double now = 1000;
  auto both = [&](int count, bool you_speak, bool others_speak) {
    for (int i = 0; i < count; ++i, now += 0.03) {
      r.add_audio("you", frame(1), now, you_speak);
      r.add_audio("others", frame(2), now, others_speak);
    }
  };
  both(50, true, false);  // "you" speaks, "others" is silent: both tracks are written
  both(80, false, false);
  ASSERT_TRUE(r.take_boundary());
  both(110, false, false);  // no rebind within 3 s: the old session goes on
  both(100, false, true);   // now "others" speaks and keeps the block of both open
  EXPECT_EQ(r.take_boundary(), std::nullopt);
  EXPECT_EQ(names(r.paths()), (std::vector<std::string>{"recording-S1-you.flac", "recording-S1-others.flac",
                                                        "recording-S1-others-2.flac", "recording-S1-you-2.flac"}));
  EXPECT_FALSE(files.samples["recording-S1-you-2.flac"].empty());
}

TEST(BlockRecorder, PathsKeepEverySessionInOpeningOrder) {
  TempDir dir;
  MemoryFiles files;
  BlockRecorder r(dir.path(), "A", 16000, 1.0, 3600, files.factory());
  double now = 1000;
  for (const std::string next : {"B", "C"}) {
    feed(r, "you", now, 5, true);
    feed(r, "you", now, 40, false);
    ASSERT_TRUE(r.take_boundary());
    r.rebind(next);
  }
  feed(r, "audio", now, 5, true);
  EXPECT_EQ(names(r.paths()),
            (std::vector<std::string>{"recording-A-you.flac", "recording-B-you.flac", "recording-C-audio.flac"}));
}

TEST(BlockRecorder, OpenFailuresWarnAndTheNextChunkTriesAgain) {
  TempDir dir;
  MemoryFiles files;
  files.fail_next_opens = 1;
  BlockRecorder r(dir.path(), "S1", 16000, 300, 3600, files.factory());
  double now = 1000;
  feed(r, "you", now, 5, false, 4);
  feed(r, "you", now, 1, true, 8);  // open fails: this chunk is dropped, the pre-roll stays
  EXPECT_EQ(r.warning(), "could not open recording file: disk full");
  EXPECT_TRUE(r.paths().empty());
  feed(r, "you", now, 1, true, 9);
  const auto& s = files.samples["recording-S1-you.flac"];
  ASSERT_EQ(s.size(), 6u * FRAME_SAMPLES);
  EXPECT_EQ(s.front(), 4);
  EXPECT_EQ(s.back(), 9);

  MemoryFiles missing;
  missing.library_missing = true;
  BlockRecorder m(dir.path(), "S2", 16000, 300, 3600, missing.factory());
  m.add_audio("you", frame(1), now, true);
  EXPECT_EQ(m.warning(), "libsndfile cannot write FLAC here");
}

TEST(BlockRecorder, AFailedWriteClosesTheBlockAndTheNextOpensASecondLaterForEveryTrack) {
  TempDir dir;
  MemoryFiles files;
  BlockRecorder r(dir.path(), "S1", 16000, 300, 3600, files.factory());
  double now = 1000;
  for (int i = 0; i < 10; ++i, now += 0.03) {
    r.add_audio("you", frame(1), now, true);
    r.add_audio("others", frame(2), now, false);
  }
  files.full = true;
  r.add_audio("you", frame(5), now, true);  // fails: block 1 ends for both tracks
  EXPECT_TRUE(files.closed["recording-S1-you.flac"]);
  EXPECT_TRUE(files.closed["recording-S1-others.flac"]);
  files.full = false;
  const double failed_at = now;
  // Within the second after the failure nothing opens, speech or not.
  for (now += 0.03; now < failed_at + 0.99; now += 0.03) {
    r.add_audio("you", frame(6), now, true);
    r.add_audio("others", frame(7), now, false);
  }
  EXPECT_EQ(r.paths().size(), 2u);
  // Then the next frame, even silent, opens block 2 of every track, each with its pre-roll.
  now = failed_at + 1.0;
  r.add_audio("others", frame(8), now, false);
  r.add_audio("you", frame(9), now, false);
  EXPECT_EQ(names(r.paths()), (std::vector<std::string>{"recording-S1-you.flac", "recording-S1-others.flac",
                                                        "recording-S1-others-2.flac", "recording-S1-you-2.flac"}));
  const auto& you = files.samples["recording-S1-you-2.flac"];
  ASSERT_FALSE(you.empty());
  EXPECT_EQ(you.front(), 5) << "the chunk that failed starts the next block";
  EXPECT_EQ(you.back(), 9);
  EXPECT_EQ(files.samples["recording-S1-you.flac"].size(), 10u * FRAME_SAMPLES);
  EXPECT_EQ(r.take_boundary(), std::nullopt) << "a failure is no session boundary";
}

TEST(BlockRecorder, AFullDiskOpensAtMostOneBlockASecond) {
  TempDir dir;
  MemoryFiles files;
  BlockRecorder r(dir.path(), "S1", 16000, 300, 3600, files.factory());
  files.full = true;
  double now = 1000;
  feed(r, "you", now, 200, true);  // 6 s of speech, every write failing
  EXPECT_LE(r.paths().size(), 7u);
  EXPECT_GE(r.paths().size(), 5u);
}

// A frame of each track at `now`, then `now` moves on by a frame; a track left out is lost.
void step(BlockRecorder& r, double& now, const std::vector<std::string>& tracks, bool speech, int value = 1) {
  for (const std::string& track : tracks) r.add_audio(track, frame(value), now, speech);
  now += 0.03;
}

TEST(BlockRecorder, AnOutageInTheOpenBlockBecomesSilenceSoTheTracksStayInStep) {
  TempDir dir;
  MemoryFiles files;
  BlockRecorder r(dir.path(), "S1", 16000, 300, 3600, files.factory());
  double now = 1000;
  for (int i = 0; i < 50; ++i) step(r, now, {"you", "others"}, true);
  // "you" is lost for 66 frames while "others" goes on, then comes back.
  for (int i = 0; i < 66; ++i) step(r, now, {"others"}, false);
  r.fill_outage("you", now - 0.03);
  step(r, now, {"you", "others"}, false, 5);
  const auto& you = files.samples["recording-S1-you.flac"];
  const auto& others = files.samples["recording-S1-others.flac"];
  ASSERT_EQ(you.size(), others.size());
  EXPECT_DOUBLE_EQ(files.first_sample["recording-S1-you.flac"], files.first_sample["recording-S1-others.flac"]);
  EXPECT_EQ(you[50 * FRAME_SAMPLES - 1], 1);
  EXPECT_EQ(std::count(you.begin() + 50 * FRAME_SAMPLES, you.end() - FRAME_SAMPLES, 0), 66 * FRAME_SAMPLES);
  EXPECT_EQ(you.back(), 5);
  // A source opened again at once has lost nothing: no silence is added.
  r.fill_outage("you", now - 0.03);
  step(r, now, {"you", "others"}, false, 6);
  EXPECT_EQ(you.size(), others.size());
}

TEST(BlockRecorder, AnOutageBeforeTheBlockOpensIsSilenceInThePreroll) {
  TempDir dir;
  MemoryFiles files;
  BlockRecorder r(dir.path(), "S1", 16000, 300, 3600, files.factory());
  double now = 1000;
  for (int i = 0; i < 200; ++i) step(r, now, {"you", "others"}, false);
  for (int i = 0; i < 33; ++i) step(r, now, {"others"}, false);
  r.fill_outage("you", now - 0.03);
  step(r, now, {"you", "others"}, true, 5);
  const auto& you = files.samples["recording-S1-you.flac"];
  ASSERT_EQ(you.size(), files.samples["recording-S1-others.flac"].size());
  EXPECT_DOUBLE_EQ(files.first_sample["recording-S1-you.flac"], files.first_sample["recording-S1-others.flac"]);
  // Three seconds of pre-roll: what was heard before the outage, then its silence, then speech.
  ASSERT_EQ(you.size(), 101u * FRAME_SAMPLES);
  EXPECT_EQ(you.front(), 1);
  EXPECT_EQ(std::count(you.begin(), you.end(), 0), 33 * FRAME_SAMPLES);
  EXPECT_EQ(you[(100 - 33) * FRAME_SAMPLES], 0);
  EXPECT_EQ(you.back(), 5);
}

TEST(BlockRecorder, AnOutageOfAnHourIsWrittenASecondAtATimeWithinTheGapAndTheCap) {
  struct Case {
    double gap_s, cap_s;
    double padded_s;  // silence written after the first second
    std::optional<std::string> boundary;
  };
  for (const Case& c : {Case{7200, 7200, 3600, std::nullopt}, Case{300, 7200, 0, "gap"}, Case{7200, 1800, 0, "cap"}}) {
    SCOPED_TRACE(c.gap_s);
    // Counts what is written without keeping it.
    std::int64_t total = 0;
    std::size_t largest = 0;
    BlockWriterFactory counting = [&](const std::filesystem::path&) -> std::unique_ptr<BlockWriter> {
      struct Counter : BlockWriter {
        std::int64_t* total;
        std::size_t* largest;
        void write(const std::int16_t*, std::size_t n) override {
          *total += static_cast<std::int64_t>(n);
          *largest = std::max(*largest, n);
        }
        void close() override {}
      };
      auto w = std::make_unique<Counter>();
      w->total = &total;
      w->largest = &largest;
      return w;
    };
    TempDir dir;
    BlockRecorder r(dir.path(), "S1", 16000, c.gap_s, c.cap_s, counting);
    double now = 1000;
    r.add_audio("you", samples_to_pcm(std::vector<std::int16_t>(16000, 1)), now, true);
    r.fill_outage("you", now + 3600);
    EXPECT_EQ(total, static_cast<std::int64_t>((1 + c.padded_s) * 16000));
    EXPECT_LE(largest, 16000u);
    const std::optional<BlockBoundary> b = r.take_boundary();
    EXPECT_EQ(b ? std::optional<std::string>(b->reason) : std::nullopt, c.boundary);
  }
}

TEST(BlockRecorder, FlacBlocksReadBackExactly) {
  TempDir dir;
  std::vector<std::int16_t> expected_first, expected_second;
  {
    BlockRecorder r(dir.path(), "S1", 16000, 1.0, 3600);
    double now = 1000;
    for (int i = 0; i < 150; ++i, now += 0.03) {
      std::vector<std::int16_t> x(FRAME_SAMPLES);
      for (int k = 0; k < FRAME_SAMPLES; ++k) x[k] = static_cast<std::int16_t>((i * 131 + k * 17) % 20000 - 10000);
      const bool speech = i >= 120 && i < 125;
      r.add_audio("you", samples_to_pcm(x), now, speech);
      if (i >= 20) expected_first.insert(expected_first.end(), x.begin(), x.end());  // 100 frames of pre-roll
    }
    ASSERT_TRUE(r.take_boundary() == std::nullopt);
    // Speech stops at frame 124; the gap closes the block 1 s later.
    for (int i = 0; i < 40; ++i, now += 0.03) {
      r.add_audio("you", frame(i), now, false);
      if (!r.awaiting_rebind())
        expected_first.insert(expected_first.end(), FRAME_SAMPLES, static_cast<std::int16_t>(i));
    }
    ASSERT_TRUE(r.take_boundary());
    r.rebind("S2");
    for (int i = 0; i < 10; ++i, now += 0.03) {
      r.add_audio("others", frame(-i), now, true);
      expected_second.insert(expected_second.end(), FRAME_SAMPLES, static_cast<std::int16_t>(-i));
    }
  }  // destruction closes the open block
  std::int64_t frames = 0;
  int rate = 0;
  EXPECT_EQ(testing::read_audio_file(dir / "recording-S1-you.flac", &frames, &rate), expected_first);
  EXPECT_EQ(frames, static_cast<std::int64_t>(expected_first.size()));
  EXPECT_EQ(rate, 16000);
  EXPECT_EQ(testing::read_audio_file(dir / "recording-S2-others.flac", &frames), expected_second);
  EXPECT_EQ(frames, static_cast<std::int64_t>(expected_second.size()));
}

TEST(BlockRecorder, KilledMidBlockLeavesTheClosedBlocksReadable) {
  TempDir dir;
  testing::ChildProcess child({{BLOCK_RECORDER_CHILD, dir.path().string()}, {}, {}, {}, dir / "child"});
  ASSERT_TRUE(testing::wait_until([&] { return child.stdout_text().find("open") != std::string::npos; },
                                  std::chrono::seconds(60)))
      << child.stderr_text();
  child.signal(SIGKILL);
  EXPECT_EQ(child.wait(std::chrono::seconds(10)), 128 + SIGKILL);
  long closed_samples = 0, open_samples = 0;
  ASSERT_EQ(std::sscanf(child.stdout_text().c_str(), "closed %ld\nopen %ld", &closed_samples, &open_samples), 2);
  // The block closed by the silence gap is complete.
  std::int64_t frames = 0;
  const auto closed = testing::read_audio_file(dir / "recording-20240101-090000-you.flac", &frames);
  EXPECT_EQ(frames, closed_samples);
  EXPECT_EQ(static_cast<long>(closed.size()), closed_samples);
  EXPECT_EQ(closed[0], 1000);
  // The block that was open when the process died holds at most what was written.
  const fs::path open_file = dir / "recording-20240101-091500-you.flac";
  ASSERT_TRUE(fs::exists(open_file));
  try {
    EXPECT_LE(static_cast<long>(testing::read_audio_file(open_file).size()), open_samples);
  } catch (const std::exception&) {
    // An unfinished FLAC file may not be readable at all; only closed blocks are promised.
  }
}

}  // namespace
}  // namespace brelvo::audio
