#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace nexagra {

// One turn of a short wait loop that keeps the core.
inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Looks until `done()` for at most `linger`, true when it is: for a short
// while keeping the core (a thread that gives it up on a busy machine may get
// it back only after another process's time slice), then offering it to any
// other thread ready to run (there may be more threads than cores).
template <class Done>
bool look_until(std::chrono::microseconds linger, Done&& done) {
  constexpr std::chrono::microseconds kKeepCore{30};
  if (done()) return true;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned turn = 1; !done(); ++turn) {
    if (turn % 64 != 0) {
      pause_briefly();
      continue;
    }
    // The clock is read every few turns only.
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= linger) return done();
    if (waited >= kKeepCore) std::this_thread::yield();
  }
  return true;
}

// Waits until `done()`, which the wait expects soon: looks for `linger`,
// then sleeps on `word`, which holds `seen` until done() becomes true.
// Whoever makes it true changes the word and then, if `sleepers` (the
// threads asleep on it) is not zero, wakes them.
template <class Done>
void wait_until(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                std::atomic<std::uint32_t>& sleepers, std::chrono::microseconds linger,
                Done&& done) {
  if (look_until(linger, done)) return;
  sleepers.fetch_add(1);
  while (!done()) word.wait(seen);
  sleepers.fetch_sub(1);
}

// Threads kept for the calls of one parallel sampler, so that a call does not
// start threads of its own. One call at a time uses them: start() says
// false when another call has them (or in a child process after fork, where
// they do not exist), and the caller starts threads of its own instead.
//
// A round of work reaches the threads through one word, which says how many
// threads it wants: each thread looks at it for a while after its last round
// (a call's rounds follow each other closely) and then sleeps on it; start()
// moves it on and wakes the sleepers, if any, with one system call. No lock
// is taken on the way.
class HelperPool {
 public:
  // The most threads one round may want.
  static constexpr std::size_t kMaxThreads = 2047;

  HelperPool() : owner_(getpid()) {}
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  ~HelperPool() {
    if (getpid() != owner_) {
      // The threads stayed in the parent: their handles must not be joined
      // (nor destroyed: a joinable std::thread ends the process).
      (void)threads_.release();  // NOLINT: deliberately left, see above
      return;
    }
    stopping_.store(true);
    round_.store(next_round(round_.load(), 0));
    round_.notify_all();
    for (std::thread& thread : *threads_) thread.join();
  }

  // Starts `task` on `count` pool threads at once; false (and nothing
  // started) when the pool is in use or this is a forked child. After true,
  // finish() waits for them.
  bool start(std::size_t count, const std::function<void()>& task) {
    if (getpid() != owner_ || count > kMaxThreads) return false;
    if (in_use_.exchange(true, std::memory_order_acquire)) return false;
    const std::uint32_t current = round_.load();
    try {
      while (threads_->size() < count) {
        const std::size_t index = threads_->size();
        threads_->emplace_back([this, index, current] { serve(index, current); });
      }
    } catch (...) {
      in_use_.store(false, std::memory_order_release);
      throw;
    }
    task_ = &task;
    wanted_ = count;
    done_count_.store(0, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    // Publishes the round: task_ and the counts are set before it.
    round_.store(next_round(current, count));
    if (sleepers_.load() > 0) round_.notify_all();
    return true;
  }

  // Waits for the threads of the round start() began.
  void finish() {
    wait_until(finished_, 0, finish_sleepers_, kLinger,
               [&] { return done_count_.load() == wanted_; });
    task_ = nullptr;
    in_use_.store(false, std::memory_order_release);
  }

 private:
  // The round word: a round number above the number of threads it wants.
  static constexpr std::uint32_t kWantedBits = 11;
  static constexpr std::uint32_t kWantedMask = (std::uint32_t{1} << kWantedBits) - 1;
  static_assert(kMaxThreads <= kWantedMask);
  static std::uint32_t next_round(std::uint32_t round, std::size_t wanted) {
    return ((round >> kWantedBits) + 1) << kWantedBits | static_cast<std::uint32_t>(wanted);
  }

  void serve(std::size_t index, std::uint32_t seen) {
    for (;;) {
      wait_until(round_, seen, sleepers_, kLinger, [&] { return round_.load() != seen; });
      seen = round_.load();
      if (stopping_.load()) return;
      // A round that wants this thread cannot end (nor the next one start)
      // before it has run the round's task.
      if (index >= (seen & kWantedMask)) continue;
      (*task_)();
      if (done_count_.fetch_add(1) + 1 == (seen & kWantedMask)) {
        // The word the finishing caller may sleep on.
        finished_.store(1);
        if (finish_sleepers_.load() > 0) finished_.notify_all();
      }
    }
  }

  // Long enough for back-to-back calls: the caller's work between two calls
  // (the results wrapped, the next request checked) takes about a
  // millisecond, and waking 8 sleeping threads costs the caller ~50 us and
  // the last of them as long again.
  static constexpr std::chrono::microseconds kLinger{2000};

  pid_t owner_;
  // On the heap so that a forked child can leave the handles untouched.
  std::unique_ptr<std::vector<std::thread>> threads_ = std::make_unique<std::vector<std::thread>>();
  std::atomic<bool> in_use_{false};
  std::atomic<bool> stopping_{false};
  const std::function<void()>* task_ = nullptr;
  std::size_t wanted_ = 0;  // of the round running
  std::atomic<std::size_t> done_count_{0};
  std::atomic<std::uint32_t> round_{0};
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<std::uint32_t> finished_{0};  // 0 while a round runs, 1 once all are done
  std::atomic<std::uint32_t> finish_sleepers_{0};
};

}  // namespace nexagra
