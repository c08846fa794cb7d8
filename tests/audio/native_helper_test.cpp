// The macOS helper layer through its seam (platform check, helper folder and machine name set by
// the test), against the stand-in helper program, with stand-ins for `lipo` and `swiftc` on PATH:
// readiness, the architecture cache, the build lock, preflights, a capture run's frames and exit
// messages, and the reaping of orphaned helpers. Off macOS everything reports unavailable.
#include "audio/native_helper.h"
#include "common/text.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

namespace brelvo::audio {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string slurp(const fs::path& p) {
  return read_file(p).value_or("");
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

std::size_t line_count(const fs::path& p) {
  std::string text = slurp(p);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Sets a file's modification time `seconds` from now.
void set_mtime(const fs::path& p, double seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::duration_cast<fs::file_time_type::duration>(
                                                                std::chrono::duration<double>(seconds)));
}

bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

std::string comm_of_self() {
  std::string name = slurp("/proc/self/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

struct HelperRig {
  TempDir dir;
  fs::path native = dir / "app" / "assistant" / "native";
  fs::path bin = dir / "bin";
  fs::path lipo_log = dir / "lipo.log", swiftc_log = dir / "swiftc.log", helper_log = dir / "helper.log";
  std::unique_ptr<ScopedEnv> env;
  std::unique_ptr<NativeHelper> helper;

  explicit HelperRig(const std::string& machine = "x86_64", bool on_macos = true) {
    fs::create_directories(native);
    fs::create_directories(bin);
    // lipo answers FAKE_LIPO_OUT (exit FAKE_LIPO_EXIT); swiftc copies the stand-in helper to its
    // -o path unless FAKE_SWIFTC_FAIL is set, waiting for the gate file when one is named.
    write_script(bin / "lipo", "echo \"$@\" >> " + lipo_log.string() +
                                   "\nprintf '%s\\n' \"$FAKE_LIPO_OUT\"\nexit ${FAKE_LIPO_EXIT:-0}\n");
    write_script(bin / "swiftc",
                 "echo \"$@\" >> " + swiftc_log.string() +
                     "\nif [ -n \"$FAKE_SWIFTC_GATE\" ]; then while [ ! -e \"$FAKE_SWIFTC_GATE\" ]; do "
                     "sleep 0.01; done; fi\n"
                     "if [ -n \"$FAKE_SWIFTC_FAIL\" ]; then printf '%s' \"$FAKE_SWIFTC_FAIL\" >&2; exit 1; "
                     "fi\nwhile [ \"$1\" != -o ]; do shift; done\ncp " FAKE_AUDIO_HELPER " \"$2\"\n");
    env = std::make_unique<ScopedEnv>(
        std::map<std::string, std::optional<std::string>>{{"PATH", bin.string() + ":/usr/bin:/bin"},
                                                          {"FAKE_LIPO_OUT", "x86_64 arm64"},
                                                          {"FAKE_HELPER_LOG", helper_log.string()}});
    helper = make(machine, on_macos);
  }
  std::unique_ptr<NativeHelper> make(const std::string& machine, bool on_macos = true) const {
    NativeHelperSetup s;
    s.on_macos = on_macos;
    s.helper_dir = native;
    s.machine = machine;
    s.backend_names = {comm_of_self()};
    return std::make_unique<NativeHelper>(s);
  }
  void install_binary() const { fs::copy_file(FAKE_AUDIO_HELPER, native / NATIVE_HELPER_BINARY); }
  void write_source() const { std::ofstream(native / NATIVE_HELPER_SOURCE) << "// helper source\n"; }
};

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(NativeHelper, OffMacOSNothingIsAvailable) {
  HelperRig rig("x86_64", false);
  rig.install_binary();
  rig.write_source();
  for (NativeHelper* h : {rig.helper.get(), &native_helper()}) {
    EXPECT_FALSE(h->native_available());
    EXPECT_EQ(error_of([&] { h->ensure_helper(); }), "native audio capture is only available on macOS");
    for (const PreflightResult& p : {h->preflight_mic(), h->preflight_system_audio()}) {
      EXPECT_TRUE(p.granted);
      EXPECT_EQ(p.detail, NO_NATIVE_HELPER);
    }
    EXPECT_EQ(h->kill_stray_helpers(), 0);
  }
  EXPECT_FALSE(fs::exists(rig.lipo_log));
  EXPECT_FALSE(fs::exists(rig.helper_log));
  EXPECT_EQ(native_helper().binary().parent_path().filename(), "native");
  EXPECT_EQ(native_helper().binary().parent_path().parent_path().filename(), "assistant");
}

TEST(NativeHelper, ArchitectureCheck) {
  struct Case {
    const char* name;
    const char* machine;
    const char* lipo_out;
    const char* lipo_exit;
    bool lipo_on_path;
    bool expected;
  };
  const Case cases[] = {
      {"universal binary", "x86_64", "x86_64 arm64", "0", true, true},
      {"arm64 only on x86_64", "x86_64", "arm64", "0", true, false},
      {"arm64 only on arm64", "arm64", "arm64", "0", true, true},
      {"lipo fails", "x86_64", "", "1", true, true},
      {"no lipo at all", "x86_64", "", "0", false, true},
  };
  for (const auto& c : cases) {
    HelperRig rig(c.machine);
    rig.install_binary();
    ScopedEnv env{{{"FAKE_LIPO_OUT", c.lipo_out}, {"FAKE_LIPO_EXIT", c.lipo_exit}}};
    if (!c.lipo_on_path) fs::remove(rig.bin / "lipo");
    EXPECT_EQ(rig.helper->helper_arch_ok(), c.expected) << c.name;
    EXPECT_EQ(rig.helper->native_available(), c.expected) << c.name;
    if (c.lipo_on_path) {
      EXPECT_EQ(slurp(rig.lipo_log), "-archs " + rig.helper->binary().string() + "\n") << c.name;
    }
  }
}

TEST(NativeHelper, ArchitectureCacheFollowsPathTimeAndSize) {
  HelperRig rig;
  EXPECT_FALSE(rig.helper->helper_arch_ok());  // no binary: false, lipo not asked
  EXPECT_EQ(line_count(rig.lipo_log), 0u);
  rig.install_binary();
  EXPECT_TRUE(rig.helper->helper_arch_ok());
  EXPECT_TRUE(rig.helper->helper_arch_ok());
  EXPECT_EQ(line_count(rig.lipo_log), 1u);
  // A rebuilt binary (new time) is asked about afresh, and the new answer is kept.
  ScopedEnv arm{"FAKE_LIPO_OUT", "arm64"};
  set_mtime(rig.helper->binary(), -100);
  EXPECT_FALSE(rig.helper->helper_arch_ok());
  EXPECT_FALSE(rig.helper->helper_arch_ok());
  EXPECT_EQ(line_count(rig.lipo_log), 2u);
  std::ofstream(rig.helper->binary(), std::ios::app) << "x";  // new size
  set_mtime(rig.helper->binary(), -100);
  EXPECT_FALSE(rig.helper->helper_arch_ok());
  EXPECT_EQ(line_count(rig.lipo_log), 3u);
  // Without lipo the answer is true and not cached.
  fs::remove(rig.bin / "lipo");
  set_mtime(rig.helper->binary(), -50);
  EXPECT_TRUE(rig.helper->helper_arch_ok());
}

TEST(NativeHelper, PackagedBinaryReadiness) {
  HelperRig rig;
  EXPECT_EQ(error_of([&] { rig.helper->ensure_helper(); }), "helper source missing: " + rig.helper->source().string());
  EXPECT_FALSE(rig.helper->native_available());
  rig.install_binary();
  EXPECT_EQ(rig.helper->ensure_helper(), rig.helper->binary());

  // A packaged helper of another architecture: unusable, the device is not offered, and the
  // preflight has nothing to ask.
  ScopedEnv arm{"FAKE_LIPO_OUT", "arm64"};
  auto other = rig.make("x86_64");
  EXPECT_FALSE(other->native_available());
  EXPECT_EQ(error_of([&] { other->ensure_helper(); }),
            "the bundled native audio helper was built for a different CPU architecture and cannot run on this Mac");
  const PreflightResult p = other->preflight_system_audio();
  EXPECT_TRUE(p.granted);
  EXPECT_EQ(p.detail, NO_NATIVE_HELPER);
  EXPECT_FALSE(fs::exists(rig.helper_log));
  MacOSSystemAudioSource source(other.get());
  EXPECT_FALSE(source.available());
}

TEST(NativeHelper, DevelopmentBuild) {
  {
    HelperRig rig;
    rig.write_source();
    fs::remove(rig.bin / "swiftc");
    EXPECT_FALSE(rig.helper->native_available());
    EXPECT_EQ(error_of([&] { rig.helper->ensure_helper(); }),
              "swiftc not found \xE2\x80\x94 install Xcode Command Line Tools (xcode-select --install) to build the "
              "native audio helper");
  }
  {
    HelperRig rig;
    rig.write_source();
    const std::string noise(3000, 'n');
    ScopedEnv fail{"FAKE_SWIFTC_FAIL", "\n  " + noise + "error: expected '}'\n\n"};
    EXPECT_TRUE(rig.helper->native_available());
    EXPECT_EQ(error_of([&] { rig.helper->ensure_helper(); }),
              "audio helper failed to compile:\n" + utf8_tail(noise + "error: expected '}'", 2000));
    EXPECT_FALSE(fs::exists(rig.helper->binary()));
    // A preflight that cannot make its helper ready answers granted and says why.
    rig.install_binary();
    set_mtime(rig.helper->binary(), -100);
    const PreflightResult p = rig.helper->preflight_mic();
    EXPECT_TRUE(p.granted);
    EXPECT_TRUE(p.detail.starts_with("preflight skipped: audio helper failed to compile:\n")) << p.detail;
  }
}

TEST(NativeHelper, AStaleBinaryIsRebuiltOnceUnderTwoThreads) {
  HelperRig rig("arm64");
  ScopedEnv arm{"FAKE_LIPO_OUT", "arm64"};
  rig.install_binary();
  rig.write_source();
  set_mtime(rig.helper->binary(), -100);  // older than its source
  const fs::path gate = rig.dir / "gate";
  ScopedEnv gated{"FAKE_SWIFTC_GATE", gate.string()};
  fs::path first, second;
  std::thread a([&] { first = rig.helper->ensure_helper(); });
  ASSERT_TRUE(testing::wait_until([&] { return line_count(rig.swiftc_log) == 1; }, std::chrono::seconds(30)));
  std::thread b([&] { second = rig.helper->ensure_helper(); });
  std::ofstream(gate) << "go";
  a.join();
  b.join();
  EXPECT_EQ(first, rig.helper->binary());
  EXPECT_EQ(second, rig.helper->binary());
  EXPECT_EQ(slurp(rig.swiftc_log), "-O -target arm64-apple-macos13.0 " + rig.helper->source().string() + " -o " +
                                       rig.helper->binary().string() + "\n");
  // Fresh now: used as it is.
  EXPECT_EQ(rig.helper->ensure_helper(), rig.helper->binary());
  EXPECT_EQ(line_count(rig.swiftc_log), 1u);
}

TEST(NativeHelper, PreflightsFollowTheExitCode) {
  struct Case {
    const char* exit;
    std::string err;
    bool granted;
    std::string detail;
  };
  const std::string long_text(700, 'd');
  const Case cases[] = {
      {"2", "denied\n", false, "denied"},
      {"1", "  something odd  \n", true, "something odd"},
      {"0", "", true, ""},
      {"2", long_text, false, long_text.substr(200)},
  };
  for (const auto& c : cases) {
    HelperRig rig;
    rig.install_binary();
    ScopedEnv env{{{"FAKE_HELPER_EXIT", c.exit}, {"FAKE_HELPER_STDERR", c.err}}};
    for (bool mic : {true, false}) {
      const PreflightResult p = mic ? rig.helper->preflight_mic() : rig.helper->preflight_system_audio();
      EXPECT_EQ(p.granted, c.granted) << c.exit << " " << c.err;
      EXPECT_EQ(p.detail, c.detail) << c.exit;
    }
    EXPECT_EQ(slurp(rig.helper_log), "preflight\npreflight-system\n");
  }
  // A helper that never answers within the time-out: granted, and ended.
  HelperRig rig;
  rig.install_binary();
  const PreflightResult p = rig.helper->preflight_mic(0.5);
  EXPECT_TRUE(p.granted);
  EXPECT_EQ(p.detail, "preflight skipped: timed out after 0.5 s");
}

TEST(FrameCutter, CarriesPartialFrames) {
  FrameCutter cutter;
  EXPECT_EQ(cutter.push(std::string(1000, 'a')).size(), 1u);
  EXPECT_EQ(cutter.carried(), 40u);
  EXPECT_EQ(cutter.push(std::string(920, 'b')).size(), 1u);
  EXPECT_EQ(cutter.carried(), 0u);
  EXPECT_TRUE(cutter.push(std::string(959, 'c')).empty());
  auto frames = cutter.push(std::string(961, 'd'));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], std::string(959, 'c') + "d");
  EXPECT_EQ(cutter.carried(), 0u);
}

TEST(HelperCapture, FramesOfTheHelpersOutput) {
  HelperRig rig;
  rig.install_binary();
  ScopedEnv env{"FAKE_HELPER_CHUNKS", "1000,920"};
  auto stop = std::make_shared<StopSignal>();
  MacOSSystemAudioSource source(rig.helper.get());
  EXPECT_TRUE(source.available());
  auto frames = source.capture(stop);
  std::string all;
  for (int i = 0; i < 2; ++i) {
    auto f = frames->next();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), FRAME_BYTES);
    all += *f;
  }
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(all[i]), i % 251) << i;
  EXPECT_EQ(slurp(rig.helper_log), "system\n");
  stop->set();
  EXPECT_EQ(frames->next(), std::nullopt);
  EXPECT_EQ(frames->next(), std::nullopt);
}

