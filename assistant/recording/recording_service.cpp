/*
 * Takes a recording from start to stop. A start fills a new hub and gives it to a supervisor
 * thread, whose run builds the decoder, starts the decode and trigger threads and then stays in
 * capture_generations, which runs a capture thread for each source and goes round again when the
 * system device changes. A stop, a shutdown or a failure reaches those threads through
 * recording_stop and generation_stop. Stop and shutdown then wait a limited time for the
 * supervisor and write the files in finish_stop. The service lock guards the state and is not held
 * while a thread is joined.
 */
#include "recording/recording_service.h"

#include "audio/system_audio.h"
#include "common/clock.h"
#include "common/text.h"
#include "recording/recording_context.h"
#include "transcription/engines.h"
#include "transcription/model_catalogue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace brelvo::recording {

namespace {
// How often a stop looks at the recorder's clock while it waits for the decodes.
constexpr double STOP_WAIT_SLICE_S = 0.25;
}  // namespace

Worker::~Worker() {
  if (!thread_.joinable()) return;
  // The hub's last reference can go on its own supervisor thread. A thread that joins itself gets
  // an exception, which out of a destructor ends the process, as destroying a joinable thread
  // would.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Worker::start(std::function<void()> body) {
  // The thread holds the event itself: dropping the body may destroy this Worker, and done_ with
  // it, before the event is set.
  auto done = std::make_shared<Event>();
  done_ = done;
  thread_ = std::thread([body = std::move(body), done]() mutable {
    body();
    // Drop what the body holds (its context) before reporting the end.
    body = nullptr;
    done->set();
  });
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

// True also when nothing was started or an earlier call already joined, so a stop may ask again
// and again. With 0 seconds it only polls.
bool Worker::join_for(double seconds) {
  if (!thread_.joinable()) return true;
  if (!wait(seconds)) return false;
  thread_.join();
  return true;
}

const char* state_text(RecorderState state) {
  switch (state) {
    case RecorderState::idle:
      return "idle";
    case RecorderState::starting:
      return "starting";
    case RecorderState::recording:
      return "recording";
    case RecorderState::stopping:
      return "stopping";
    case RecorderState::error:
      return "error";
  }
  return "error";
}

bool is_live(RecorderState state) {
  return state == RecorderState::starting || state == RecorderState::recording || state == RecorderState::stopping;
}

std::optional<RecorderState> state_in(const json& status) {
  const std::string text = status.value("state", "");
  for (const RecorderState state : {RecorderState::idle, RecorderState::starting, RecorderState::recording,
                                    RecorderState::stopping, RecorderState::error}) {
    if (text == state_text(state)) return state;
  }
  return std::nullopt;
}

std::string device_label(const audio::DeviceId& device) {
  if (const auto* s = std::get_if<std::string>(&device)) return *s;
  if (const auto* i = std::get_if<int>(&device)) return std::to_string(*i);
  return "default";
}

json device_to_json(const audio::DeviceId& device) {
  if (const auto* s = std::get_if<std::string>(&device)) return *s;
  if (const auto* i = std::get_if<int>(&device)) return *i;
  return nullptr;
}

bool device_is_none(const audio::DeviceId& device) {
  return std::holds_alternative<std::monostate>(device);
}

json SegmentInfo::to_json() const {
  json j = json::object();
  j["session_id"] = session_id;
  j["reason"] = reason;
  j["dropped_samples"] = dropped_samples;
  j["new_session_id"] = new_session_id;
  j["text"] = text;
  return j;
}

json StopSummary::to_json() const {
  json j = json::object();
  j["session_id"] = session_id;
  j["transcript_path"] = transcript_path ? json(*transcript_path) : json(nullptr);
  j["recording_paths"] = recording_paths;
  j["warning"] = warning ? json(*warning) : json(nullptr);
  // The qualifier is needed: inside the member function, its own name hides the free to_json.
  j["lines"] = recording::to_json(lines);
  j["text"] = text;
  j["error"] = error ? json(*error) : json(nullptr);
  return j;
}

// The factories and the clock filled here are later called without a test; hooks such as the
// transcriber factory may stay empty and are tested before use.
RecordingService::Core::Core(RecorderSetup s) : setup(std::move(s)) {
  if (!setup.audio_source_factory) setup.audio_source_factory = audio::auto_source;
  if (!setup.segmenter_factory) {
    setup.segmenter_factory = [] { return audio::build_segmenter(); };
  }
  if (!setup.echo_canceller_factory) {
    setup.echo_canceller_factory = [] { return std::make_unique<audio::EchoCanceller>(); };
  }
  if (!setup.clock) setup.clock = epoch_seconds_now;
}

// Relies on the declaration order in the header, which is the order of construction: output_dir
// comes before raw_captures, and recording_stop and transcript before decoding, which is handed
// both.
RecordingService::Recording::Recording(std::shared_ptr<Core> c)
    : core(std::move(c)),
      output_dir(core->setup.output_dir),
      raw_captures(output_dir),
      decoding(transcript, recording_stop, *this) {}

RecordingService::RecordingService(RecorderSetup setup) : core_(std::make_shared<Core>(std::move(setup))) {}

// shutdown reaches only the current recording and may give up waiting, so the retired ones and any
// leftover are signalled here and joined without a time limit. The joins run outside the service
// lock, which an ending thread may still need.
RecordingService::~RecordingService() {
  shutdown();
  std::vector<std::shared_ptr<Recording>> all;
  {
    std::lock_guard lock(core_->mutex);
    all = std::move(retired_);
    if (current_) all.push_back(std::move(current_));
  }
  // Every decode has been told to stop, so the threads end soon; none may outlive the service,
  // whose handlers they call.
  for (auto& rec : all) {
    rec->decoding.abandon();
    rec->decoding.cancel_finals();
    rec->decoding.close_partials();
    rec->recording_stop->set();
    rec->model_download.cancel();
    rec->supervisor.join();
  }
}

void RecordingService::reap_retired() {
  std::vector<std::shared_ptr<Recording>> done;
  {
    std::lock_guard lock(core_->mutex);
    // Running ones go to the front and stay for a later start; everything from the returned
    // iterator on has ended, so its join is short.
    auto it = std::partition(retired_.begin(), retired_.end(),
                             [](const std::shared_ptr<Recording>& r) { return r->supervisor.running(); });
    done.assign(std::make_move_iterator(it), std::make_move_iterator(retired_.end()));
    retired_.erase(it, retired_.end());
  }
  for (auto& rec : done) rec->supervisor.join();
}

void RecordingService::Recording::rebuild_sources_locked() {
  sources.clear();
  if (!device_is_none(system_device)) {
    sources.push_back({"You", device_is_none(device) ? audio::DeviceId(audio::RAW_MIC) : device});
    sources.push_back({"Others", system_device});
  } else {
    // two_sources outlives the system source: a recording that once had both keeps the label "You"
    // for its microphone, where one that never had gets no label.
    sources.push_back({two_sources ? std::optional<std::string>("You") : std::nullopt, device});
  }
}

// Refused while a recording is live; after an end or an error the old hub is retired, as its
// threads may still run.
json RecordingService::start(const RecordingOptions& o) {
  reap_retired();
  std::shared_ptr<Recording> rec;
  json result;
  {
    std::lock_guard lock(core_->mutex);
    if (current_) {
      const RecorderState state = current_->state;
      if (state == RecorderState::starting) throw RecorderError("already starting");
      if (state == RecorderState::recording) throw RecorderError("already recording");
      if (state == RecorderState::stopping) throw RecorderError("already stopping");
    }
    // Fields such as engine, model and gap_s are later read without a lock, so they have to be in
    // place before the supervisor starts.
    rec = std::make_shared<Recording>(core_);
    rec->device = o.device;
    rec->system_device = o.system_device;
    rec->two_sources = !device_is_none(o.system_device);
    rec->rebuild_sources_locked();
    rec->engine = o.engine;
    rec->model = o.model.value_or(transcription::DEFAULT_WHISPER_MODEL);
    rec->loading_since = core_->now();
    rec->save_transcripts = o.save_transcripts;
    rec->save_recordings = o.save_recordings;
    rec->gap_s = o.silence_gap_s;
    rec->cap_s = o.max_block_s;
    const bool handler = static_cast<bool>(core_->setup.trigger_handler);
    // This and the question watch are off without a handler, which is why trigger_loop calls it
    // without a test.
    rec->triggers_enabled = o.triggers_enabled && handler;
    rec->trigger_rules = o.trigger_rules.is_array() ? o.trigger_rules : json::array();
    rec->context_seconds = o.trigger_context_seconds;
    // A negative wait becomes 0: with -5 a hit is due at once.
    rec->forward_seconds = std::max(0.0, o.trigger_forward_seconds);
    rec->question_watch = o.question_alerts && handler;
    for (const std::string& name : o.user_names) {
      if (!trim(name).empty()) rec->user_names.push_back(name);
    }
    rec->ledger = std::make_unique<SessionLedger>(
        LedgerSetup{rec->output_dir, rec->save_transcripts, rec->save_recordings, rec->model, rec->engine}, core_->ids,
        core_->now());
    if (current_) retired_.push_back(std::move(current_));
    current_ = rec;
    try {
      rec->supervisor.start([rec] { rec->run(); });
    } catch (const std::exception& e) {
      rec->state = RecorderState::error;
      rec->error = std::string("could not start the recorder: ") + e.what();
      // With no supervisor, run never sets these signals, so they are set here and nobody waits
      // for them in vain. The caller gets an error status, no exception.
      rec->recording_stop->set();
      rec->finished.set();
      rec->capture_done.set();
    }
    core_->state_changed();
    result = rec->status_locked();
  }
  return with_download_figure(std::move(result), rec->model);
}

StopSummary RecordingService::Recording::summary_locked() const {
  StopSummary s;
  s.session_id = ledger->id();
  if (const std::optional<fs::path> path = ledger->transcript_path()) s.transcript_path = path->string();
  s.recording_paths = ledger->recording_paths();
  s.warning = own_warning_locked();
  s.lines = transcript.finals();
  for (std::size_t i = 0; i < s.lines.size(); ++i) {
    if (i) s.text += "\n";
    s.text += line_text(s.lines[i]);
  }
  s.error = error;
  return s;
}

// Collects the ids in a set, so a session whose manifest and blocks both failed is handed over
// once.
void RecordingService::Recording::request_repair(const StopSummary& summary) {
  std::set<std::string> ids;
  {
    std::lock_guard lock(write_failure_mutex);
    ids.insert(unfinished_sessions.begin(), unfinished_sessions.end());
    if (write_failure) {
      // Any block of the recording may have been cut short.
      for (const std::string& path : summary.recording_paths) {
        const std::string name = fs::path(path).filename().string();
        // The prefix "recording-" is 10 characters and the id the next 15, hence the minimum of
        // 25; a shorter name has no full id and is passed over.
        if (name.size() >= 25 && name.starts_with("recording-")) ids.insert(name.substr(10, 15));
      }
    }
  }
  if (ids.empty() || !core->setup.repair_handler) return;
  try {
    core->setup.repair_handler({ids.begin(), ids.end()});
  } catch (const std::exception& e) {
    recorder_log(std::string("could not start the repair of the recording: ") + e.what());
  }
}

// Called by stop and shutdown without the service lock, which it takes inside the ledger's
// callback: the order is ledger first, then service.
StopSummary RecordingService::Recording::finish_stop(const std::optional<std::string>& stop_warning) {
  // Sessions closed at a split are finished first, with every line they will get.
  settle_sessions(true);
  raw_captures.close();
  StopSummary summary;
  // No line is appended between the summary and the rewrite.
  ledger->finish([&] {
    std::lock_guard lock(core->mutex);
    if (stop_warning) warning = stop_warning;
    summary = summary_locked();
    if (state != RecorderState::error) {
      state = RecorderState::idle;
      core->state_changed();
    }
    return summary.lines;
  });
  write_manifest();
  finish_raw_captures(summary.session_id);
  // Comes after write_manifest, so a manifest failure in this very stop is in the warning and in
  // the repair request.
  summary.warning = stop_warning_with_failures(summary.warning);
  request_repair(summary);
  // Set last, because a shutdown that met this stop under way waits on it for the files.
  stopped.set();
  return summary;
}

// Waits in two stretches: until decode_until for the decodes to finish by themselves, then, after
// cancelling them, up to unwind_s for the threads to leave. Were STOP_UNWIND_S 2, a timeout of 10
// would give them 8 s and then 2 s.
StopSummary RecordingService::stop(double timeout_s) {
  std::shared_ptr<Recording> rec;
  audio::StopPtr generation;
  // The last part of the time is kept for unwinding.
  const double unwind_s = std::min(STOP_UNWIND_S, std::max(0.0, timeout_s));
  double decode_until = 0;
  {
    std::lock_guard lock(core_->mutex);
    rec = current_;
    if (!rec) throw RecorderError("not recording");
    // Answers without waiting or writing files, and the state goes to idle, so a second stop
    // throws "not recording".
    if (rec->state == RecorderState::error) {
      // The failure has already told every thread to end; they finish on their own.
      StopSummary summary = rec->summary_locked();
      rec->state = RecorderState::idle;
      core_->state_changed();
      return summary;
    }
    if (rec->state != RecorderState::starting && rec->state != RecorderState::recording)
      throw RecorderError("not recording");
    // From here a second stop throws, a start is refused and a shutdown waits for this stop
    // instead of running its own.
    rec->state = RecorderState::stopping;
    core_->state_changed();
    generation = rec->generation_stop;
    // One deadline on the recorder's clock for the whole stop, from the moment it shows.
    decode_until = core_->now() + timeout_s - unwind_s;
  }
  rec->recording_stop->set();
  rec->model_download.cancel();
  generation->set();
  rec->decoding.close_partials();
  std::optional<std::string> stop_warning;
  bool ended = false;
  while (!ended) {
    const double left = decode_until - core_->now();
    if (left <= 0) break;
    // Waits in short slices, because the recorder's clock need not advance with real time: with
    // 0.1 s left it waits 0.1, with 5 s left 0.25 before looking again.
    ended = rec->supervisor.join_for(std::min(left, STOP_WAIT_SLICE_S));
  }
  if (!ended && !rec->supervisor.join_for(0)) {
    // Before the decoder is ready no line can be pending, so a stop during the model's loading
    // gives no warning.
    if (rec->decoder_ready.load()) {
      // Lines decoded after this answer would reach neither the summary nor the manifest: the
      // decodes are stopped, and the answer says what is missing.
      recorder_log("stop: decoding still running " + format_float(unwind_s) + " s before the " +
                   format_float(timeout_s) + " s deadline; stopping it");
      rec->decoding.abandon();
      rec->decoding.cancel_finals();
    }
    // A cancelled decode unwinds in real time, whatever the recorder's clock says.
    if (!rec->supervisor.join_for(unwind_s)) {
      recorder_log("stop: the recording's threads are still running at the " + format_float(timeout_s) + " s deadline");
    }
    // Also warns when the threads did end in the unwind time, since decodes may have been cut off.
    // With 2 lines skipped, 1 in flight and 3 pending the warning counts 6.
    if (rec->decoder_ready.load()) {
      stop_warning = stop_timeout_warning(
          timeout_s, rec->decoding.skipped() + rec->decoding.in_flight() + static_cast<int>(rec->decoding.pending()));
    }
  }
  return rec->finish_stop(stop_warning);
}

// Unlike stop, it gives the decodes no time to finish. Nothing comes back when no recording is
// live, another stop is writing the files, or an exception was caught.
std::optional<StopSummary> RecordingService::shutdown(double timeout_s) noexcept {
  try {
    std::shared_ptr<Recording> rec;
    audio::StopPtr generation;
    bool other_stop = false;
    {
      std::lock_guard lock(core_->mutex);
      rec = current_;
      if (!rec) return std::nullopt;
      // Done even when another stop is under way, so the decodes that stop is waiting for are told
      // to end too.
      rec->decoding.abandon();
      if (rec->state == RecorderState::stopping) {
        other_stop = true;
      } else if (rec->state != RecorderState::starting && rec->state != RecorderState::recording) {
        return std::nullopt;
      } else {
        rec->state = RecorderState::stopping;
        core_->state_changed();
        generation = rec->generation_stop;
      }
    }
    if (other_stop) {
      rec->stopped.wait(timeout_s);
      return std::nullopt;
    }
    recorder_log("shutting down: stopping the recording");
    rec->decoding.cancel_finals();
    rec->recording_stop->set();
    rec->model_download.cancel();
    generation->set();
    rec->decoding.close_partials();
    // One deadline covers both waits, on the steady clock rather than the recorder's: of 5 s,
    // captures that take 3 leave the supervisor 2.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    if (!rec->capture_done.wait(timeout_s)) {
      // A lane still capturing feeds nothing more once the blocks are closed.
      rec->close_blocks();
    }
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    rec->supervisor.join_for(std::max(0.0, left));
    return rec->finish_stop();
  } catch (const std::exception& e) {
    recorder_log(std::string("shutdown failed: ") + e.what());
    return std::nullopt;
  }
}

