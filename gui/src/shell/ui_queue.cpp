/*
 * A locked deque of jobs that any thread posts to and the UI thread drains, waking blocking
 * waiters and, for loop-driven shells, a wakeup callback.
 */
#include "shell/ui_queue.hpp"

#include <utility>

namespace tarvok::shell {

bool UiQueue::post(Job job) {
  std::function<void()> wakeup;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // Only a post onto an empty queue fires the wakeup, so a burst of posts costs one drain.
    if (jobs_.empty()) wakeup = wakeup_;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_all();
  if (wakeup) wakeup();
  return true;
}

std::size_t UiQueue::drain() {
  std::size_t ran = 0;
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return ran;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs unlocked, so a job may post; this loop runs those too.
    job();
    ++ran;
  }
}

bool UiQueue::wait() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !jobs_.empty() || closed_; });
  return !jobs_.empty();
}

void UiQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool UiQueue::empty() const {
  std::lock_guard lock(mutex_);
  return jobs_.empty();
}

void UiQueue::set_wakeup(std::function<void()> wakeup) {
  std::lock_guard lock(mutex_);
  wakeup_ = std::move(wakeup);
}

}  // namespace tarvok::shell
