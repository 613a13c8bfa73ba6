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
  mutable std::mutex mutex_;
  std::deque<detail::Waiter*> waiters_;
  bool permit_ = false;
};

}  // namespace tarvok::rt