json RecordingService::set_mic_muted(bool muted) {
  json result;
  std::string model;
  {
    std::lock_guard lock(core_->mutex);
    if (!current_ || (current_->state != RecorderState::starting && current_->state != RecorderState::recording)) {
      throw RecorderError("not recording");
    }
    current_->muted = muted;
    result = current_->status_locked();
    model = current_->model;
  }
  return with_download_figure(std::move(result), model);
}

// Each way out sets capture_done, change_done and finished, or a waiter would sit out its whole
// time-out.
void RecordingService::Recording::run() {
  std::shared_ptr<transcription::Transcriber> decoder;
  try {
    std::unique_ptr<transcription::Transcriber> built =
        core->setup.transcriber_factory ? core->setup.transcriber_factory(engine, model)
                                        : transcription::build_transcriber(engine, model, model_download);
    if (!built) throw std::runtime_error("no decoder for " + engine);
    decoder = std::move(built);
    decoder_ready = true;
  } catch (const transcription::DownloadCancelled&) {
    // Only a stop cancels: the recording ends without having recorded, and is no failure.
    recorder_log("stop: model download of " + model + " cancelled; the next start resumes it");
    capture_done.set();
    change_done.set();
    finished.set();
    return;
  } catch (const std::exception& e) {
    fail(std::string("could not load transcription model: ") + e.what());
    capture_done.set();
    change_done.set();
    finished.set();
    return;
  }

  // Declared outside the try, so that after a failure part way the code below still joins the
  // threads already started; fail has set recording_stop by then, which ends the wait for the
  // stop.
  std::vector<std::unique_ptr<Worker>> lanes;
  Worker partial_thread;
  Worker trigger_thread;
  std::shared_ptr<audio::BlockRecorder> recorder;
  try {
    for (int i = 0; i < FINAL_WORKERS; ++i) {
      lanes.push_back(std::make_unique<Worker>());
      lanes.back()->start([self = shared_from_this(), decoder] { self->decoding.final_loop(decoder); });
    }
    partial_thread.start([self = shared_from_this(), decoder] { self->decoding.partial_loop(decoder); });
    bool with_triggers = false;
    std::string session;
    {
      std::lock_guard lock(core->mutex);
      with_triggers = triggers_enabled || question_watch;
      // A stop during the model's loading has already moved the state on, and it must not go back
      // to recording.
      if (state == RecorderState::starting) {
        state = RecorderState::recording;
        core->state_changed();
        ledger->start(now());
      }
    }
    session = ledger->id();
    if (with_triggers) trigger_thread.start([self = shared_from_this()] { self->trigger_loop(); });
    if (save_recordings) {
      recorder = std::make_shared<audio::BlockRecorder>(output_dir, session, audio::SAMPLE_RATE, gap_s, cap_s,
                                                        reporting_writers(core->setup.block_writer_factory));
      ledger->set_blocks(recorder);
      std::lock_guard lock(blocks_mutex);
      // A shutdown may have closed the blocks already; then the lanes are given no recorder.
      if (!blocks_closed) blocks = recorder;
    }
    capture_generations(recorder);
  } catch (const std::exception& e) {
    fail(std::string("recorder failure: ") + e.what());
  }

  // Closes what the captures feed before capture_done is set, since a shutdown takes that signal
  // to mean the blocks are closed.
  close_blocks();
  raw_captures.close();
  decoding.end_of_input();
  change_done.set();
  capture_done.set();

  // Decoding goes on until the recording is stopped (or has failed); then the lanes end, and the
  // decoder is closed only once every thread that decodes has been joined.
  while (!recording_stop->wait(1.0)) {
  }
  decoding.wake_partials();
  for (auto& lane : lanes) lane->join();
  // Nothing more is decoded: a session closed at a split still waiting has every line it gets.
  try {
    settle_sessions(true);
  } catch (const std::exception& e) {
    recorder_log(std::string("session settle failed: ") + e.what());
  }
  partial_thread.join();
  if (trigger_thread.started()) {
    // The lanes that queue hits are joined by now, so the end marker is the last entry and no hit
    // is left behind it.
    trigger_queue.push(std::nullopt);
    trigger_thread.join();
  }
  try {
    decoder->close();
  } catch (...) {
    // Releasing the decoder never fails the recording.
  }
  decoder.reset();
  finished.set();
}

