#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tarvok::shell {

// The one FIFO through which every thread reaches the UI thread. Replies and events travel the
// same queue, so what a task posts first reaches the page first.
class UiQueue {
 public:
  using Job = std::function<void()>;

  UiQueue() = default;
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  // Any thread. Once the queue is closed the job is dropped and false returned.
  bool post(Job job);
  // UI thread: runs the jobs queued so far, in order, including jobs they post themselves.
  std::size_t drain();
  // Blocks until a job is queued or the queue is closed; false when closed.
  bool wait();
  // Drops later posts; jobs already queued can still be drained.
  void close();

  bool empty() const;
  // Called (outside the queue's lock) when a post makes the queue non-empty; a loop-driven
  // shell schedules its drain from here.
  void set_wakeup(std::function<void()> wakeup);

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  std::function<void()> wakeup_;
};

}  // namespace tarvok::shell
