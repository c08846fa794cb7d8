/*
 * Wraps the microphone and the call audio in streams that survive capture failures: next() drops
 * the broken source, notes the outage on the recording, waits and opens it again. The notes are
 * written under the service lock, where a status poll reads them, and are cleared by the first
 * frame that arrives. Source changes take another path: a request is stored in change_request and
 * the generation's stop is then set, which ends the streams of that generation.
 */
#include "audio/system_audio.h"
#include "recording/recording_context.h"

#include <deque>

namespace brelvo::recording {

using Recording = RecordingService::Recording;

namespace {

// The text of a lost source says what the audio library saw happen; a failure it cannot place
// keeps the text of a device that another program holds.
constexpr const char* MIC_UNAVAILABLE_MESSAGE =
    "Microphone unavailable \xE2\x80\x94 reconnecting\xE2\x80\xA6 (another app may be using it)";
constexpr const char* MIC_SERVER_LOST_MESSAGE =
    "Microphone unavailable \xE2\x80\x94 reconnecting\xE2\x80\xA6 (the sound server restarted)";
constexpr const char* MIC_REMOVED_MESSAGE =
    "Microphone unavailable \xE2\x80\x94 reconnecting\xE2\x80\xA6 (the input device was removed)";
constexpr const char* SYSTEM_RECONNECTING_TEXT = "Call audio capture interrupted \xE2\x80\x94 reconnecting\xE2\x80\xA6";
constexpr const char* SYSTEM_SERVER_LOST_TEXT =
    "Call audio capture interrupted \xE2\x80\x94 reconnecting\xE2\x80\xA6 (the sound server restarted)";
constexpr const char* SYSTEM_REMOVED_TEXT =
    "Call audio capture interrupted \xE2\x80\x94 reconnecting\xE2\x80\xA6 (the output device was removed)";

// Any fault but the first two leaves the switch and gets the general text. The result points at a
// constant, so it stays valid for the whole run.
const char* mic_message(audio::AudioFault fault) {
  switch (fault) {
    case audio::AudioFault::server_lost:
      return MIC_SERVER_LOST_MESSAGE;
    case audio::AudioFault::device_removed:
      return MIC_REMOVED_MESSAGE;
    case audio::AudioFault::other:
      break;
  }
  return MIC_UNAVAILABLE_MESSAGE;
}

const char* system_reconnecting_text(audio::AudioFault fault) {
  switch (fault) {
    case audio::AudioFault::server_lost:
      return SYSTEM_SERVER_LOST_TEXT;
    case audio::AudioFault::device_removed:
      return SYSTEM_REMOVED_TEXT;
    case audio::AudioFault::other:
      break;
  }
  return SYSTEM_RECONNECTING_TEXT;
}

// The microphone: re-acquired after every failure for as long as the recording runs.
class ResilientMic : public audio::FrameStream {
 public:
  ResilientMic(Recording& rec, audio::DeviceId device, audio::StopPtr generation)
      : rec_(rec), device_(std::move(device)), generation_(std::move(generation)) {}

  // Blocks until there is a frame or the stream is over. Once it has returned nullopt it does so
  // on every later call, because ended_ stays set.
  std::optional<std::string> next() override {
    // Reset on each call, so opened() is true only right after the call that returned the first
    // frame of a newly opened source, a reopened one included.
    opened_ = false;
    while (!ended_) {
      if (generation_->is_set() || rec_.recording_stop->is_set()) break;
      try {
        if (!stream_) {
          // Opened here rather than in the constructor, so that a failure to open takes the same
          // retry path as a failure to read.
          stream_ = rec_.core->setup.audio_source_factory(device_, generation_);
          first_frame_ = true;
        }
        std::optional<std::string> frame = stream_->next();
        // No frame without an exception means the source ended by itself; that is final and is not
        // retried.
        if (!frame) break;
        if (first_frame_) {
          first_frame_ = false;
          opened_ = true;
          // Cleared by a frame, not by a successful open: a device that opens and then fails
          // before delivering keeps its error on show.
          rec_.clear_mic_unavailable();
        }
        return frame;
      } catch (const audio::AudioDeviceError& e) {
        handle_failure(e.what(), e.fault());
      } catch (const std::exception& e) {
        // Every failure, a refused permission included, is retried: the microphone has no fallback.
        handle_failure(e.what(), audio::AudioFault::other);
      }
    }
    ended_ = true;
    stream_.reset();
    return std::nullopt;
  }

  bool opened() const override { return opened_; }