TEST(HelperCapture, ExitMessages) {
  struct Case {
    const char* mode;
    const char* chunks;
    const char* exit;
    const char* err;
    std::size_t frames;  // delivered before the failure
    bool permission;
    std::string message;
  };
  const Case cases[] = {
      {"system", "", "1", "error: cannot access system audio (not allowed)\n", 0, true,
       "native audio helper (system) exited with code 1. error: cannot access system audio (not allowed)"},
      {"system", "1000", "3", "", 1, false, "native audio helper (system) exited with code 3. No diagnostics."},
      {"preflight-system", "", "1", "cannot access system audio", 0, false,
       "native audio helper (preflight-system) exited with code 1. cannot access system audio"},
      {"system", "", "0", "bad \xFF byte", 0, false,
       "native audio helper (system) exited with code 0. bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    HelperRig rig;
    rig.install_binary();
    ScopedEnv env{{{"FAKE_HELPER_CHUNKS", c.chunks}, {"FAKE_HELPER_EXIT", c.exit}, {"FAKE_HELPER_STDERR", c.err}}};
    auto chunks = rig.helper->helper_frames(c.mode, std::make_shared<StopSignal>());
    FrameCutter cutter;
    std::size_t frames = 0;
    try {
      while (auto chunk = chunks->next()) frames += cutter.push(*chunk).size();
      ADD_FAILURE() << "no error " << c.message;
    } catch (const SystemAudioPermissionError& e) {
      EXPECT_TRUE(c.permission) << e.what();
      EXPECT_EQ(e.what(), c.message);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.permission) << e.what();
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(frames, c.frames) << c.message;
  }
  HelperChunks missing(TempDir().path() / "nothing", "system", nullptr);
  EXPECT_TRUE(error_of([&] { missing.next(); }).starts_with("could not start the native audio helper (system): "));
}

TEST(HelperCapture, AStoppedRunEndsAndReapsTheHelper) {
  HelperRig rig;
  rig.install_binary();
  const fs::path ready = rig.dir / "ready";
  ScopedEnv env{"FAKE_HELPER_READY", ready.string()};
  auto stop = std::make_shared<StopSignal>();
  auto chunks = rig.helper->helper_frames("system", stop);
  std::thread stopper([&] {
    testing::wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(30));
    stop->set();
  });
  EXPECT_EQ(chunks->next(), std::nullopt);
  stopper.join();
  const pid_t pid = chunks->pid();
  EXPECT_EQ(pid, -1);  // reaped
  EXPECT_EQ(line_count(rig.helper_log), 1u);
}

