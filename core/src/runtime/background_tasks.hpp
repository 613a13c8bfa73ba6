#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/error.hpp"
#include "runtime/runtime.hpp"

namespace tarvok::rt {

// Detached work whose result nobody waits for. An exception escaping the work is a bug: it is
// logged as an error and the other tasks go on. wait_idle() lets tests wait for the work to end;
// the destructor waits too, so the work never outlives what it uses.
class BackgroundTasks {
 public:
  explicit BackgroundTasks(StartThread start = start_system_thread);
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks();

  // Starts the work on a thread of its own; when the thread cannot be started, the work is not
  // run, nothing stays counted, and the seam's error comes back.
  Status spawn(std::function<void()> work);

  // Blocks until no work is running, including work spawned by the work itself. Must not be
  // called from the work.
  void wait_idle();

  std::size_t running() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  void run(std::list<Worker>::iterator self, std::function<void()>& work);
  // Unlinks the finished workers, to be joined outside the lock; the caller holds the lock.
  std::list<Worker> take_done();

  const StartThread start_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::list<Worker> workers_;
  std::size_t running_ = 0;
};

}  // namespace tarvok::rt
