#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "runtime/runtime.hpp"

namespace tarvok::rt {

// At most a fixed number of threads taking queued work in arrival order. Threads are started
// through the seam as work arrives and stay until the pool stops; work past them waits its turn.
// An exception escaping the work is a bug: it is logged and the thread goes on.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads, StartThread start = start_system_thread);
  // stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the work. When it would need a new thread that cannot be started, it waits for the
  // threads already running; with none running (or once stopped), the work is not kept and the
  // error comes back.
  Status post(std::function<void()> work);

  // Blocks until nothing is queued or running. Must not be called from the work.
  void wait_idle();

  // Drops the work not started yet; the running work goes on. Returns how much was dropped.
  std::size_t drop_queued();

  // Drops the work not started yet, waits for the running work and ends the threads; later posts
  // fail. Must not be called from the work.
  void stop();

  std::size_t threads() const;

 private:
  void work_loop();

  const std::size_t max_threads_;
  const StartThread start_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t waiting_threads_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace tarvok::rt
