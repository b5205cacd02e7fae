#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nexagra {

// Lets one call at a time into a sampler. It records the thread inside, so
// that a re-entry from that thread can be told from a call on another
// thread, which waits for the gate to open, and an opaque note the caller
// attaches for the thread inside (what it waits for in turn, so that a wait
// that closes a cycle can be refused).
class CallGate {
 public:
  // Enters and returns true when the gate is open; false otherwise.
  bool try_enter(const void* owner_note) {
    const std::lock_guard lock(mutex_);
    if (busy_) return false;
    busy_ = true;
    owner_ = std::this_thread::get_id();
    owner_note_ = owner_note;
    return true;
  }

  bool held_by_this_thread() const {
    const std::lock_guard lock(mutex_);
    return busy_ && owner_ == std::this_thread::get_id();
  }

  // The note of the thread inside, or null when the gate is open.
  const void* owner_note() const {
    const std::lock_guard lock(mutex_);
    return busy_ ? owner_note_ : nullptr;
  }

  // Waits until the gate is open or `timeout` has passed; enters nothing.
  void wait_open(std::chrono::milliseconds timeout) noexcept {
    std::unique_lock lock(mutex_);
    open_.wait_for(lock, timeout, [this] { return !busy_; });
  }

  void leave() noexcept {
    {
      const std::lock_guard lock(mutex_);
      busy_ = false;
      owner_ = std::thread::id();
      owner_note_ = nullptr;
    }
    open_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable open_;
  bool busy_ = false;
  std::thread::id owner_;
  const void* owner_note_ = nullptr;
};

}  // namespace nexagra