// A helper whose parent is a shell, no backend: what a backend killed without a clean stop leaves
// (re-parented to the init process); the shell waits for it, so nothing is left unreaped.
struct Stray {
  std::unique_ptr<testing::ChildProcess> shell;
  pid_t pid = -1;
};

Stray stray(const fs::path& binary, const fs::path& dir, bool ignore_term) {
  static int n = 0;
  const fs::path pid_file = dir / ("stray-" + std::to_string(++n) + ".pid");
  const fs::path ready = dir / ("stray-" + std::to_string(n) + ".ready");
  Stray s;
  s.shell = std::make_unique<testing::ChildProcess>(testing::ChildProcess::Options{
      .argv = {"/bin/sh", "-c", "\"$0\" system </dev/null >/dev/null 2>&1 & echo $! > \"$1\"; wait", binary.string(),
               pid_file.string()},
      .env = {{"FAKE_HELPER_READY", ready.string()}, {"FAKE_HELPER_IGNORE_TERM", ignore_term ? "1" : ""}}});
  EXPECT_TRUE(
      testing::wait_until([&] { return fs::exists(ready) && !slurp(pid_file).empty(); }, std::chrono::seconds(30)));
  s.pid = static_cast<pid_t>(std::stol(slurp(pid_file)));
  return s;
}

