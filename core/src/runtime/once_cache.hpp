#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace tarvok::rt {

// A value computed once, by the first caller whose computation succeeds. While one computation is
// in flight the other callers wait for it; if it fails, its caller gets the error and the next
// waiting (or later) caller runs its own computation.
template <typename T>
class OnceCache {
 public:
  OnceCache() = default;
  OnceCache(const OnceCache&) = delete;
  OnceCache& operator=(const OnceCache&) = delete;

  // The cached value, or the result of compute() (a callable returning Result<T>) when nothing is
  // cached yet.
  template <typename F>
  Result<T> get_or_try(F&& compute) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return value_.has_value() || !in_flight_; });
    if (value_) return *value_;
    in_flight_ = true;
    lock.unlock();

    // Whatever happens, the next caller must not wait forever on this one.
    struct Reopen {
      OnceCache* self;
      ~Reopen() {
        std::lock_guard lock(self->mutex_);
        self->in_flight_ = false;
        self->changed_.notify_all();
      }
    };
    Reopen reopen{this};
    Result<T> result = std::forward<F>(compute)();
    if (result) {
      std::lock_guard value_lock(mutex_);
      value_ = *result;
    }
    return result;
  }

  // The value when one has been computed.
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
  bool in_flight_ = false;
};

}  // namespace tarvok::rt
