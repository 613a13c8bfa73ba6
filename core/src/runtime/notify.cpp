/*
 * Hands out wake-ups through one stored permit and a FIFO of Waiters on the waiting threads'
 * stacks. notify_one() grants the front waiter or sets permit_, which the next wait() or Armed
 * takes. notify_waiters() grants only those already queued. Armed's destructor unqueues a waiter
 * that was never granted, so waiters_ never keeps a Waiter from a finished stack frame.
 */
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

Notify::Armed::Armed(Notify& notify) : notify_(notify) {
  std::lock_guard lock(notify_.mutex_);
  if (notify_.permit_) {
    notify_.permit_ = false;
    waiter_.granted = true;
    return;
  }
  notify_.waiters_.push_back(&waiter_);
}

Notify::Armed::~Armed() {
  std::lock_guard lock(notify_.mutex_);
  if (!waiter_.granted) std::erase(notify_.waiters_, &waiter_);
}

void Notify::Armed::wait() {
  std::unique_lock lock(notify_.mutex_);
  waiter_.wait(lock);
}

}  // namespace tarvok::rt
