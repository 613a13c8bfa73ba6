#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tarvok::rt {

// Detached work whose result nobody waits for. An exception escaping the work is a bug: it is
// logged as an error and the other tasks go on. wait_idle() lets tests wait for the work to end;
// the destructor waits too, so the work never outlives what it uses.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks();

  void spawn(std::function<void()> work);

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

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::list<Worker> workers_;
  std::size_t running_ = 0;
};

}  // namespace tarvok::rt
