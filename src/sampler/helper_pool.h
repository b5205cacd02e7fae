#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nexagra {

// One turn of a short wait loop: the core goes to any other thread that is
// ready to run (on a busy machine, maybe one of the call's own).
inline void pause_briefly() { std::this_thread::yield(); }

// Threads kept for the calls of one parallel sampler, so that a call does not
// start threads of its own. One call at a time uses them: try_run() says
// false when another call has them (or in a child process after fork, where
// they do not exist), and the caller starts threads of its own instead.
class HelperPool {
 public:
  HelperPool() : owner_(getpid()) {}
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  ~HelperPool() {
    if (getpid() != owner_) {
      // The threads stayed in the parent: their handles must not be joined,
      // nor the condition variables they waited on destroyed (that waits for
      // waiters which do not exist here), so all of it is left as it is.
      (void)sync_.release();  // NOLINT: deliberately left, see above
      return;
    }
    {
      const std::lock_guard lock(sync_->mutex);
      stopping_ = true;
    }
    sync_->wake.notify_all();
    for (std::thread& thread : sync_->threads) thread.join();
  }

  // Starts `task` on `count` pool threads at once; false (and nothing
  // started) when the pool is in use or this is a forked child. After true,
  // finish() waits for them.
  bool start(std::size_t count, const std::function<void()>& task) {
    if (getpid() != owner_) return false;
    const std::lock_guard lock(sync_->mutex);
    if (in_use_) return false;
    while (sync_->threads.size() < count) {
      const std::size_t index = sync_->threads.size();
      sync_->threads.emplace_back([this, index] { serve(index); });
    }
    in_use_ = true;
    task_ = &task;
    wanted_ = count;
    finished_ = 0;
    generation_.fetch_add(1, std::memory_order_release);
    sync_->wake.notify_all();
    return true;
  }

  void finish() {
    const auto until = std::chrono::steady_clock::now() + kLinger;
    while (finished_.load(std::memory_order_acquire) != wanted_.load(std::memory_order_relaxed) &&
           std::chrono::steady_clock::now() < until) {
      pause_briefly();
    }
    std::unique_lock lock(sync_->mutex);
    sync_->done.wait(lock, [&] { return finished_ == wanted_; });
    task_ = nullptr;
    in_use_ = false;
  }

 private:
  void serve(std::size_t index) {
    std::uint64_t seen = 0;
    std::unique_lock lock(sync_->mutex);
    for (;;) {
      if (generation_.load(std::memory_order_relaxed) == seen && !stopping_) {
        // A call's tasks come in quick rounds: a thread just done looks for
        // the next one for a while before it sleeps, which costs a wake-up.
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kLinger;
        while (generation_.load(std::memory_order_acquire) == seen &&
               std::chrono::steady_clock::now() < until) {
          pause_briefly();
        }
        lock.lock();
      }
      sync_->wake.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      if (index >= wanted_) continue;
      const std::function<void()>* task = task_;
      lock.unlock();
      (*task)();
      lock.lock();
      if (finished_.fetch_add(1, std::memory_order_release) + 1 == wanted_)
        sync_->done.notify_all();
    }
  }

  static constexpr std::chrono::microseconds kLinger{500};

  pid_t owner_;
  // What the pool's threads use, on the heap so that a forked child can leave
  // it untouched.
  struct Sync {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::vector<std::thread> threads;
  };
  std::unique_ptr<Sync> sync_ = std::make_unique<Sync>();
  bool in_use_ = false;
  const std::function<void()>* task_ = nullptr;
  std::atomic<std::size_t> wanted_{0};
  std::atomic<std::size_t> finished_{0};
  std::atomic<std::uint64_t> generation_{0};
  bool stopping_ = false;
};

}  // namespace nexagra