// Each round of the outer loop is one generation: a set of sources with its own canceller and
// lanes. It returns on a stop, a failure, or when the captures end without a request for another
// device.
void RecordingService::Recording::capture_generations(const std::shared_ptr<audio::BlockRecorder>& recorder) {
  double last_level_report = now();
  while (true) {
    std::vector<SourcePair> pairs;
    audio::StopPtr generation;
    {
      std::lock_guard lock(core->mutex);
      pairs = sources;
      generation = generation_stop;
    }
    std::shared_ptr<audio::EchoCanceller> canceller;
    if (pairs.size() == 2) {
      try {
        canceller = core->setup.echo_canceller_factory();
        if (!canceller) throw std::runtime_error("no echo canceller");
        recorder_log("acoustic echo cancellation: on");
      } catch (const std::exception& e) {
        canceller.reset();
        recorder_log(std::string("AEC unavailable (") + e.what() +
                     "); relying on transcript-level echo suppression only");
      }
    }
    {
      // Set before the capture threads start, as capture reads it to build its lane.
      std::lock_guard lock(core->mutex);
      aec = canceller;
    }
    raw_captures.restart();
    std::vector<std::unique_ptr<Worker>> captures;
    try {
      for (const SourcePair& pair : pairs) {
        captures.push_back(std::make_unique<Worker>());
        captures.back()->start(
            [self = shared_from_this(), pair, generation] { self->capture(pair.label, pair.device, generation); });
      }
    } catch (const std::exception& e) {
      fail(std::string("could not start audio capture: ") + e.what());
    }
    while (std::any_of(captures.begin(), captures.end(), [](const auto& w) { return w->running(); })) {
      for (auto& w : captures) {
        // These waits also pace the work below: with two captures running a round can take 2 s.
        if (w->running()) w->wait(1.0);
      }
      if (recorder) {
        recorder->tick(now());
        try {
          if (std::optional<audio::BlockBoundary> boundary = recorder->take_boundary()) rollover_session(*boundary);
          settle_sessions(false);
        } catch (const std::exception& e) {
          recorder_log(std::string("session rollover failed: ") + e.what());
        }
      }
      if (now() - last_level_report >= LEVEL_REPORT_INTERVAL_S && !recording_stop->is_set()) {
        level_report();
        last_level_report = now();
      }
    }
    for (auto& w : captures) w->join();

    // The stop check and the taking of the request share one hold of the lock, so no request slips
    // in between. For a request dropped here, run still sets change_done.
    std::lock_guard lock(core->mutex);
    if (recording_stop->is_set() || state != RecorderState::recording) {
      change_request.reset();
      return;
    }
    if (!change_request) return;
    system_device = *change_request;
    change_request.reset();
    if (!device_is_none(system_device)) two_sources = true;
    rebuild_sources_locked();
    // The old signal may be set, and captures given it would end at once.
    generation_stop = std::make_shared<audio::StopSignal>();
    // Read before the lanes are cleared, whose levels go with them.
    earlier_mic_peak = mic_peak_locked();
    lanes.clear();
    change_done.set();
  }
}

