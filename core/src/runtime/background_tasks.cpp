#include "runtime/background_tasks.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "base/log.hpp"
#include "runtime/task_guard.hpp"

namespace tarvok::rt {

BackgroundTasks::BackgroundTasks(StartThread start) : start_(std::move(start)) {}

BackgroundTasks::~BackgroundTasks() {
  wait_idle();
}

Status BackgroundTasks::spawn(std::function<void()> work) {
  // Shared with the thread's function, so that a refused start leaves the last reference here,
  // released outside the lock: what the work holds may call back in.
  auto held = std::make_shared<std::function<void()>>(std::move(work));
  std::list<Worker> done;
  Status started;
  {
    std::lock_guard lock(mutex_);
    done = take_done();
    // Counted before the thread exists, so a fast worker finds itself; uncounted if it never does.
    ++running_;
    auto self = workers_.emplace(workers_.end());
    auto thread = start_([this, self, held] { run(self, *held); });
    if (thread) {
      self->thread = std::move(*thread);
    } else {
      workers_.erase(self);
      if (--running_ == 0) idle_.notify_all();
      started = fail(std::move(thread.error()));
    }
  }
  for (auto& worker : done) worker.thread.join();
  return started;
}

void BackgroundTasks::run(std::list<Worker>::iterator self, std::function<void()>& work) {
  if (auto done = guard_task("background task failed", work); !done) {
    log::error("tarvok_core::runtime", "{}", done.error().text());
  }
  // Release what the work captured before reporting idle, so a waiter sees it gone.
  work = nullptr;
  std::lock_guard lock(mutex_);
  self->done = true;
  if (--running_ == 0) idle_.notify_all();
}

void BackgroundTasks::wait_idle() {
  std::list<Worker> done;
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
    done = take_done();
  }
  for (auto& worker : done) worker.thread.join();
}

std::size_t BackgroundTasks::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::list<BackgroundTasks::Worker> BackgroundTasks::take_done() {
  std::list<Worker> done;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->done) done.splice(done.end(), workers_, it);
    it = next;
  }
  return done;
}

}  // namespace tarvok::rt
