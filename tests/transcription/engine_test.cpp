/*
 * Drives the Whisper engine with tiny model files whose output is scripted, so the real decoder,
 * the filters and the counters run on known text. Other tests check the calculations around a
 * decode on their own: the encoder context, the sampling, the thread count and the reading of core
 * load from /proc/stat. Final decodes update the counters and may be repeated on a larger context,
 * while provisional (fast) ones do neither. The rest covers cancelling, closing, sharing one
 * engine between threads, finding models in the cache or on a fake hub, the engine list and the
 * threshold taken from the environment.
 */
#include "fakes/fake_model_hub.h"
#include "fakes/scripted_whisper_model.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "transcription/engines.h"
#include "transcription/model_catalogue.h"
#include "transcription/parakeet_transcriber.h"
#include "transcription/whisper_transcriber.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace brelvo::transcription {
namespace {

using testing::FakeModelHub;
using testing::ScopedEnv;
using testing::scripted_audio;
using testing::ScriptedModelOptions;
using testing::TempDir;
using testing::write_scripted_whisper_model;

// Tests decode on one thread each: on a loaded machine, ggml's thread barriers cost more than
// the tiny model's arithmetic.
const WhisperOptions ONE_THREAD{.threads = 1};

// Writes the model file and loads it. The file name holds a hash of the script and the weight type
// but not the no-speech probability, so a second call with the same script in the same directory
// writes to the same path.
std::unique_ptr<WhisperTranscriber> scripted_engine(const TempDir& dir, const std::string& script,
                                                    double no_speech_prob = 0.0, WhisperOptions options = ONE_THREAD,
                                                    bool q8_0 = false) {
  ScriptedModelOptions model;
  model.no_speech_prob = no_speech_prob;
  model.q8_0 = q8_0;
  const fs::path path =
      dir / ("model-" + std::to_string(std::hash<std::string>{}(script)) + (q8_0 ? "-q8" : "") + ".bin");
  write_scripted_whisper_model(path, script, model);
  return std::make_unique<WhisperTranscriber>(path, "scripted", options);
}

// Four segments of one second each. The thanks and the looping "you" are dropped as phrases, the
// other two are kept, which gives the counters 2 kept and 2 dropped wherever this script is
// decoded once as a final.
const char* MIXED_SCRIPT =
    "<|0.00|> Thanks for watching!<|1.00|><|1.00|> Okay. Bye-bye!<|2.00|>"
    "<|2.00|> you you you you you you<|3.00|><|3.00|> Real words here.<|4.00|>";

struct DecodeCase {
  const char* name;
  const char* script;
  double seconds;
  double no_speech_prob;
  std::string text;
  // In the order kept, dropped as silence, dropped as phrase, highest no-speech probability. That
  // probability is recorded for dropped segments too.
  FilterCounters counters;
};

TEST(WhisperEngine, FilterTableThroughTheRealDecoder) {
  // The last two rows lie on either side of the default threshold of 0.6: the same words are
  // dropped at 0.62 and kept at 0.58.
  const DecodeCase cases[] = {
      {"boilerplate, loop and plain speech", MIXED_SCRIPT, 4.0, 0.0, "Okay. Bye-bye! Real words here.", {2, 0, 2, 0.0}},
      {"closing phrase only", "<|0.00|> Thank you.<|1.00|>", 1.0, 0.0, "", {0, 0, 1, 0.0}},
      {"silence: high no-speech probability", "<|0.00|> Hello world.<|1.50|>", 1.5, 0.97, "", {0, 1, 0, 0.97}},
      {"just above the default threshold", "<|0.00|> Hello world.<|1.50|>", 1.5, 0.62, "", {0, 1, 0, 0.62}},
      {"just below the default threshold", "<|0.00|> Hello world.<|1.50|>", 1.5, 0.58, "Hello world.", {1, 0, 0, 0.58}},
  };
  // The same text and no-speech probability whether the encoder sees the whole window or only
  // the utterance, and with F16 or 8-bit weights.
  struct Variant {
    const char* name;
    bool full_context;
    bool q8_0;
    // Eight-bit weights reproduce the scripted probability less exactly. Even 0.003 is far smaller
    // than the 0.02 between the closest rows and the threshold, so rounding cannot change which
    // segments are kept.
    double tolerance;
  };
  const Variant variants[] = {
      {"F16, whole window", true, false, 0.0015},
      {"F16, sized context", false, false, 0.0015},
      {"q8_0, sized context", false, true, 0.003},
  };
  for (const auto& v : variants) {
    for (const auto& c : cases) {
      // A new directory for each case, because cases that share a script would otherwise write the
      // same file.
      TempDir dir;
      WhisperOptions options = ONE_THREAD;
      options.full_context = v.full_context;
      auto engine = scripted_engine(dir, c.script, c.no_speech_prob, options, v.q8_0);
      const std::string where = std::string(c.name) + " (" + v.name + ")";
      EXPECT_EQ(engine->transcribe(scripted_audio(c.seconds)), c.text) << where;
      const FilterCounters got = engine->counters();
      EXPECT_EQ(got.segments_kept, c.counters.segments_kept) << where;
      EXPECT_EQ(got.nospeech_dropped, c.counters.nospeech_dropped) << where;
      EXPECT_EQ(got.phrase_dropped, c.counters.phrase_dropped) << where;
      EXPECT_NEAR(got.max_no_speech_prob, c.counters.max_no_speech_prob, v.tolerance) << where;
    }
  }
}

TEST(WhisperEngine, EncoderContextFollowsTheUtteranceWithAFloorForFinals) {
  // One second of audio is 50 encoder frames, and a started frame counts whole: 1.01 s is 50.5
  // frames and becomes 51. Fast decodes add the margin once, finals add it twice and never go
  // below their floor, and both stop at 1500.
  struct Case {
    double seconds;
    bool fast;
    int frames;
  } cases[] = {
      {1.0, true, 50 + AUDIO_CTX_MARGIN},        {1.01, true, 51 + AUDIO_CTX_MARGIN},  // a started frame counts whole
      {8.0, true, 400 + AUDIO_CTX_MARGIN},       {29.0, true, 1500},                   // never past the model's window
      {1.0, false, FINAL_AUDIO_CTX_FLOOR},                                             // short finals keep the floor
      {6.0, false, 300 + 2 * AUDIO_CTX_MARGIN},                                        // sized to the utterance
      {15.0, false, 750 + 2 * AUDIO_CTX_MARGIN}, {40.0, false, 1500},
  };
  for (const auto& c : cases) {
    // Rounded because a product such as 1.01 times the sample rate may land just below the whole
    // number, and cutting it off would lose a sample.
    const auto samples = static_cast<std::size_t>(std::lround(c.seconds * SAMPLE_RATE));
    EXPECT_EQ(audio_ctx_for(samples, c.fast), c.frames) << c.seconds << " s, fast " << c.fast;
  }
  EXPECT_EQ(guard_audio_ctx_for(6 * SAMPLE_RATE), GUARD_AUDIO_CTX_FLOOR);
  // At 15 s the guard's context is the same size as the normal one for a final, so a second decode
  // there would have nothing to gain.
  EXPECT_EQ(guard_audio_ctx_for(15 * SAMPLE_RATE), 750 + 2 * AUDIO_CTX_MARGIN);
}

TEST(WhisperEngine, AFinalThatFailsOnAShortContextIsDecodedAgainOnTheGuardsContext) {
  // A segment that gives no reason for a second decode: closed, eight different tokens, and an end
  // time near the end of the audio. Times are in hundredths of a second, so 6 s of audio gives 600
  // - 70 = 530.
  const auto sound = [](double seconds) {
    PassSegment s;
    s.text = " first";
    s.tokens = {11, 12, 13, 14, 15, 16, 17, 18};
    s.t1 = static_cast<std::int64_t>(seconds * 100) - 70;
    return s;
  };
  struct Case {
    const char* name;
    double seconds;
    bool fast;
    // Applied to the first decode only and damages one property of the sound segment, so each row
    // exercises one reason for decoding again.
    std::function<void(PassSegment&)> spoil;
    bool again;
  } cases[] = {
      {"sound", 6.0, false, [](PassSegment&) {}, false},
      {"a phrase repeated", 6.0, false, [](PassSegment& s) { s.tokens = {5, 6, 7, 8, 5, 6, 7, 8, 5, 6, 7, 8}; }, true},
      {"one word over and over", 6.0, false, [](PassSegment& s) { s.tokens.assign(12, 9); }, true},
      {"a word said twice is speech", 6.0, false, [](PassSegment& s) { s.tokens = {5, 5, 6, 7, 7, 8}; }, false},
      {"never closed", 6.0, false, [](PassSegment& s) { s.closed = false; }, true},
      {"more tokens than speech holds", 2.0, false,
       [](PassSegment& s) {
         s.tokens.clear();
         // Forty tokens in two seconds are too many for speech. They are all different, so the
         // check for repetition cannot be what triggers the second decode.
         for (int i = 0; i < 40; ++i) s.tokens.push_back(100 + i);
       },
       true},
      {"timestamps stop early", 6.0, false, [](PassSegment& s) { s.t1 = 250; }, true},
      {"already on the guard's context", 16.0, false, [](PassSegment& s) { s.closed = false; }, false},
      {"provisional decodes are never repeated", 6.0, true, [](PassSegment& s) { s.closed = false; }, false},
  };
  TempDir dir;
  const fs::path model = dir / "scripted.bin";
  write_scripted_whisper_model(model, "<|0.00|> Hello world.<|20.00|>");
  for (const Case& c : cases) {
    std::vector<int> contexts;
    WhisperOptions options = ONE_THREAD;
    // Supplies the segments in place of the model, so the scripted "Hello world." never shows up
    // in the results. The lambda refers to locals of this iteration, which are declared before the
    // engine and so outlive it.
    options.stand_in = [&](const DecodeInputs& in) {
      contexts.push_back(in.audio_ctx);
      PassSegment s = sound(c.seconds);
      // The second decode returns a sound segment with another text, so the result tells which of
      // the two decodes was used.
      if (contexts.size() == 1) {
        c.spoil(s);
      } else {
        s.text = " second";
      }
      return std::vector<PassSegment>{s};
    };
    WhisperTranscriber engine(model, "scripted", options);
    const auto audio = scripted_audio(c.seconds);
    const std::atomic<bool> never{false};
    const std::string text = engine.transcribe_cancellable(audio, c.fast, never);
    // A repeated final must run first on its own short context and then on the guard's. Any other
    // row must show a single decode, on the context for its own kind.
    const std::vector<int> want =
        c.again ? std::vector<int>{audio_ctx_for(audio.size(), false), guard_audio_ctx_for(audio.size())}
                : std::vector<int>{audio_ctx_for(audio.size(), c.fast)};
    EXPECT_EQ(contexts, want) << c.name;
    EXPECT_EQ(text, c.again ? "second" : "first") << c.name;
    EXPECT_EQ(engine.final_split().decoded_again, c.again ? 1 : 0) << c.name;
  }
}

TEST(WhisperEngine, FinalsSearchTwoBeamsAndProvisionalDecodesAreGreedy) {
  struct Case {
    bool fast;
    int beam_size;
    bool temperature_fallback;
  } cases[] = {{false, 2, true}, {true, 1, false}};
  for (const auto& c : cases) {
    // Finals can afford a second beam and a retry at another temperature; a provisional decode
    // gets one greedy attempt, which keeps its cost predictable.
    const Sampling s = sampling_for(c.fast);
    EXPECT_EQ(s.beam_size, c.beam_size) << "fast " << c.fast;
    EXPECT_EQ(s.temperature_fallback, c.temperature_fallback) << "fast " << c.fast;
  }
}

TEST(WhisperEngine, APassNeverTakesMoreThreadsThanCoresAreFree) {
  // A core counts as free from about three quarters idle, so 2.8 gives 3 threads and 2.7 gives 2.
  // The free cores are divided among the decodes in flight and rounded down: 8 for two decodes
  // gives 4 each, 3 gives 1. The result is never below 1, not even in the last row, where no cores
  // and no decodes are reported.
  struct Case {
    int cores;
    double free;
    int in_flight;
    bool fast;
    int threads;
  } cases[] = {
      {8, 8.0, 1, false, FINAL_THREADS_MAX},  // a quiet machine: never past the cap
      {8, 7.8, 1, false, FINAL_THREADS_MAX},
      {8, 3.2, 1, false, 3},  // other programs hold five cores
      {8, 2.8, 1, false, 3},  // a core three quarters idle counts
      {8, 2.7, 1, false, 2},
      {8, 0.2, 1, false, 1},  // none free: still one
      {8, 8.0, 1, true, 2},   // provisional decodes never pass 2
      {8, 1.0, 1, true, 1},
      {8, 8.0, 2, false, 4},  // shared among the decodes in flight
      {8, 3.0, 2, false, 1},
      {2, 2.0, 1, false, 2},  // pinned to 2 cores
      {2, 1.0, 1, false, 1},  // one of them busy
      {2, 0.0, 1, false, 1},
      {4, 9.0, 1, false, 4},  // never more than the cores, whatever the reading
      {1, 1.0, 1, false, 1},
      {0, 0.0, 0, false, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_threads(c.cores, c.free, c.in_flight, c.fast), c.threads)
        << c.cores << " cores, " << c.free << " free, " << c.in_flight << " in flight, fast " << c.fast;
}

TEST(WhisperEngine, ProvisionalDecodesAreWelcomeOnlyWhileACoreIsFree) {
  TempDir dir;
  const fs::path model = dir / "scripted.bin";
  write_scripted_whisper_model(model, "<|0.00|> Hello world.<|1.50|>");
  const struct {
    // The limit is again about three quarters of a core: 0.8 is enough, 0.6 is not.
    CoreLoad load;
    bool welcome;
  } cases[] = {{{8, 8.0}, true}, {{8, 1.0}, true}, {{8, 0.8}, true}, {{8, 0.6}, false}, {{2, 0.0}, false}};
  for (const auto& c : cases) {
    WhisperOptions options = ONE_THREAD;
    // A fixed reading replaces the one of the real machine, so the answer does not depend on what
    // else is running.
    options.core_load = [&] { return c.load; };
    WhisperTranscriber engine(model, "scripted", options);
    EXPECT_EQ(engine.room_for_provisional(), c.welcome) << c.load.cores << " cores, " << c.load.free << " free";
  }
}

// Idle time per core from /proc/stat, and this process's own time, over an interval.
TEST(CoreLoad, FreeCoresAreTheIdleTimeOfTheAffinitysCoresAndThisProcesssOwn) {
  // user nice system idle iowait irq softirq steal guest guest_nice, in ticks
  const std::string before =
      "cpu  400 0 0 400 0 0 0 0 0 0\n"
      "cpu0 100 0 0 100 0 0 0 0 0 0\ncpu1 100 0 0 100 0 0 0 0 0 0\n"
      "cpu2 100 0 0 100 0 0 0 0 0 0\ncpu3 100 0 0 100 0 0 0 0 0 0\nintr 5\nprocs_running 3\n";
  // one second later at 100 ticks a second: cpu0 idle, cpu1 busy, cpu2 half idle and half waiting
  // for I/O, cpu3 busy
  const std::string after =
      "cpu  600 0 0 600 0 0 0 0 0 0\n"
      "cpu0 100 0 0 200 0 0 0 0 0 0\ncpu1 150 0 50 100 0 0 0 0 0 0\n"
      "cpu2 100 0 0 150 50 0 0 0 0 0\ncpu3 200 0 0 100 0 0 0 0 0 0\n";
  EXPECT_EQ(idle_ticks(before, {0, 1, 2, 3}), 400.0);
  // Waiting for I/O counts as idle: cpu0 has 200 idle ticks, cpu2 has 150 idle and 50 waiting,
  // together 400.
  EXPECT_EQ(idle_ticks(after, {0, 2}), 400.0);
  // One core without a line makes the whole sum unavailable; a partial sum would look like a busy
  // core.
  EXPECT_FALSE(idle_ticks(after, {0, 4})) << "a core without a line";
  // A fixed point in time, so the interval between two readings is exactly what the case says.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto reading = [&](const std::string& stat, std::vector<int> cpus, double own, double at_s) {
    CpuReading r;
    r.at = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(at_s));
    // The sum has to be taken before cpus is moved into the reading on the next line. It is used
    // without a check, so every core passed in needs a line in the text.
    r.idle_seconds = *idle_ticks(stat, cpus) / 100.0;
    r.cpus = std::move(cpus);
    r.own_seconds = own;
    return r;
  };
  // Over all four cores the idle ticks grow from 400 to 600, which is 2 s of idle time in 1 s, or
  // 2 free cores. An own time of 0.7 s lifts that to 2.7. For cores 0 and 2 the sum would be 2.0 +
  // 1.5 = 3.5, cut to the 2 cores there are.
  const struct {
    const char* name;
    std::vector<int> cpus;
    double own_s;  // this process's time over the second
    double free;
  } cases[] = {
      {"two of four cores idle", {0, 1, 2, 3}, 0.0, 2.0},
      {"this process's own time counts free", {0, 1, 2, 3}, 0.7, 2.7},
      {"only the affinity's cores", {1, 3}, 0.0, 0.0},
      {"never more than the cores", {0, 2}, 1.5, 2.0},
  };
  for (const auto& c : cases) {
    // The own time starts at 10 s in the first reading, so only its growth over the interval may
    // count.
    const CoreLoad load =
        core_load_between(reading(before, c.cpus, 10.0, 0.0), reading(after, c.cpus, 10.0 + c.own_s, 1.0));
    EXPECT_EQ(load.cores, static_cast<int>(c.cpus.size())) << c.name;
    EXPECT_NEAR(load.free, c.free, 1e-9) << c.name;
  }
  CpuReading unreadable = reading(after, {0, 1}, 0, 1.0);
  // Without idle figures the load cannot be known, and the engine then assumes that all its cores
  // are free.
  unreadable.idle_seconds.reset();
  EXPECT_EQ(core_load_between(reading(before, {0, 1}, 0, 0.0), unreadable).free, 2.0) << "no figures: all free";
}

