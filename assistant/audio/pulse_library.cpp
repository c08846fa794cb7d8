// libpulse behind the AudioLibrary seam: each query and each stream has its own threaded main
// loop and context, so streams of different threads never share library state.
#include "audio/audio_library.h"

#include <pulse/pulseaudio.h>
#include <sys/time.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace brelvo::audio {

namespace {

constexpr double CONNECT_TIMEOUT_S = 5.0;
constexpr double OPERATION_TIMEOUT_S = 5.0;
constexpr const char* DEFAULT_IS_MONITOR = "the default audio input is an output's monitor, not a microphone";

struct TimerFlag {
  pa_threaded_mainloop* loop;
  bool fired = false;
};

// Waits (main loop lock held) until `done` holds or `seconds` pass; returns whether it held.
bool wait_locked(pa_threaded_mainloop* loop, const std::function<bool()>& done, double seconds) {
  if (done()) return true;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
  TimerFlag flag{loop};
  timeval tv{};
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, static_cast<pa_usec_t>(seconds * 1e6));
  pa_time_event* timer = api->time_new(
      api, &tv,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
        auto* f = static_cast<TimerFlag*>(user);
        f->fired = true;
        pa_threaded_mainloop_signal(f->loop, 0);
      },
      &flag);
  while (!done() && !flag.fired) pa_threaded_mainloop_wait(loop);
  api->time_free(timer);
  return done();
}

