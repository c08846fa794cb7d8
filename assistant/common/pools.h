// Background execution helpers of the backend: a named single-worker pool that runs work in
// submission order, and a daemon loop that runs a step at a fixed interval until stopped.
// Both are safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brelvo {

class SingleWorkerPool {
 public:
  explicit SingleWorkerPool(std::string name);
  ~SingleWorkerPool();

  // Queues `work`; false once the pool is shut down. An exception from `work` is swallowed by
  // the worker after `on_error`, if set, saw it.
  bool submit(std::function<void()> work);

  // Stops taking work and drops what has not started; work already running is not interrupted
  // and not waited for.
  void shutdown_nowait();

  const std::string& name() const { return name_; }
  std::function<void(const std::string& what)> on_error;

 private:
  void run();
  std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Steps daemon loops by hand instead of by their timers, for tests that choose the moment of a
// step: a loop built with a pacer runs a step only when `step` names it. Any thread may call
// `step`; the loops keep the pacer alive.
class LoopPacer {
 public:
  // Has the loop named `name` run one step and waits until that step has returned. False when
  // it has not within `ceiling` (no such loop, a stopped one, or a step that hangs).
  bool step(const std::string& name, std::chrono::milliseconds ceiling);

 private:
  friend class DaemonLoop;
  struct Turns {
    std::uint64_t asked = 0;
    std::uint64_t done = 0;
  };
  // The loop's side: waits until a step of `name` is asked for (true) or `stopping` is raised
  // and `wake` called (false).
  bool await_turn(const std::string& name, const std::atomic<bool>& stopping);
  void turn_done(const std::string& name);
  void wake();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Turns> turns_;
};

// Runs `step` every `interval` on its own named thread; the first step runs after one interval.
// With a `pacer` the interval is unused: a step runs each time the pacer asks for `name`.
class DaemonLoop {
 public:
  DaemonLoop(std::string name, std::chrono::milliseconds interval, std::function<void()> step,
             std::shared_ptr<LoopPacer> pacer = nullptr);
  ~DaemonLoop();
  void stop();

 private:
  // Waits for the next step; false once stopped.
  bool next_turn();

  std::string name_;
  std::chrono::milliseconds interval_;
  std::function<void()> step_;
  std::shared_ptr<LoopPacer> pacer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Named threads started per request that outlive it. `request_stop` only raises the flag each
// thread is handed (it waits for nothing, so a stop is never held up); the destructor raises it
// and joins them all, so whatever the threads use must outlive the set.
class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Starts `work` on a new thread named `name`; an exception from it is swallowed. Once a stop
  // was requested nothing starts and false is returned.
  bool start(const std::string& name, std::function<void(const std::atomic<bool>& stopping)> work);
  void request_stop();
  // Threads started and not yet ended.
  std::size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked();
  mutable std::mutex mutex_;
  std::list<Entry> threads_;
  std::atomic<bool> stopping_{false};
};

// Names the calling thread (shown by ps and debuggers); longer names are cut to 15 bytes.
void set_thread_name(const std::string& name);

}  // namespace brelvo
