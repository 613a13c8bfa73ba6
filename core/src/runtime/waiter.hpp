#pragma once

#include <condition_variable>
#include <mutex>

namespace tarvok::rt::detail {

// One blocked thread in a FIFO queue, woken only when its turn is handed to it. Lives on the
// waiting thread's stack; grant() must be called with the queue's lock held, which keeps the
// waiter alive until the call returns.
struct Waiter {
  std::condition_variable cv;
  bool granted = false;

  void grant() {
    granted = true;
    cv.notify_one();
  }
  void wait(std::unique_lock<std::mutex>& lock) {
    cv.wait(lock, [this] { return granted; });
  }
};

}  // namespace tarvok::rt::detail
