#include "common/pools.h"

#include <pthread.h>

namespace brelvo {

void set_thread_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

SingleWorkerPool::SingleWorkerPool(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { run(); });
}

SingleWorkerPool::~SingleWorkerPool() {
  shutdown_nowait();
  if (thread_.joinable()) thread_.join();
}

bool SingleWorkerPool::submit(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(work));
  }
  cv_.notify_one();
  return true;
}

void SingleWorkerPool::shutdown_nowait() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
}

void SingleWorkerPool::run() {
  set_thread_name(name_);
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      work();
    } catch (const std::exception& e) {
      if (on_error) on_error(e.what());
    } catch (...) {
      if (on_error) on_error("unknown failure");
    }
  }
}

bool LoopPacer::step(const std::string& name, std::chrono::milliseconds ceiling) {
  std::unique_lock lock(mutex_);
  const std::uint64_t mine = ++turns_[name].asked;
  cv_.notify_all();
  return cv_.wait_for(lock, ceiling, [&] { return turns_[name].done >= mine; });
}

bool LoopPacer::await_turn(const std::string& name, const std::atomic<bool>& stopping) {
  std::unique_lock lock(mutex_);
  Turns& turns = turns_[name];
  cv_.wait(lock, [&] { return stopping || turns.done < turns.asked; });
  return !stopping;
}

void LoopPacer::turn_done(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    ++turns_[name].done;
  }
  cv_.notify_all();
}

void LoopPacer::wake() {
  // Under the mutex, so a loop between its check and its wait cannot miss the stop.
  std::lock_guard lock(mutex_);
  cv_.notify_all();
}

DaemonLoop::DaemonLoop(std::string name, std::chrono::milliseconds interval, std::function<void()> step,
                       std::shared_ptr<LoopPacer> pacer)
    : name_(std::move(name)), interval_(interval), step_(std::move(step)), pacer_(std::move(pacer)) {
  thread_ = std::thread([this] {
    set_thread_name(name_);
    while (next_turn()) {
      try {
        step_();
      } catch (...) {
        // Steps log their own failures; one that escapes costs this step, not the loop.
      }
      if (pacer_) pacer_->turn_done(name_);
    }
  });
}

DaemonLoop::~DaemonLoop() { stop(); }

bool DaemonLoop::next_turn() {
  if (pacer_) return pacer_->await_turn(name_, stopping_);
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, interval_, [&] { return stopping_.load(); });
}

void DaemonLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (pacer_) pacer_->wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

ThreadSet::~ThreadSet() {
  request_stop();
  std::list<Entry> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(threads_);
  }
  for (auto& e : all)
    if (e.thread.joinable()) e.thread.join();
}

bool ThreadSet::start(const std::string& name, std::function<void(const std::atomic<bool>& stopping)> work) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  reap_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, name, done, work = std::move(work)] {
    set_thread_name(name);
    try {
      work(stopping_);
    } catch (...) {
      // The work logs its own failures; one that escapes ends only this thread, not the process.
    }
    *done = true;
  });
  threads_.push_back(Entry{std::move(t), std::move(done)});
  return true;
}

void ThreadSet::request_stop() {
  stopping_ = true;
}

std::size_t ThreadSet::running() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : threads_) n += *e.done ? 0 : 1;
  return n;
}

void ThreadSet::reap_locked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (*it->done) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace brelvo
