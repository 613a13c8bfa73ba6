#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "runtime/waiter.hpp"

namespace tarvok::rt {

// A readers-writer lock granted in arrival order. Readers share the lock, but once a writer waits,
// readers arriving after it queue behind it, so a stream of readers cannot starve a writer.
class FairRwLock {
 public:
  template <bool kWrite>
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->release(kWrite);
    }

   private:
    friend class FairRwLock;
    explicit Guard(FairRwLock* owner) : owner_(owner) {}
    FairRwLock* owner_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  FairRwLock() = default;
  FairRwLock(const FairRwLock&) = delete;
  FairRwLock& operator=(const FairRwLock&) = delete;

  ReadGuard read();
  WriteGuard write();
  // As write(); when the lock cannot be had at once, `before_waiting` runs first, once, with the
  // writer already queued, so that whoever waits for the writer can be told why.
  WriteGuard write(const std::function<void()>& before_waiting);

  std::size_t waiting() const;

 private:
  struct Queued {
    detail::Waiter* waiter;
    bool write;
  };

  void acquire(bool write, const std::function<void()>* before_waiting = nullptr);
  void release(bool write);
  // Grants the front of the queue as far as the current holders allow; the caller holds the lock.
  void grant_front();

  mutable std::mutex mutex_;
  std::deque<Queued> queue_;
  std::size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace tarvok::rt
