#pragma once

// Sign runs write into the user's files in place; a write cut by our own exit would leave a
// damaged file. Every exit closes this count first and waits for it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvok::app {

class SignRuns {
 public:
  // One run, counted until it goes away.
  class Running {
   public:
    explicit Running(SignRuns& runs) : runs_(&runs) {}
    Running(Running&& other) noexcept : runs_(other.runs_) { other.runs_ = nullptr; }
    Running& operator=(Running&&) = delete;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();

   private:
    SignRuns* runs_;
  };

  // Empty once the program is ending: no run starts then.
  std::optional<Running> enter();
  std::size_t running() const;
  // Set once the program is ending: a run starts no further file from then on.
  std::shared_ptr<const std::atomic<bool>> closing() const { return closing_; }
  // Lets no run or file start any more, then waits until every running run has ended.
  void close_and_wait();

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  const std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tarvok::app