// The sweep looks at every process on the machine, so two runs of this test at once (a second
// build's tests, another checkout's) would reap each other's strays: they take turns.
class MachineWideTurn {
 public:
  MachineWideTurn() : fd_(::open("/tmp/brelvo-stray-helper-test.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0644)) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~MachineWideTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  MachineWideTurn(const MachineWideTurn&) = delete;
  MachineWideTurn& operator=(const MachineWideTurn&) = delete;

 private:
  int fd_;
};

TEST(KillStrayHelpers, EndsOrphansOnly) {
  MachineWideTurn turn;
  HelperRig rig;
  rig.install_binary();
  EXPECT_EQ(rig.helper->kill_stray_helpers(), 0);

  // One of our own (its parent, this process, is a running backend) and one elsewhere on disk.
  const fs::path ready = rig.dir / "own.ready";
  ScopedEnv env{"FAKE_HELPER_READY", ready.string()};
  auto stop = std::make_shared<StopSignal>();
  auto own = rig.helper->helper_frames("system", stop);
  std::thread reader([&] { own->next(); });
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(30)));
  const fs::path elsewhere = rig.dir / "elsewhere" / NATIVE_HELPER_BINARY;
  fs::create_directories(elsewhere.parent_path());
  fs::copy_file(FAKE_AUDIO_HELPER, elsewhere);
  Stray stranger = stray(elsewhere, rig.dir.path(), false);
  Stray stubborn = stray(rig.helper->binary(), rig.dir.path(), true);
  Stray spared = stray(rig.helper->binary(), rig.dir.path(), false);

  EXPECT_EQ(rig.helper->kill_stray_helpers({spared.pid}), 1);
  // Killed after ignoring the terminate request; its shell sees it end.
  EXPECT_EQ(stubborn.shell->wait(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(gone(stubborn.pid));
  EXPECT_FALSE(gone(spared.pid));
  EXPECT_FALSE(gone(stranger.pid));
  EXPECT_FALSE(gone(own->pid()));
  EXPECT_EQ(line_count(rig.helper_log), 4u);
  EXPECT_EQ(rig.helper->kill_stray_helpers({spared.pid}), 0);

  EXPECT_EQ(rig.helper->kill_stray_helpers(), 1);
  EXPECT_EQ(spared.shell->wait(std::chrono::seconds(30)), 0);
  ::kill(stranger.pid, SIGKILL);
  EXPECT_EQ(stranger.shell->wait(std::chrono::seconds(30)), 0);
  stop->set();
  reader.join();
  own.reset();
  EXPECT_EQ(rig.helper->kill_stray_helpers(), 0);
}

}  // namespace
}  // namespace brelvo::audio