// A main loop with a connected context; the destructor disconnects and frees both.
class Connection {
 public:
  Connection() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw AudioDeviceError("could not create the sound server main loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Brelvo");
    if (!context_) {
      pa_threaded_mainloop_free(loop_);
      throw AudioDeviceError("could not create a sound server context");
    }
    pa_context_set_state_callback(
        context_, [](pa_context*, void* user) { static_cast<Connection*>(user)->on_context_state(); }, this);
    // No autospawn: a sound server is the desktop's to start, never this program's.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      const std::string why = pa_strerror(pa_context_errno(context_));
      release();
      throw AudioDeviceError("could not connect to the sound server: " + why, AudioFault::server_lost);
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      release();
      throw AudioDeviceError("could not start the sound server main loop");
    }
    running_ = true;
    Lock lock(loop_);
    const bool settled = wait_locked(
        loop_,
        [this] {
          const pa_context_state_t s = pa_context_get_state(context_);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        CONNECT_TIMEOUT_S);
    if (!settled || pa_context_get_state(context_) != PA_CONTEXT_READY) {
      const std::string why = settled ? pa_strerror(pa_context_errno(context_)) : "timed out";
      lock.unlock();
      release();
      throw AudioDeviceError("could not connect to the sound server: " + why, AudioFault::server_lost);
    }
  }

  ~Connection() { release(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }
  // What the last error says happened: the server went away, or the device is not there.
  AudioFault last_fault() const {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return AudioFault::server_lost;
    const int error = pa_context_errno(context_);
    return error == PA_ERR_NOENTITY || error == PA_ERR_KILLED ? AudioFault::device_removed : AudioFault::other;
  }
  // A wait that ran out: the server is gone when the connection is.
  AudioFault timeout_fault() const {
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ? AudioFault::other : AudioFault::server_lost;
  }

  // Called on the main loop thread whenever the context's state changes.
  std::function<void(pa_context_state_t)> on_state;

  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { unlock(); }
    void unlock() {
      if (locked_) pa_threaded_mainloop_unlock(loop_);
      locked_ = false;
    }

   private:
    pa_threaded_mainloop* loop_;
    bool locked_ = true;
  };

  // Runs an operation started by `start` (lock held) to completion.
  void run(const std::function<pa_operation*()>& start, const char* what) {
    Lock lock(loop_);
    pa_operation* op = start();
    if (!op) throw AudioDeviceError(std::string(what) + ": " + last_error(), last_fault());
    const bool done = wait_locked(
        loop_, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, OPERATION_TIMEOUT_S);
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!done) throw AudioDeviceError(std::string(what) + ": timed out", timeout_fault());
  }

 private:
  void on_context_state() {
    if (on_state) on_state(pa_context_get_state(context_));
    pa_threaded_mainloop_signal(loop_, 0);
  }

  void release() {
    if (context_) {
      {
        Lock lock(loop_);
        on_state = nullptr;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
      }
      context_ = nullptr;
    }
    if (loop_) {
      if (running_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
};

struct ListState {
  pa_threaded_mainloop* loop;
  std::string default_sink;
  std::string default_source;
  std::vector<AudioDeviceInfo> sources;
  std::vector<AudioDeviceInfo> sinks;
};

class PulseInputStream : public AudioInputStream {
 public:
  PulseInputStream(std::optional<std::string> source_name, const InputStreamRequest& request, BlockCallback on_block,
                   StreamErrorCallback on_error)
      : source_name_(std::move(source_name)),
        request_(request),
        on_block_(std::move(on_block)),
        on_error_(std::move(on_error)),
        connection_(std::make_unique<Connection>()) {
    connection_->on_state = [this](pa_context_state_t state) {
      if (!PA_CONTEXT_IS_GOOD(state)) {
        report("lost the connection to the sound server: " + connection_->last_error(), AudioFault::server_lost);
      }
    };
  }

  ~PulseInputStream() override { close(); }

  void start() override {
    if (!connection_) throw AudioDeviceError("the audio input stream is closed");
    Connection::Lock lock(connection_->loop());
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = static_cast<uint32_t>(request_.sample_rate);
    spec.channels = static_cast<uint8_t>(request_.channels);
    if (!pa_sample_spec_valid(&spec)) throw AudioDeviceError("invalid sample format for the audio input");
    stream_ = pa_stream_new(connection_->context(), "Brelvo capture", &spec, nullptr);
    if (!stream_) {
      throw AudioDeviceError("could not create the audio input stream: " + connection_->last_error(),
                             connection_->last_fault());
    }
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* user) { static_cast<PulseInputStream*>(user)->on_stream_state(); }, this);
    pa_stream_set_read_callback(
        stream_, [](pa_stream*, size_t, void* user) { static_cast<PulseInputStream*>(user)->on_readable(); }, this);
    if (!source_name_) {
      pa_stream_set_moved_callback(
          stream_, [](pa_stream*, void* user) { static_cast<PulseInputStream*>(user)->on_moved(); }, this);
    }
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(request_.block_frames * request_.channels * 2);
    // A named device stays on that device (its loss is an error); the default input may follow
    // the server's default.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_UNMUTED |
                                                (source_name_ ? PA_STREAM_DONT_MOVE : 0));
    const std::string label = source_name_ ? "'" + *source_name_ + "'" : std::string("(default)");
    if (pa_stream_connect_record(stream_, source_name_ ? source_name_->c_str() : nullptr, &attr, flags) < 0) {
      throw AudioDeviceError("could not open audio input " + label + ": " + connection_->last_error(),
                             connection_->last_fault());
    }
    const bool settled = wait_locked(
        connection_->loop(),
        [this] {
          const pa_stream_state_t s = pa_stream_get_state(stream_);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        OPERATION_TIMEOUT_S);
    if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      throw AudioDeviceError("could not open audio input " + label + ": " +
                                 (settled ? connection_->last_error() : std::string("timed out")),
                             settled ? connection_->last_fault() : connection_->timeout_fault());
    }
    // The default input can be an output's monitor when no microphone is left: that would record
    // the call as the user's voice.
    if (!source_name_) {
      const std::optional<bool> monitor = is_monitor_locked(pa_stream_get_device_index(stream_));
      if (monitor.value_or(false)) {
        // Only monitors are left: the microphone is gone.
        throw AudioDeviceError(std::string(DEFAULT_IS_MONITOR) + " (" + device_name_locked() + ")",
                               AudioFault::device_removed);
      }
    }
    started_ = true;
  }

  void abort() noexcept override {
    if (!connection_) return;
    Connection::Lock lock(connection_->loop());
    aborted_ = true;
    connection_->on_state = nullptr;
    for (pa_operation* op : pending_ops_) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    pending_ops_.clear();
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    }
  }

  void close() noexcept override {
    if (!connection_) return;
    abort();
    {
      Connection::Lock lock(connection_->loop());
      if (stream_) pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    connection_.reset();
  }

 private:
  void report(const std::string& message, AudioFault fault) {
    if (!started_ || aborted_ || reported_) return;
    reported_ = true;
    if (on_error_) on_error_(AudioDeviceError(message, fault));
  }

  void on_stream_state() {
    const pa_stream_state_t s = pa_stream_get_state(stream_);
    if (!PA_STREAM_IS_GOOD(s)) {
      // A stream held to its device is killed when the device goes.
      report("the audio input stream ended: " + connection_->last_error(), connection_->last_fault());
    }
    pa_threaded_mainloop_signal(connection_->loop(), 0);
  }

  // Whether the source is an output's monitor; none when the server did not say. Main loop lock held.
  std::optional<bool> is_monitor_locked(uint32_t index) {
    struct Query {
      pa_threaded_mainloop* loop;
      bool done = false;
      std::optional<bool> monitor;
    } query{connection_->loop()};
    pa_operation* op = pa_context_get_source_info_by_index(
        connection_->context(), index,
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
          auto* q = static_cast<Query*>(user);
          if (!eol && info) q->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
          if (eol) q->done = true;
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    if (!op) return std::nullopt;
    const bool done = wait_locked(
        connection_->loop(), [&] { return query.done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
        OPERATION_TIMEOUT_S);
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return query.monitor;
  }

  std::string device_name_locked() const {
    const char* name = pa_stream_get_device_name(stream_);
    return name ? name : "unknown source";
  }

  // The server moved the default input elsewhere (its device went away or the default changed).
  // Until the new source is known not to be a monitor its audio is held back.
  void on_moved() {
    if (!started_ || aborted_) return;
    moving_ = true;
    // Only the newest move counts: an older check still under way is dropped.
    for (pa_operation* op : pending_ops_) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    pending_ops_.clear();
    const uint32_t index = pa_stream_get_device_index(stream_);
    pa_operation* op = pa_context_get_source_info_by_index(
        connection_->context(), index,
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
          auto* self = static_cast<PulseInputStream*>(user);
          if (eol) {
            // The end of the answer without a source that is known to be no monitor.
            if (self->moving_) {
              self->report("the audio input moved to a source that could not be checked", AudioFault::other);
            }
            return;
          }
          if (!info) return;
          if (info->monitor_of_sink != PA_INVALID_INDEX) {
            // The server moves the default input onto a monitor when no microphone is left.
            self->report(std::string(DEFAULT_IS_MONITOR) + " (" + (info->name ? info->name : "") + ")",
                         AudioFault::device_removed);
          } else {
            self->moving_ = false;
          }
        },
        this);
    if (op) {
      pending_ops_.push_back(op);
    } else {
      report("could not check the moved audio input: " + connection_->last_error(), connection_->last_fault());
    }
  }

  void on_readable() {
    while (pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        report("could not read the audio input: " + connection_->last_error(), connection_->last_fault());
        return;
      }
      if (bytes == 0) break;
      if (moving_ || reported_) {
        pa_stream_drop(stream_);
        continue;
      }
      if (data) {
        on_block_(std::string_view(static_cast<const char*>(data), bytes));
      } else {
        // A hole in the stream: keep the timeline with silence.
        on_block_(std::string(bytes, '\0'));
      }
      pa_stream_drop(stream_);
    }
  }

  std::optional<std::string> source_name_;
  InputStreamRequest request_;
  BlockCallback on_block_;
  StreamErrorCallback on_error_;
  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
  bool aborted_ = false;
  bool reported_ = false;
  bool moving_ = false;
  std::vector<pa_operation*> pending_ops_;
};

