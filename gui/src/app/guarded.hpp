#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "runtime/fair_rw_lock.hpp"

namespace tarvok::app {

// A value behind a fair readers-writer lock (arrival order; a waiting writer holds back later
// readers). A holder never takes the read lock again while it holds it: with a writer queued in
// between, that would wait for ever.
template <typename T>
class RwGuarded {
 public:
  template <typename Guard, typename Ref>
  class Access {
   public:
    Access(Guard guard, Ref value) : guard_(std::move(guard)), value_(value) {}
    Ref operator*() const { return value_; }
    auto* operator->() const { return &value_; }

   private:
    Guard guard_;
    Ref value_;
  };

  RwGuarded() = default;
  explicit RwGuarded(T value) : value_(std::move(value)) {}

  Access<rt::FairRwLock::ReadGuard, const T&> read() const { return {lock_.read(), value_}; }
  Access<rt::FairRwLock::WriteGuard, T&> write() { return {lock_.write(), value_}; }
  Access<rt::FairRwLock::WriteGuard, T&> write(const std::function<void()>& before_waiting) {
    return {lock_.write(before_waiting), value_};
  }
  rt::FairRwLock& lock() const { return lock_; }

 private:
  mutable rt::FairRwLock lock_;
  T value_{};
};

// A value behind a plain mutex, held only for a copy, a swap or a take.
template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Stores the value and returns the one it replaced.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  T take() { return exchange(T{}); }
  template <typename F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tarvok::app
