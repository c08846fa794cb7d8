// The macOS system-audio helper program, managed from the backend's side: whether it can be used,
// making its binary ready (rebuilding a stale development build), its permission preflights, a
// capture run of its raw output, and ending orphaned copies. Off macOS every operation reports
// that nothing is available. The platform check, the helper's folder and the machine name are
// settings, so the POSIX part runs here against a stand-in helper. A NativeHelper is safe from
// any thread (its architecture cache is replaced whole, its rebuilds are serialised); a
// HelperChunks stream belongs to its consumer's thread.
#pragma once

#include "audio/audio_frame.h"
#include "audio/system_audio.h"
#include "common/files.h"
#include "common/posix_io.h"

#include <sys/types.h>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo::audio {

inline constexpr const char* NATIVE_HELPER_BINARY = "audio-helper";
inline constexpr const char* NATIVE_HELPER_SOURCE = "audio_helper.swift";
inline constexpr const char* NO_NATIVE_HELPER = "no native helper \xE2\x80\x94 nothing to preflight";

struct NativeHelperSetup {
#if defined(__APPLE__)
  bool on_macos = true;
#else
  bool on_macos = false;
#endif
  fs::path helper_dir;  // empty: assistant/native/ beside the audio code
  std::string machine;  // empty: this process's machine name (arm64, x86_64...)
  // Program names (as the process table shows them) of a running backend: a helper whose parent
  // is one of them belongs to a live capture or preflight and is never reaped.
  std::vector<std::string> backend_names{"brelvo-backend"};
};

// The raw standard output of one helper run, in the chunks it was read in. The helper starts on
// the first `next`; destroying the stream ends it (terminate, 5 s, kill) and reaps it.
class HelperChunks {
 public:
  HelperChunks(fs::path binary, std::string mode, StopPtr stop);
  ~HelperChunks();
  HelperChunks(const HelperChunks&) = delete;
  HelperChunks& operator=(const HelperChunks&) = delete;

  // The next chunk, or nullopt once the stop signal is set. When the helper exits: in mode
  // "system" with "cannot access system audio" on its standard error, SystemAudioPermissionError;
  // otherwise std::runtime_error; both "native audio helper ({mode}) exited with code {code}.
  // {standard-error tail or 'No diagnostics.'}". A failure to start is a runtime error too.
  std::optional<std::string> next();
  pid_t pid() const { return pid_; }

 private:
  void start();
  void drain(bool& got_output);
  [[noreturn]] void raise_exit(int code);
  void finish() noexcept;

  fs::path binary_;
  std::string mode_;
  StopPtr stop_;
  pid_t pid_ = -1;  // until reaped
  UniqueFd out_, err_;
  std::vector<std::string> pending_;
  std::string tail_;  // the last 4000 bytes of standard error
  bool started_ = false;
  bool exited_ = false;
  int exit_code_ = 0;
  bool ended_ = false;
};

// Cuts a byte stream into frames of exactly FRAME_BYTES, carrying a partial frame into the next
// chunk.
class FrameCutter {
 public:
  std::vector<std::string> push(std::string_view chunk);
  std::size_t carried() const { return carry_.size(); }

 private:
  std::string carry_;
};

class NativeHelper {
 public:
  explicit NativeHelper(NativeHelperSetup setup = {});

  const fs::path& binary() const { return binary_; }
  const fs::path& source() const { return source_; }

  // False off macOS; with a binary, helper_arch_ok(); else whether the source and swiftc exist.
  bool native_available();
  // Whether the binary holds this machine's architecture (asked of `lipo`, cached per binary
  // path, modification time and size). True when that cannot be told; false without a binary.
  bool helper_arch_ok();
  // A binary ready to run, rebuilt first (with swiftc, under the build lock) when a development
  // source is newer. Throws std::runtime_error with the reason otherwise.
  fs::path ensure_helper();
  // The helper's permission prompts; granted whenever they cannot ask. Never throw.
  PreflightResult preflight_mic(double timeout_s = 300);
  PreflightResult preflight_system_audio(double timeout_s = 300);
  // A capture run of the helper in `mode`; ensure_helper's failure propagates.
  std::unique_ptr<HelperChunks> helper_frames(const std::string& mode, StopPtr stop);
  // Ends helpers left by a backend that is gone (their parent is no running backend), sparing
  // this process and `spare`: terminate, up to 1 s in all, then kill. Returns how many were
  // signalled; 0 off macOS. Never throws.
  int kill_stray_helpers(const std::set<pid_t>& spare = {});

 private:
  PreflightResult preflight(const std::string& mode, double timeout_s);
  bool binary_fresh();

  NativeHelperSetup setup_;
  fs::path binary_, source_;
  struct ArchKey {
    std::string path;
    std::int64_t mtime_ns = 0;
    std::uintmax_t size = 0;
    bool operator==(const ArchKey&) const = default;
  };
  std::mutex cache_mutex_;
  std::optional<std::pair<ArchKey, bool>> arch_cache_;
  std::mutex build_lock_;
};

// The helper's capture in mode "system" as audio frames, started on the first pull.
std::unique_ptr<FrameStream> helper_capture(NativeHelper& helper, StopPtr stop);

// The process-wide helper of this build.
NativeHelper& native_helper();

}  // namespace brelvo::audio
