#include "runtime/fair_rw_lock.hpp"

namespace tarvok::rt {

FairRwLock::ReadGuard FairRwLock::read() {
  acquire(false);
  return ReadGuard(this);
}

FairRwLock::WriteGuard FairRwLock::write() {
  acquire(true);
  return WriteGuard(this);
}

void FairRwLock::acquire(bool write) {
  std::unique_lock lock(mutex_);
  if (queue_.empty() && !writer_ && (!write || readers_ == 0)) {
    if (write) {
      writer_ = true;
    } else {
      ++readers_;
    }
    return;
  }
  detail::Waiter self;
  queue_.push_back({&self, write});
  self.wait(lock);
}

void FairRwLock::release(bool write) {
  std::lock_guard lock(mutex_);
  if (write) {
    writer_ = false;
  } else {
    --readers_;
  }
  grant_front();
}

void FairRwLock::grant_front() {
  while (!queue_.empty() && !writer_) {
    Queued next = queue_.front();
    if (next.write) {
      if (readers_ > 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    queue_.pop_front();
    next.waiter->grant();
  }
}

std::size_t FairRwLock::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace tarvok::rt