// Other programs keep every core but one busy: one process per core, pinned to it, spinning.
// (The engine counts its own process's time as free, so the spinners are other processes.)
class BusyCores {
 public:
  // Returns once the children have reported that they are running, so the load is in place before
  // a test measures it. An empty list is fine and starts nothing, which is the case on a machine
  // with one core.
  explicit BusyCores(const std::vector<int>& cpus) {
    // Each child sends one byte through this pipe when it is ready.
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    for (int cpu : cpus) {
      const pid_t pid = ::fork();
      // The child never leaves this block, or it would go on running the tests as a second copy.
      // It asks to be killed when its parent goes away, so a crashed test leaves no spinning
      // process behind.
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);
        // Sent after the core has been set, so the byte means that the child is already in its
        // place. The empty assembler statement in the loop below keeps the compiler from treating
        // the endless loop as removable.
        const char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        while (true) __asm__ volatile("" ::: "memory");
      }
      // A failed fork is left out of the list and shows up as a smaller size(), which the test
      // compares with the number it asked for.
      if (pid > 0) pids_.push_back(pid);
    }
    ::close(ready[1]);
    char byte = 0;
    // One byte is expected from each child. The parent has closed its own writing end by now, so
    // read() reports the end of the pipe and does not block for ever if all the children have
    // died.
    for (std::size_t i = 0; i < pids_.size(); ++i)
      if (::read(ready[0], &byte, 1) != 1) break;
    ::close(ready[0]);
  }
  ~BusyCores() {
    // All are killed first and then collected, so none keeps spinning while another is waited for.
    // Without waitpid() they would remain as zombies until the test program ends.
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  // A copy would hold the same process ids, and its destructor would send signals to ids that may
  // belong to other processes by then.
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

TEST(WhisperEngine, WithOneCoreFreeEveryPassRunsOnOneThreadAndFinishes) {
  // The cores this process may run on, which can be fewer than the machine has.
  const std::vector<int> cpus = read_cpu().cpus;
  ASSERT_FALSE(cpus.empty());
  // The first core is left alone, so exactly one stays free for the engine.
  const BusyCores busy(std::vector<int>(cpus.begin() + 1, cpus.end()));
  ASSERT_EQ(busy.size(), cpus.size() - 1);
  TempDir dir;
  // Uses default options and not ONE_THREAD, because here the engine has to choose the number of
  // threads from the load itself.
  auto engine = scripted_engine(dir, "<|0.00|> Hello world.<|1.50|>", 0.0, WhisperOptions{});
  constexpr int PASSES = 3;
  for (int i = 0; i < PASSES; ++i) EXPECT_EQ(engine->transcribe(scripted_audio(1.5)), "Hello world.") << i;
  const DecodeSplit split = engine->final_split();
  EXPECT_EQ(split.finals, PASSES);
  // As many passes as finals: none was decoded a second time.
  EXPECT_EQ(split.passes, PASSES);
  EXPECT_EQ(split.most_threads, 1) << "a pass ran on more threads than cores were free";
}

TEST(WhisperEngine, ACancelledDecodeStopsAndTheEngineDecodesOnAfterwards) {
  TempDir dir;
  auto engine = scripted_engine(dir, MIXED_SCRIPT, 0.2);
  const auto audio = scripted_audio(4.0);
  // Set before the decode begins, so the result does not depend on timing. Both kinds of decode
  // have to notice it.
  const std::atomic<bool> cancel{true};
  EXPECT_THROW(engine->transcribe_cancellable(audio, false, cancel), DecodeCancelled);
  EXPECT_THROW(engine->transcribe_cancellable(audio, true, cancel), DecodeCancelled);
  EXPECT_EQ(engine->counters().segments_kept, 0) << "a stopped decode counts nothing";
  const std::atomic<bool> go_on{false};
  EXPECT_EQ(engine->transcribe_cancellable(audio, false, go_on), "Okay. Bye-bye! Real words here.");
  // The same engine decodes correctly after being stopped twice, so a cancelled decode leaves no
  // state behind that spoils the next one.
  EXPECT_EQ(engine->transcribe_cancellable(audio, true, go_on), "Okay. Bye-bye! Real words here.");
  EXPECT_EQ(engine->counters().segments_kept, 2) << "only the final decode counts";
}

TEST(WhisperEngine, ThresholdComesFromTheOptions) {
  TempDir dir;
  WhisperOptions options = ONE_THREAD;
  // The scripted 0.7 lies between the default of 0.6 and this value, so the words are kept only if
  // the option is really used.
  options.no_speech_threshold = 0.8;
  auto engine = scripted_engine(dir, "<|0.00|> Hello world.<|1.50|>", 0.7, options);
  EXPECT_EQ(engine->transcribe(scripted_audio(1.5)), "Hello world.");
}

TEST(WhisperEngine, FastDecodeFiltersButDoesNotCount) {
  TempDir dir;
  auto engine = scripted_engine(dir, MIXED_SCRIPT, 0.3);
  // The phrases are filtered just as in a final decode; only the bookkeeping is left out.
  EXPECT_EQ(engine->transcribe_fast(scripted_audio(4.0)), "Okay. Bye-bye! Real words here.");
  const FilterCounters zero = engine->counters();
  EXPECT_EQ(zero.segments_kept + zero.nospeech_dropped + zero.phrase_dropped, 0);
  // The highest probability must stay at zero as well, although the fast decode has seen 0.3.
  EXPECT_EQ(zero.max_no_speech_prob, 0.0);
  EXPECT_EQ(engine->transcribe(scripted_audio(4.0)), "Okay. Bye-bye! Real words here.");
  EXPECT_EQ(engine->counters().segments_kept, 2);
  EXPECT_NEAR(engine->counters().max_no_speech_prob, 0.3, 0.0015);
}

TEST(WhisperEngine, EmptyAndTooShortAudioGiveEmptyText) {
  TempDir dir;
  auto engine = scripted_engine(dir, "<|0.00|> Hello world.<|1.50|>");
  EXPECT_EQ(engine->transcribe(scripted_audio(1.5)), "Hello world.");
  // an empty utterance after a real one must not decode the previous spectrogram again
  EXPECT_EQ(engine->transcribe({}), "");
  EXPECT_EQ(engine->transcribe(scripted_audio(0.05)), "");
  // Only the first call added to the count; the empty and the very short audio left it alone.
  EXPECT_EQ(engine->counters().segments_kept, 1);
}

TEST(WhisperEngine, ConcurrentDecodersShareTheModelAndLoseNoCount) {
  TempDir dir;
  auto engine = scripted_engine(dir, MIXED_SCRIPT, 0.25);
  const auto audio = scripted_audio(4.0);
  constexpr int ROUNDS = 4;
  // Wrong texts are counted here and checked after the threads have ended, which keeps the test
  // macros out of the threads.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // two final decoders and one partial decoder, as the recorder runs them
  for (int t = 0; t < 3; ++t) {
    // The number t is copied because the loop goes on changing it while the threads run.
    // Everything else is shared by reference and outlives the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        const std::string text = t == 2 ? engine->transcribe_fast(audio) : engine->transcribe(audio);
        if (text != "Okay. Bye-bye! Real words here.") ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  const FilterCounters got = engine->counters();
  // Two final decoders, four rounds and two kept segments each make 16. The third thread runs fast
  // decodes, which add nothing, and a lost update would make the number smaller.
  EXPECT_EQ(got.segments_kept, 2 * 2 * ROUNDS);
  EXPECT_EQ(got.phrase_dropped, 2 * 2 * ROUNDS);
  EXPECT_NEAR(got.max_no_speech_prob, 0.25, 0.0015);
}

TEST(WhisperEngine, CloseFreesTheModelAndLaterDecodesFail) {
  TempDir dir;
  auto engine = scripted_engine(dir, "<|0.00|> Hello world.<|1.50|>");
  EXPECT_EQ(engine->transcribe(scripted_audio(1.5)), "Hello world.");
  engine->close();
  EXPECT_THROW(engine->transcribe(scripted_audio(1.5)), TranscriptionError);
  // Closing twice is allowed, and the counters can still be read afterwards.
  engine->close();
  EXPECT_EQ(engine->counters().segments_kept, 1);
}

TEST(WhisperEngine, UnreadableModelFileFailsToLoad) {
  TempDir dir;
  testing::write_text(dir / "broken.bin", "not a model");
  // The file exists but is no model. The constructor itself has to throw, so no half-loaded engine
  // can be used.
  EXPECT_THROW(WhisperTranscriber(dir / "broken.bin", "broken", ONE_THREAD), std::runtime_error);
}

// The catalogue name resolves through the cache: fetched from the hub once, then loaded offline.
TEST(WhisperEngine, BuildsFromTheCacheAndDownloadsWhenMissing) {
  TempDir dir;
  // This copy lies outside the cache and serves only as the content the hub hands out.
  write_scripted_whisper_model(dir / "model.bin", "<|0.00|> Hello world.<|1.50|>");
  FakeModelHub hub;
  hub.add_file("ggerganov/whisper.cpp", "ggml-small.en.bin", testing::read_text(dir / "model.bin"));
  ScopedEnv home("HF_HOME", (dir / "hf").string());
  {
    ScopedEnv endpoint("HF_ENDPOINT", hub.endpoint());
    // The cache is still empty, so building the engine has to fetch the model first. The hub
    // address is in force only within this block.
    auto engine = build_transcriber("whisper", "small.en");
    EXPECT_EQ(engine->transcribe_fast(scripted_audio(1.5)), "Hello world.");
  }
  EXPECT_EQ(hub.transfers("ggerganov/whisper.cpp", "ggml-small.en.bin"), 1);
  ScopedEnv offline("HF_ENDPOINT", "http://127.0.0.1:9");  // nothing listens there
  // Given just a name, the constructor looks in the cache that the block above has filled. Any
  // attempt to reach the hub would fail at this address.
  WhisperTranscriber again("small.en", ONE_THREAD);
  EXPECT_EQ(again.transcribe(scripted_audio(1.5)), "Hello world.");
}

TEST(WhisperEngine, LoadsAModelInstalledInTheCacheWithoutTheNetwork) {
  TempDir dir;
  testing::install_scripted_whisper_model(dir / "hf", "distil-small.en", "<|0.00|> From the cache.<|1.00|>");
  ScopedEnv home("HF_HOME", (dir / "hf").string());
  ScopedEnv offline("HF_ENDPOINT", "http://127.0.0.1:9");
  // Asked before an engine is built, so the answer comes from the installed files and not from a
  // download.
  EXPECT_TRUE(is_model_cached("distil-small.en"));
  WhisperTranscriber engine("distil-small.en", ONE_THREAD);
  EXPECT_EQ(engine.transcribe(scripted_audio(1.0)), "From the cache.");
}

TEST(WhisperEngine, RefusedModelIdsNeverReachTheHub) {
  FakeModelHub hub;
  TempDir dir;
  ScopedEnv home("HF_HOME", (dir / "hf").string());
  ScopedEnv endpoint("HF_ENDPOINT", hub.endpoint());
  for (const char* model : {"../../etc/passwd", "/abs/path", "tiny.en", "a/b/c", "owner/..", ""}) {
    // The constructor throws at once, unlike the downloader, which reports a refused id through
    // its status. Ids that climb out of a directory, absolute paths and plain names outside the
    // catalogue are treated alike.
    EXPECT_THROW(WhisperTranscriber(model, ONE_THREAD), std::invalid_argument) << model;
  }
  EXPECT_TRUE(hub.requests().empty());
  // A refused id must not leave a cache directory behind either.
  EXPECT_FALSE(fs::exists(dir / "hf"));
}

TEST(Engines, CatalogueAndAvailability) {
  std::vector<json> entries;
  for (const auto& entry : list_engines()) entries.push_back(to_json(entry));
  ASSERT_EQ(entries.size(), 2u);
  // Compared as text, so the order of the keys and of the models counts too. The raw strings use
  // the delimiter x because the text contains a closing bracket followed by a quote, which would
  // end a plain raw string.
  EXPECT_EQ(dumps_compact(entries[0]),
            R"x({"id": "whisper", "label": "Whisper (whisper.cpp)", "description": "Cross-platform CPU engine. )x"
            R"x(Higher decode latency on short utterances.", "available": true, "reason": null, "default_model": )x"
            R"x("small.en", "models": ["base.en", "small.en", "distil-small.en", "medium.en", "large-v3"]})x");
  EXPECT_EQ(dumps_compact(entries[1]),
            R"x({"id": "parakeet", "label": "Parakeet (MLX, Apple Silicon)", "description": "NVIDIA Parakeet TDT )x"
            R"x(on the Mac GPU. Much faster decode; English-focused (v3 adds European languages).", "available": )x"
            R"x(false, "reason": "requires macOS on Apple Silicon (MLX)", "default_model": )x"
            R"x("mlx-community/parakeet-tdt-0.6b-v3", "models": ["mlx-community/parakeet-tdt-0.6b-v3", )x"
            R"x("mlx-community/parakeet-tdt-0.6b-v2"]})x");
}