 private:
  void handle_failure(const std::string& detail, audio::AudioFault fault) {
    // Dropping the stream makes the next pass of the loop open a new one.
    stream_.reset();
    recorder_log("WARNING: microphone capture unavailable (" + detail +
                 ") \xE2\x80\x94 session continues, reconnecting in the background");
    rec_.set_mic_unavailable(detail, fault);
    // Waits on the generation's stop instead of sleeping, so a source change need not sit out the
    // whole pause. The error is set before it, so polls see it meanwhile.
    generation_->wait(MIC_REACQUIRE_BACKOFF_S);
  }

  Recording& rec_;
  audio::DeviceId device_;
  audio::StopPtr generation_;
  std::unique_ptr<audio::FrameStream> stream_;
  bool first_frame_ = true;
  bool opened_ = false;
  bool ended_ = false;
};

// The system audio: relaunched after failures within a budget, then dropped. A sound server
// that went away is waited for as the microphone is, without spending the budget: it is an
// outage of every source, not a capture that keeps failing.
class ResilientSystem : public audio::FrameStream {
 public:
  ResilientSystem(Recording& rec, audio::DeviceId device, audio::StopPtr generation)
      : rec_(rec), device_(std::move(device)), generation_(std::move(generation)) {}

  std::optional<std::string> next() override {
    opened_ = false;
    while (!ended_) {
      if (generation_->is_set() || rec_.recording_stop->is_set()) break;
      try {
        if (!stream_) {
          stream_ = rec_.core->setup.audio_source_factory(device_, generation_);
          first_frame_ = true;
        }
        std::optional<std::string> frame = stream_->next();
        if (!frame) break;
        if (first_frame_) {
          first_frame_ = false;
          opened_ = true;
        }
        // Tracked apart from first_frame_, so the recording's lock is taken only for the first
        // frame after a failure. Clearing server_lost_ makes later failures count against the
        // budget again.
        if (after_failure_) {
          after_failure_ = false;
          server_lost_ = false;
          rec_.clear_system_reconnecting();
        }
        return frame;
      } catch (const audio::SystemAudioUnavailable& e) {
        // A server just back may not have set up its outputs yet; otherwise nothing to capture.
        if (!server_lost_) {
          // Ended before the exception leaves, so a later next() returns nullopt instead of
          // opening the source again.
          end();
          throw;
        }
        // server_lost_ is set at this point, so this retry costs nothing of the budget.
        if (!relaunch(e.what(), audio::AudioFault::other)) break;
      } catch (const audio::SystemAudioPermissionError&) {
        // A refused permission ends the stream at once, unlike on the microphone, because the
        // recording can go on without call audio.
        end();
        throw;
      } catch (const audio::AudioDeviceError& e) {
        if (!relaunch(e.what(), e.fault())) break;
      } catch (const std::exception& e) {
        if (!relaunch(e.what(), audio::AudioFault::other)) break;
      }
    }
    end();
    return std::nullopt;
  }

  bool opened() const override { return opened_; }

 private:
  void end() {
    ended_ = true;
    stream_.reset();
  }

  // Waits to open the source again; false when the budget is spent and the system audio dropped.
  bool relaunch(const std::string& detail, audio::AudioFault fault) {
    stream_.reset();
    // Stays set until a frame arrives, so the failures that follow a lost server, whatever their
    // own fault, are waited out as part of the same outage.
    if (fault == audio::AudioFault::server_lost) server_lost_ = true;
    if (server_lost_) {
      recorder_log("WARNING: call-audio capture lost the sound server (" + detail +
                   ") \xE2\x80\x94 session continues, reconnecting in the background");
    } else {
      const double t = rec_.now();
      while (!relaunches_.empty() && t - relaunches_.front() >= SYSTEM_RELAUNCH_WINDOW_S) relaunches_.pop_front();
      // Only relaunches inside the window are left by now. If the maximum were 3, a fourth failure
      // within the window would find three entries and give up, reporting 4 times because the
      // present failure is added. Failures spread wider than the window never use the budget up.
      if (relaunches_.size() >= static_cast<std::size_t>(SYSTEM_MAX_RELAUNCHES)) {
        rec_.drop_others_capture("call audio helper keeps failing (" + std::to_string(relaunches_.size() + 1) +
                                     " times) \xE2\x80\x94 stopping call-audio capture (" + detail + ")",
                                 "system_audio_lost");
        return false;
      }
      relaunches_.push_back(t);
      recorder_log("WARNING: call-audio helper exited (" + detail +
                   ") \xE2\x80\x94 session continues, relaunching it in the background");
    }
    // Keeps the sound server's text for the whole outage, even when this attempt failed with
    // another fault.
    rec_.set_system_reconnecting(server_lost_ ? audio::AudioFault::server_lost : fault);
    after_failure_ = true;
    generation_->wait(SYSTEM_REACQUIRE_BACKOFF_S);
    return true;
  }

