/*
 * Grants a readers-writer lock in arrival order. acquire() takes it at once only when nobody is
 * queued and the current holders allow it; otherwise it queues a Waiter on its own stack and
 * blocks until release() calls grant_front(). grant_front() admits consecutive queued readers
 * together and stops at a writer until readers_ drops to zero.
 */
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

FairRwLock::WriteGuard FairRwLock::write(const std::function<void()>& before_waiting) {
  acquire(true, &before_waiting);
  return WriteGuard(this);
}

void FairRwLock::acquire(bool write, const std::function<void()>* before_waiting) {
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
  if (before_waiting != nullptr && *before_waiting) {
    // A grant made meanwhile is kept in `self` and seen by wait().
    lock.unlock();
    (*before_waiting)();
    lock.lock();
  }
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
      // Returning here also holds back readers queued behind the writer: with one reader holding
      // and queue [W, R], nothing is granted until that reader releases.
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