class PulseLibrary : public AudioLibrary {
 public:
  AudioSnapshot query() override {
    Connection connection;
    ListState state{connection.loop()};
    connection.run(
        [&] {
          return pa_context_get_server_info(
              connection.context(),
              [](pa_context*, const pa_server_info* info, void* user) {
                auto* st = static_cast<ListState*>(user);
                if (info) {
                  st->default_sink = info->default_sink_name ? info->default_sink_name : "";
                  st->default_source = info->default_source_name ? info->default_source_name : "";
                }
                pa_threaded_mainloop_signal(st->loop, 0);
              },
              &state);
        },
        "could not query the sound server");
    connection.run(
        [&] {
          return pa_context_get_source_info_list(
              connection.context(),
              [](pa_context*, const pa_source_info* info, int eol, void* user) {
                auto* st = static_cast<ListState*>(user);
                if (!eol && info) {
                  AudioDeviceInfo d;
                  d.name = info->name ? info->name : "";
                  d.description = info->description ? info->description : "";
                  d.max_input_channels = info->sample_spec.channels;
                  d.default_sample_rate = info->sample_spec.rate;
                  st->sources.push_back(std::move(d));
                }
                pa_threaded_mainloop_signal(st->loop, 0);
              },
              &state);
        },
        "could not list audio inputs");
    connection.run(
        [&] {
          return pa_context_get_sink_info_list(
              connection.context(),
              [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                auto* st = static_cast<ListState*>(user);
                if (!eol && info) {
                  AudioDeviceInfo d;
                  d.name = info->name ? info->name : "";
                  d.description = info->description ? info->description : "";
                  d.max_output_channels = info->sample_spec.channels;
                  d.default_sample_rate = info->sample_spec.rate;
                  st->sinks.push_back(std::move(d));
                }
                pa_threaded_mainloop_signal(st->loop, 0);
              },
              &state);
        },
        "could not list audio outputs");

    AudioSnapshot snap;
    for (auto* group : {&state.sources, &state.sinks}) {
      for (AudioDeviceInfo& d : *group) {
        d.index = static_cast<int>(snap.devices.size());
        if (group == &state.sources && d.name == state.default_source) snap.default_input = d.index;
        if (group == &state.sinks && d.name == state.default_sink) snap.default_output = d.index;
        snap.devices.push_back(std::move(d));
      }
    }
    return snap;
  }

  std::unique_ptr<AudioInputStream> open_input(const InputStreamRequest& request, BlockCallback on_block,
                                               StreamErrorCallback on_error) override {
    std::optional<std::string> source;
    if (request.device) {
      const AudioSnapshot snap = query();
      const int index = *request.device;
      if (index < 0 || index >= static_cast<int>(snap.devices.size())) {
        throw AudioDeviceError("no audio device with index " + std::to_string(index), AudioFault::device_removed);
      }
      const AudioDeviceInfo& d = snap.devices[index];
      if (d.max_input_channels < 1) throw AudioDeviceError("audio device '" + d.name + "' has no input channels");
      source = d.name;
    }
    return std::make_unique<PulseInputStream>(std::move(source), request, std::move(on_block), std::move(on_error));
  }

  // Every query connects afresh, so there is nothing cached to drop.
  void reinitialize() override {}
};

}  // namespace

AudioLibrary& platform_audio_library() {
  static PulseLibrary library;
  return library;
}

}  // namespace brelvo::audio
