#include "audio/block_recorder.h"
#include "session_fixture.h"
#include "sessions/manifest.h"
#include "sessions/session_repair.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brelvo {
namespace {

using testing::known_samples;
using testing::put_block;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

struct Decoded {
  std::int64_t header_frames = 0;
  std::vector<std::int16_t> samples;
  std::string comment;
};

// Reads a block to its end in chunks, whatever its header says.
Decoded decode(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("cannot open " + path.string());
  Decoded out;
  out.header_frames = info.frames;
  if (const char* c = sf_get_string(f, SF_STR_COMMENT)) out.comment = c;
  std::vector<std::int16_t> chunk(4096);
  for (sf_count_t got; (got = sf_read_short(f, chunk.data(), 4096)) > 0;)
    out.samples.insert(out.samples.end(), chunk.begin(), chunk.begin() + got);
  sf_close(f);
  return out;
}

// A block as a process that dies mid-recording leaves it: written through the recorder's own
// FLAC writer in a child that exits without closing it.
void write_killed_block(const fs::path& path, const std::vector<std::int16_t>& samples, double first_sample) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto writer = audio::open_flac_writer(path, 16000).release();
    writer->set_first_sample_time(first_sample);
    writer->write(samples.data(), samples.size());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
}

constexpr const char* kId = "20250301-101500";
const std::string kTranscript = "[10:15:03] You: Let us look at the budget.\n[10:15:09] Others: Fine: numbers first.\n";

TEST(SessionRepair, AKilledRecordingIsMadeWholeFromItsFiles) {
  TempDir dir;
  const auto you = known_samples(40000, 1);
  const auto others = known_samples(52000, 2);
  write_killed_block(dir / "recording-20250301-101500-you.flac", you, 1740824101.25);
  write_killed_block(dir / "recording-20250301-101500-others.flac", others, 1740824101.5);
  write_text(dir / "recording-20250301-101500-you-2.flac", "");  // opened as the process died
  write_text(dir / ("transcript-" + std::string(kId) + ".txt"), kTranscript);
  mark_live_session(dir.path(), kId);

  ASSERT_EQ(decode(dir / "recording-20250301-101500-you.flac").header_frames > 40000 ||
                decode(dir / "recording-20250301-101500-you.flac").header_frames == 0,
            true)
      << "the killed block has no true length in its header";
  EXPECT_EQ(sessions_needing_repair(dir.path()), std::vector<std::string>{kId});

  const RepairResult result = repair_session(dir.path(), kId, 1740824200.0);
  EXPECT_EQ(result.removed, std::vector<std::string>{"recording-20250301-101500-you-2.flac"});
  EXPECT_EQ(result.rewritten.size(), 2u);
  for (const auto& [name, expected] :
       {std::pair{"recording-20250301-101500-you.flac", &you}, {"recording-20250301-101500-others.flac", &others}}) {
    const Decoded d = decode(dir / name);
    EXPECT_EQ(d.header_frames, static_cast<std::int64_t>(d.samples.size())) << name;
    // Whole FLAC frames survive a kill; the block keeps at least those, sample for sample.
    ASSERT_GE(d.samples.size(), 4096u) << name;
    ASSERT_LE(d.samples.size(), expected->size()) << name;
    EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), expected->begin())) << name;
    EXPECT_NE(d.comment.find("first_sample_epoch="), std::string::npos) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "recording-20250301-101500-you.flac.tmp"));
  EXPECT_EQ(read_text(dir / ("transcript-" + std::string(kId) + ".txt")), kTranscript);

  const json m = *read_manifest(dir.path(), kId);
  EXPECT_EQ(m["id"], kId);
  EXPECT_EQ(m["started_at"], "2025-03-01T10:15:00");
  EXPECT_TRUE(m["recovered_at"].is_string());
  EXPECT_EQ(m["transcript"], "transcript-20250301-101500.txt");
  EXPECT_EQ(m["recordings"],
            json::array({"recording-20250301-101500-others.flac", "recording-20250301-101500-you.flac"}));
  EXPECT_EQ(m["turns"], (json{{"total", 2}, {"by_speaker", {{"You", 1}, {"Others", 1}}}}));
  EXPECT_EQ(m["words_total"], 9);
  EXPECT_TRUE(live_marked_sessions(dir.path()).empty());
  EXPECT_TRUE(sessions_needing_repair(dir.path()).empty()) << "a repaired session is not repaired again";
}

TEST(SessionRepair, WhichSessionsAreRepaired) {
  TempDir dir;
  put_block(dir.path(), "20250301-090000", "you", known_samples(8000, 3));  // whole, unmarked
  write_text(dir / "transcript-20250301-090000.txt", "[09:00:01] You: Hello.\n");
  write_killed_block(dir / "recording-20250301-091000-you.flac", known_samples(9000, 4), 1.0);  // unmarked
  write_text(dir / "transcript-20250301-092000.txt", "[09:20:01] You: Hi.\n");
  mark_live_session(dir.path(), "20250301-092000");  // marked, whole blocks
  mark_live_session(dir.path(), "20250301-093000");  // marked, nothing kept
  EXPECT_EQ(sessions_needing_repair(dir.path()),
            (std::vector<std::string>{"20250301-091000", "20250301-092000", "20250301-093000"}));
  // Only sessions that were there before: one that began since is left alone.
  EXPECT_EQ(sessions_needing_repair(dir.path(), std::set<std::string>{"20250301-090000", "20250301-092000"}),
            std::vector<std::string>{"20250301-092000"});

  const RepairResult gone = repair_session(dir.path(), "20250301-093000", 0);
  EXPECT_TRUE(gone.manifest.is_null());
  const RepairResult marked = repair_session(dir.path(), "20250301-092000", 0);
  EXPECT_TRUE(marked.rewritten.empty());
  EXPECT_EQ(marked.manifest["turns"]["total"], 1);
  const RepairResult unmarked = repair_session(dir.path(), "20250301-091000", 0);
  EXPECT_EQ(unmarked.rewritten, std::vector<std::string>{"recording-20250301-091000-you.flac"});
  EXPECT_TRUE(sessions_needing_repair(dir.path()).empty());
  EXPECT_FALSE(read_manifest(dir.path(), "20250301-090000")) << "a whole session is not touched";
}

}  // namespace
}  // namespace brelvo
