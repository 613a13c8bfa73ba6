/*
 * Runs posted work on a capped set of threads that share one FIFO queue. post() queues work and
 * starts a thread only when the queue outgrows the idle threads. work_loop() runs each item under
 * guard_task and tracks busy_, so wait_idle() can wait for an empty queue with nothing running.
 * stop() marks the pool stopping, discards queued work and joins every thread.
 */
#include "runtime/worker_pool.hpp"

#include <utility>

#include "base/log.hpp"
#include "runtime/task_guard.hpp"

namespace tarvok::rt {

WorkerPool::WorkerPool(std::size_t max_threads, StartThread start)
    : max_threads_(max_threads), start_(std::move(start)) {}

WorkerPool::~WorkerPool() {
  stop();
}

Status WorkerPool::post(std::function<void()> work) {
  std::function<void()> refused;
  Status posted;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return fail("the worker pool has stopped");
    queue_.push_back(std::move(work));
    // A new thread only for work that no waiting thread will take.
    if (queue_.size() > waiting_threads_ && threads_.size() < max_threads_) {
      auto thread = start_([this] { work_loop(); });
      // A refused start fails the post only when the pool has no thread at all to take the work.
      // Otherwise the work stays queued for the existing threads and the failure is only logged.
      if (thread) {
        threads_.push_back(std::move(*thread));
      } else if (threads_.empty()) {
        // Released outside the lock: what the work holds may take locks of its own.
        refused = std::move(queue_.back());
        queue_.pop_back();
        posted = fail(std::move(thread.error()));
      } else {
        log::warn("tarvok_core::runtime", "工作线程启动失败（已有 {} 个），任务排队等候: {}",
                  threads_.size(), thread.error().text());
      }
    }
  }
  wake_.notify_one();
  return posted;
}

void WorkerPool::work_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // post() compares this count with the queue length. For example, two waiting threads and three
    // queued items make it start one more thread.
    ++waiting_threads_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --waiting_threads_;
    // Stopping wins over queued work: the thread exits even when items remain.
    if (stopping_) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    if (auto done = guard_task("pool task failed", work); !done) {
      log::error("tarvok_core::runtime", "{}", done.error().text());
    }
    // Released before counting the work done, so a waiter sees what it held gone.
    work = nullptr;
    lock.lock();
    if (--busy_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

void WorkerPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return busy_ == 0 && queue_.empty(); });
}

std::size_t WorkerPool::drop_queued() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
    // The queue is now empty, so with nothing running wait_idle() may return.
    if (busy_ == 0) idle_.notify_all();
  }
  return dropped.size();
}

void WorkerPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  drop_queued();
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace tarvok::rt
