#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace nexagra {

// Lets one call at a time into a sampler. It records the thread inside, so
// that a re-entry from that thread can be told from a call on another
// thread, which waits for the gate to open, and an opaque note the caller
// attaches for the thread inside (what it waits for in turn, so that a wait
// that closes a cycle can be refused).
//
// A process forked while a call ran has the gate closed by a thread that it
// does not have: the first call there takes the gate over (try_enter says
// so, and the caller must then treat the call tables as left mid-call). The
// state mutex is only ever held for a few instructions and never while
// waiting, so a fork made while every user holds one outer lock (the
// interpreter lock) cannot copy it locked; waiting uses its own mutex and
// condition variable, which a forked process never touches (their copies
// may still count waiting threads that are not there): it polls instead.
class CallGate {
 public:
  enum class Entry {
    busy,                // another call is inside
    entered,             // this call is inside now
    entered_after_fork,  // as entered, but the gate was closed by a call of the parent process
  };

  CallGate() = default;
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;
  ~CallGate() {
    // Destroying a condition variable waits for the waiters it counts.
    if (getpid() != home_pid_) (void)waiting_.release();
  }

  Entry try_enter(const void* owner_note) {
    const std::lock_guard lock(mutex_);
    const pid_t pid = getpid();
    Entry entry = Entry::entered;
    if (busy_.load(std::memory_order_relaxed)) {
      // The call inside belongs to this process, or it is this very thread's
      // call, which went on in this process after a fork inside it.
      if (owner_pid_ == pid || owner_ == std::this_thread::get_id()) return Entry::busy;
      entry = Entry::entered_after_fork;
    }
    busy_.store(true, std::memory_order_relaxed);
    owner_ = std::this_thread::get_id();
    owner_pid_ = pid;
    owner_note_ = owner_note;
    return entry;
  }

  bool held_by_this_thread() const {
    const std::lock_guard lock(mutex_);
    return busy_.load(std::memory_order_relaxed) && owner_ == std::this_thread::get_id();
  }

  // The note of the thread inside, or null when the gate is open.
  const void* owner_note() const {
    const std::lock_guard lock(mutex_);
    return busy_.load(std::memory_order_relaxed) ? owner_note_ : nullptr;
  }

  // Waits until the gate is open or `timeout` has passed; enters nothing.
  void wait_open(std::chrono::milliseconds timeout) noexcept {
    if (getpid() != home_pid_) {
      std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(1)));
      return;
    }
    waiters_.fetch_add(1);
    {
      std::unique_lock lock(waiting_->mutex);
      waiting_->open.wait_for(lock, timeout, [this] { return !busy_.load(); });
    }
    waiters_.fetch_sub(1);
  }

  void leave() noexcept {
    {
      const std::lock_guard lock(mutex_);
      busy_.store(false);
      owner_ = std::thread::id();
      owner_note_ = nullptr;
    }
    // A waiter counts itself before it tests the gate: one not counted yet
    // finds it open.
    if (waiters_.load() == 0 || getpid() != home_pid_) return;
    // A waiter between its test and its wait holds the waiting mutex: after
    // taking it here, every waiter that saw the gate closed is waiting.
    {
      const std::lock_guard lock(waiting_->mutex);
    }
    waiting_->open.notify_all();
  }

 private:
  struct Waiting {
    std::mutex mutex;
    std::condition_variable open;
  };

  mutable std::mutex mutex_;
  std::atomic<bool> busy_ = false;
  std::atomic<int> waiters_ = 0;  // threads in wait_open() on the condition variable
  std::thread::id owner_;
  pid_t owner_pid_ = 0;
  const void* owner_note_ = nullptr;
  const pid_t home_pid_ = getpid();  // the process whose threads may wait on `waiting_`
  std::unique_ptr<Waiting> waiting_ = std::make_unique<Waiting>();
};

}  // namespace nexagra
