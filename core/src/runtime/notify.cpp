#include "runtime/notify.hpp"

namespace tarvok::rt {

void Notify::wait() {
  std::unique_lock lock(mutex_);
  if (permit_) {
    permit_ = false;
    return;
  }
  detail::Waiter self;
  waiters_.push_back(&self);
  self.wait(lock);
}

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    permit_ = true;
    return;
  }
  waiters_.front()->grant();
  waiters_.pop_front();
}

void Notify::notify_waiters() {
  std::lock_guard lock(mutex_);
  for (detail::Waiter* waiter : waiters_) waiter->grant();
  waiters_.clear();
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace tarvok::rt