// Builds a line such as "You peak=0.412, Others peak=0.087"; a source without a lane shows 0.000.
void RecordingService::Recording::level_report() {
  std::string line;
  std::shared_ptr<audio::EchoCanceller> canceller;
  {
    std::lock_guard lock(core->mutex);
    bool first = true;
    for (const SourcePair& pair : sources) {
      const std::string key = pair.label.value_or("input");
      double level = 0;
      for (const auto& lane : lanes) {
        if (lane->level_key() == key) level = lane->level().value_or(0.0);
      }
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s peak=%.3f", key.c_str(), level);
      if (!first) line += ", ";
      line += buf;
      first = false;
    }
    canceller = aec;
  }
  if (canceller) {
    const audio::EchoStats st = canceller->stats();
    char erle[48];
    if (st.erle_db) {
      std::snprintf(erle, sizeof erle, "ERLE %s dB", format_float(round_to(*st.erle_db, 1)).c_str());
    } else {
      std::snprintf(erle, sizeof erle, "ERLE n/a");
    }
    const std::string alignment =
        st.aligned ? "lag " + format_float(round_to(st.lag_ms, 1)) + " ms" : "not aligned yet";
    line += " | aec: " + std::string(erle) + ", " + alignment + ", " + std::to_string(st.processed) + " blocks, " +
            std::to_string(st.zero_fills) + " zero-fills, " + std::to_string(st.divergence_guards) +
            " divergence-guards";
  }
  recorder_log(line);
}

// Call it without the service lock, which it takes itself. It joins nothing, so a capture thread
// or the supervisor can call it on its own recording.
void RecordingService::Recording::fail(const std::string& message) {
  recorder_log("ERROR: " + message);
  try {
    std::error_code ec;
    create_private_directories(output_dir, ec);
    append_file(output_dir / RECORDER_ERRORS_LOG,
                "\n[" + local_time_text(now(), "%Y-%m-%dT%H:%M:%S") + "] " + message + "\n");
  } catch (const std::exception&) {
    // The error log is a side log; losing a line never matters more than the failure itself.
  }
  audio::StopPtr generation;
  {
    std::lock_guard lock(core->mutex);
    state = RecorderState::error;
    core->state_changed();
    error = message;
    generation = generation_stop;
  }
  // Signalled after the state is set, so a supervisor woken by this finds the error and starts no
  // new generation.
  recording_stop->set();
  generation->set();
  decoding.close_partials();
  decoding.end_of_input();
}

}  // namespace brelvo::recording
