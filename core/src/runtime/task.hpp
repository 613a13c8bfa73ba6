#pragma once

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "runtime/runtime.hpp"

namespace tarvok::rt {

template <typename T>
class Task;

// Starts fn on a new thread; fails with the seam's words when the thread cannot be started, and
// fn is then not run.
template <typename F>
auto spawn(F&& fn, const StartThread& start = start_system_thread)
    -> Result<Task<std::invoke_result_t<std::decay_t<F>>>>;

// A value computed on a thread of its own. get() joins the thread and hands over the value; an
// exception thrown by the work is a bug and is rethrown from get(), where the caller's task
// boundary deals with it. Dropping an unfinished Task joins it, so no work outlives its owner.
template <typename T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      join();
      thread_ = std::move(other.thread_);
      result_ = std::move(other.result_);
    }
    return *this;
  }
  ~Task() { join(); }

  bool valid() const { return result_.valid(); }

  // Waits for the work and returns its value (or rethrows its exception). Once only.
  T get() {
    join();
    return result_.get();
  }

 private:
  template <typename F>
  friend auto spawn(F&& fn, const StartThread& start)
      -> Result<Task<std::invoke_result_t<std::decay_t<F>>>>;

  Task(std::thread thread, std::future<T> result)
      : thread_(std::move(thread)), result_(std::move(result)) {}

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::thread thread_;
  std::future<T> result_;
};

template <typename F>
auto spawn(F&& fn, const StartThread& start)
    -> Result<Task<std::invoke_result_t<std::decay_t<F>>>> {
  using T = std::invoke_result_t<std::decay_t<F>>;
  // Shared, so the work fits a copyable std::function.
  auto work = std::make_shared<std::packaged_task<T()>>(std::forward<F>(fn));
  std::future<T> result = work->get_future();
  TRY_ASSIGN(std::thread thread, start([work] { (*work)(); }));
  return Task<T>(std::move(thread), std::move(result));
}

}  // namespace tarvok::rt
