/*
 * Hands out permits in request order. acquire() takes a free permit only when nobody is queued;
 * otherwise it waits on a Waiter on its own stack. A Permit's release or destructor reaches
 * release_one(), which passes the permit straight to the queue front without touching available_.
 * available_ is incremented only when nobody waits.
 */
#include "runtime/fair_semaphore.hpp"

#include <utility>

namespace tarvok::rt {

FairSemaphore::Permit& FairSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void FairSemaphore::Permit::release() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->release_one();
}

FairSemaphore::Permit FairSemaphore::acquire() {
  std::unique_lock lock(mutex_);
  // A non-empty queue forces newcomers to wait even with permits free.
  if (available_ > 0 && queue_.empty()) {
    --available_;
    return Permit(this);
  }
  detail::Waiter self;
  queue_.push_back(&self);
  self.wait(lock);
  return Permit(this);
}

std::optional<FairSemaphore::Permit> FairSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0 || !queue_.empty()) return std::nullopt;
  --available_;
  return Permit(this);
}

void FairSemaphore::release_one() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    ++available_;
    return;
  }
  queue_.front()->grant();
  queue_.pop_front();
}

std::size_t FairSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t FairSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace tarvok::rt
