// The echo canceller's raw captures on real files: the audio held at a session boundary goes to
// the next session's capture, and a write the disk refuses stops them all and frees their room.
#include "recording/raw_captures.h"
#include "audio/audio_frame.h"
#include "recording_test_util.h"
#include "sessions/session_files.h"

#include <sys/resource.h>

#include <csignal>

namespace brelvo::recording {
namespace {

using testing::TempDir;

std::string frame_of(int code) {
  return audio::samples_to_pcm(std::vector<std::int16_t>(audio::FRAME_SAMPLES, testing::code_amplitude(code)));
}

TEST(RawCaptures, AudioHeldAtABoundaryGoesToTheNextSessionsCapture) {
  TempDir dir;
  RawCaptures captures(dir.path());
  captures.write("you", frame_of(1), "20250101-090000", false);
  // The boundary is marked; the next session's id is not minted yet.
  captures.write("you", frame_of(2), "20250101-090000", true);
  captures.write("you", frame_of(3), "20250101-090000", true);
  captures.write("you", frame_of(4), "20250101-090007", false);
  captures.finish("20250101-090000", false);
  captures.close();
  EXPECT_EQ(testing::raw_capture_samples(dir / debug_capture_name("20250101-090000", "you")),
            std::set<int>{testing::code_amplitude(1)});
  const fs::path next = dir / debug_capture_name("20250101-090007", "you");
  EXPECT_EQ(testing::raw_capture_samples(next),
            (std::set<int>{testing::code_amplitude(2), testing::code_amplitude(3), testing::code_amplitude(4)}));
  EXPECT_EQ(fs::file_size(next), 3 * audio::FRAME_BYTES);
}

// Puts the process's file size limit back, and the signal it raises, however the test ends.
struct FileSizeLimit {
  struct rlimit before {};
  void (*old_handler)(int) = nullptr;
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &before);
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
  }
  bool set(rlim_t bytes) const {
    struct rlimit tight = before;
    tight.rlim_cur = bytes;
    return ::setrlimit(RLIMIT_FSIZE, &tight) == 0;
  }
  void lift() const { ::setrlimit(RLIMIT_FSIZE, &before); }
  ~FileSizeLimit() {
    lift();
    std::signal(SIGXFSZ, old_handler);
  }
};

// The file size limit stands in for a full disk: the kernel refuses the write as it would for
// lack of space.
TEST(RawCaptures, AWriteTheDiskRefusesStopsEveryCaptureAndRemovesThem) {
  TempDir dir;
  const std::string id = "20250101-090000";
  FileSizeLimit limit;
  RawCaptures captures(dir.path());
  captures.write("others", frame_of(5), id, false);
  captures.write("you", frame_of(6), id, false);
  ASSERT_EQ(testing::raw_capture_names(dir.path()).size(), 2u);
  ASSERT_TRUE(limit.set(3 * audio::FRAME_BYTES + 100));
  for (int i = 0; i < 5; ++i) captures.write("you", frame_of(6), id, false);
  limit.lift();
  EXPECT_TRUE(testing::raw_capture_names(dir.path()).empty()) << "their room is given back";
  captures.write("others", frame_of(5), id, false);
  captures.write("you", frame_of(6), "20250101-090007", false);
  EXPECT_TRUE(testing::raw_capture_names(dir.path()).empty()) << "none is written again";
}

}  // namespace
}  // namespace brelvo::recording
