#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "runtime/waiter.hpp"

namespace tarvok::rt {

// A counting semaphore that hands permits out strictly in the order they were asked for: a
// released permit goes straight to the longest waiter, so a newcomer never overtakes the queue.
class FairSemaphore {
 public:
  // Holds one permit; gives it back when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release();

   private:
    friend class FairSemaphore;
    explicit Permit(FairSemaphore* owner) : owner_(owner) {}
    FairSemaphore* owner_;
  };

  explicit FairSemaphore(std::size_t permits) : available_(permits) {}
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  // Blocks until a permit is ours.
  Permit acquire();
  // A permit when one is free and nobody is queued before us.
  std::optional<Permit> try_acquire();

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  void release_one();

  mutable std::mutex mutex_;
  std::deque<detail::Waiter*> queue_;
  std::size_t available_;
};

}  // namespace tarvok::rt
