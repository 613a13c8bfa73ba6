#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "runtime/runtime.hpp"

namespace tarvok::rt {

// Many tasks of one result type: join them all in the order they were spawned, or take their
// results in the order they finish (the first of a race). An exception thrown by a task is a bug
// and is rethrown where its result is taken. The destructor joins every thread, so tasks whose
// results were never taken must end by themselves. A task whose thread cannot be started is not
// part of the group: spawn() says so, and the others go on.
template <typename T>
class TaskGroup {
  static constexpr bool kVoid = std::is_void_v<T>;
  using Value = std::conditional_t<kVoid, std::monostate, T>;

 public:
  explicit TaskGroup(StartThread start = start_system_thread) : start_(std::move(start)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { join_threads(); }

  // Starts fn on a thread of its own; when none can be started, fn is not run and the seam's
  // error comes back.
  template <typename F>
  Status spawn(F&& fn) {
    std::lock_guard lock(mutex_);
    const std::size_t index = spawned_;
    // Shared, so a move-only fn fits a copyable std::function.
    auto work = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
    auto thread = start_([this, index, work] {
      Outcome outcome;
      try {
        if constexpr (kVoid) {
          (*work)();
          outcome.template emplace<Value>();
        } else {
          outcome.template emplace<Value>((*work)());
        }
      } catch (...) {
        outcome = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      finished_.emplace_back(index, std::move(outcome));
      changed_.notify_all();
    });
    if (!thread) return fail(std::move(thread.error()));
    ++spawned_;
    threads_.push_back(std::move(*thread));
    return {};
  }

  // Tasks spawned whose results have not been taken yet.
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return spawned_ - taken_;
  }

  // The next result to finish; nullopt (false for void) once every result has been taken.
  auto next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !finished_.empty() || taken_ == spawned_; });
    if (finished_.empty()) {
      if constexpr (kVoid) {
        return false;
      } else {
        return std::optional<T>();
      }
    }
    Outcome outcome = std::move(finished_.front().second);
    finished_.pop_front();
    ++taken_;
    lock.unlock();
    if constexpr (kVoid) {
      unwrap(std::move(outcome));
      return true;
    } else {
      return std::optional<T>(unwrap(std::move(outcome)));
    }
  }

  // Waits for every task not taken yet; values come in spawn order. The first exception (in that
  // order) is rethrown after all tasks have finished.
  auto join_all() {
    std::map<std::size_t, Outcome> rest;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return taken_ + finished_.size() == spawned_; });
      for (auto& [index, outcome] : finished_) rest.emplace(index, std::move(outcome));
      finished_.clear();
      taken_ = spawned_;
    }
    join_threads();
    if constexpr (kVoid) {
      for (auto& entry : rest) unwrap(std::move(entry.second));
    } else {
      std::vector<T> values;
      values.reserve(rest.size());
      for (auto& entry : rest) values.push_back(unwrap(std::move(entry.second)));
      return values;
    }
  }

 private:
  using Outcome = std::variant<std::exception_ptr, Value>;

  static Value unwrap(Outcome&& outcome) {
    if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
    return std::get<Value>(std::move(outcome));
  }

  void join_threads() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

  const StartThread start_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  std::deque<std::pair<std::size_t, Outcome>> finished_;
  std::size_t spawned_ = 0;
  std::size_t taken_ = 0;
};

}  // namespace tarvok::rt