TEST(Engines, BuildRefusesUnknownAndUnavailableEngines) {
  try {
    build_transcriber("other", "small.en");
    FAIL() << "built an unknown engine";
  } catch (const std::invalid_argument& e) {
    // An unknown engine is a wrong argument, while a known one that cannot run here is a runtime
    // error. Neither type derives from the other, so the two catch clauses really tell them apart.
    EXPECT_STREQ(e.what(), "unknown backend: other");
  }
  try {
    build_transcriber("parakeet", DEFAULT_PARAKEET_MODEL);
    FAIL() << "built Parakeet without MLX";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Parakeet (MLX) unavailable: requires macOS on Apple Silicon (MLX)");
  }
}

// The threshold is read once per process, so a child process of this test binary checks it.
TEST(NoSpeechThreshold, ReadFromTheEnvironmentOnce) {
  // This variable is set only for the child processes started below, so this branch is the child's
  // part of the test. It must return before the loop, or each child would start children of its
  // own.
  if (const char* expected = std::getenv("BRELVO_EXPECTED_THRESHOLD")) {
    EXPECT_DOUBLE_EQ(no_speech_threshold(), std::strtod(expected, nullptr));
    ::setenv("BRELVO_NO_SPEECH_THRESHOLD", "0.1", 1);
    // The environment now says 0.1, yet the first value must still be returned, which proves that
    // it was read once and kept.
    EXPECT_DOUBLE_EQ(no_speech_threshold(), std::strtod(expected, nullptr));
    return;
  }
  // A number is taken as it is, while text that is not a number falls back to 0.6.
  const struct {
    const char* env;
    const char* expected;
  } cases[] = {{"0.75", "0.75"}, {"not-a-number", "0.6"}, {"", "0.6"}};
  for (const auto& c : cases) {
    TempDir dir;
    // Starts this same program again with only this test selected. Each case needs a new process
    // because the value cannot be read a second time in one that already has it.
    testing::ChildProcess child(
        {.argv = {"/proc/self/exe", "--gtest_filter=NoSpeechThreshold.*"},
         .env = {{"BRELVO_NO_SPEECH_THRESHOLD", c.env}, {"BRELVO_EXPECTED_THRESHOLD", c.expected}},
         .log_dir = dir.path()});
    // The child exits with 0 only if its own expectations held; its output is added to explain a
    // failure.
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0) << c.env << ": " << child.stdout_text();
  }
}

}  // namespace
}  // namespace brelvo::transcription
