#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "runtime/waiter.hpp"

namespace tarvok::rt {

// Wakes waiting threads without a lost wake-up: notify_one() with nobody waiting leaves one
// permit (never more) that the next wait() takes at once.
class Notify {
 public:
  class Armed;

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Returns at once when a permit is stored, else when notified.
  void wait();
  // Wakes the longest waiter, or stores the permit.
  void notify_one();
  // Wakes everyone waiting now; stores nothing for later waiters.
  void notify_waiters();

  std::size_t waiting() const;

 private:
  friend class Armed;

  mutable std::mutex mutex_;
  std::deque<detail::Waiter*> waiters_;
  bool permit_ = false;
};

// A wait registered before the condition is read, so a notification that comes between the read
// and wait() is kept: arm, check, then wait. Takes a stored permit when armed. Lives on the
// waiting thread's stack.
class Notify::Armed {
 public:
  explicit Armed(Notify& notify);
  ~Armed();
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

  // Returns once notified since arming (at once when that already happened).
  void wait();

 private:
  Notify& notify_;
  detail::Waiter waiter_;
};

}  // namespace tarvok::rt