  Recording& rec_;
  audio::DeviceId device_;
  audio::StopPtr generation_;
  std::unique_ptr<audio::FrameStream> stream_;
  std::deque<double> relaunches_;
  bool first_frame_ = true;
  bool opened_ = false;
  bool after_failure_ = false;
  bool server_lost_ = false;  // since the last frame
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<audio::FrameStream> Recording::resilient_mic_frames(const audio::DeviceId& device,
                                                                    audio::StopPtr generation) {
  return std::make_unique<ResilientMic>(*this, device, std::move(generation));
}

std::unique_ptr<audio::FrameStream> Recording::resilient_system_frames(const audio::DeviceId& device,
                                                                       audio::StopPtr generation) {
  return std::make_unique<ResilientSystem>(*this, device, std::move(generation));
}

void Recording::set_mic_unavailable(const std::string& detail, audio::AudioFault fault) {
  std::lock_guard lock(core->mutex);
  // The first failure's message and detail stay until the microphone recovers; retries that fail
  // meanwhile do not replace them.
  if (!records_allowed_locked() || mic_error) return;
  mic_error = json{{"kind", "mic_unavailable"}, {"message", mic_message(fault)}, {"detail", detail}};
}

// Called for the first frame of each opened source, an ordinary start included, so the recovery is
// logged only if an error was really set. The logging is done outside the lock.
void Recording::clear_mic_unavailable() {
  bool cleared = false;
  {
    std::lock_guard lock(core->mutex);
    if (mic_error) {
      mic_error.reset();
      cleared = true;
    }
  }
  if (cleared) recorder_log("microphone capture recovered");
}

void Recording::set_system_reconnecting(audio::AudioFault fault) {
  std::lock_guard lock(core->mutex);
  // Unlike the microphone's error, a newer text replaces the older one, so a fault that turns out
  // to be a lost server is shown as such.
  if (records_allowed_locked()) reconnecting = system_reconnecting_text(fault);
}

void Recording::clear_system_reconnecting() {
  bool was_set = false;
  {
    std::lock_guard lock(core->mutex);
    was_set = reconnecting.has_value();
    reconnecting.reset();
  }
  if (was_set) recorder_log("call-audio capture recovered");
}

void Recording::block_outage(const std::string& track, double until) {
  std::lock_guard lock(blocks_mutex);
  // Both conditions are read under blocks_mutex, so an outage reported after the blocks were
  // closed is ignored.
  if (!blocks_closed && blocks) blocks->fill_outage(track, until);
}

void Recording::drop_others_capture(const std::string& message, const std::string& kind) {
  recorder_log("WARNING: " + message +
               " \xE2\x80\x94 dropping call-audio capture, continuing with the microphone only");
  audio::StopPtr generation;
  {
    std::lock_guard lock(core->mutex);
    if (records_allowed_locked()) {
      // The passing notice goes and the lasting error takes its place, so a status does not show
      // both.
      reconnecting.reset();
      system_audio_error = json{{"kind", kind}, {"message", message}};
      // A request already waiting is kept: a device just chosen through set_system_device is not
      // overwritten by this drop.
      if (!change_request) change_request.emplace();
    }
    // Copied under the lock because generation_stop belongs to the recording's shared state, and
    // set after it so that a woken thread does not run into a lock still held here.
    generation = generation_stop;
  }
  generation->set();
}

// Stores the request, wakes the capture by stopping its generation, and waits until the change is
// reported done. The service lock is let go for the wait, so polls and the change itself can take
// it.
json RecordingService::set_system_device(const audio::DeviceId& system_device, double timeout_s) {
  std::shared_ptr<Recording> rec;
  audio::StopPtr generation;
  {
    std::lock_guard lock(core_->mutex);
    rec = current_;
    if (!rec || rec->state != RecorderState::recording) throw RecorderError("not recording");
    if (rec->change_request) throw RecorderError("a source change is already in progress");
    // Choosing the device already in use is answered at once, without stopping the capture.
    if (system_device == rec->system_device) return rec->status_locked();
    // Choosing no device leaves an earlier call-audio error in the status; only a real device
    // clears it.
    if (!device_is_none(system_device)) rec->system_audio_error.reset();
    rec->reconnecting.reset();
    rec->change_request = system_device;
    // Cleared before the generation is stopped. Otherwise the wait could end on an earlier
    // change's signal, or a quick change could have its signal wiped.
    rec->change_done.clear();
    generation = rec->generation_stop;
  }
  generation->set();
  // A timeout does not withdraw the request. While it is still pending, another call is refused as
  // already in progress.
  if (!rec->change_done.wait(timeout_s)) throw RecorderError("source change timed out");
  std::lock_guard lock(core_->mutex);
  // Checked again, because the recording may have stopped or failed while the lock was free.
  if (rec->state != RecorderState::recording) throw RecorderError("recording ended during the source change");
  return rec->status_locked();
}

}  // namespace brelvo::recording
