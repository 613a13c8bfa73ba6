#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "runtime/runtime.hpp"

namespace tarvok::test {

// Scripted time and chance for tests; threads are real. sleep() returns at once, advancing both
// clocks by the requested time and recording it. Random bytes come from the scripted bytes first,
// then from a fixed-seed generator, so a run is repeatable. Thread-safe; must outlive every Runtime
// it hands out.
class FakeRuntime {
 public:
  FakeRuntime();
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;

  rt::Runtime runtime();

  // Moves both clocks forward without recording a sleep.
  void advance(std::chrono::milliseconds by);
  void set_wall(rt::WallTime at);
  rt::SteadyTime steady_now() const;
  rt::WallTime wall_now() const;

  // Every sleep asked for, in order.
  std::vector<std::chrono::milliseconds> sleeps() const;

  // Bytes the next random() calls hand out, in order, before the generator takes over.
  void script_random(ByteView bytes);
  // The next random() call fails with this text (and consumes no bytes).
  void fail_next_random(std::string text);

 private:
  void sleep(std::chrono::milliseconds d);
  Status random(std::span<std::uint8_t> out);

  mutable std::mutex mutex_;
  rt::SteadyTime steady_;
  rt::WallTime wall_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::deque<std::uint8_t> scripted_;
  std::optional<std::string> random_failure_;
  std::mt19937 generator_;
};

// Starts real threads until `allowed` have been started, then refuses every further start as a
// process limit does. Thread-safe; must outlive every starter it hands out.
class ThreadBudget {
 public:
  explicit ThreadBudget(std::size_t allowed) : allowed_(allowed) {}
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  rt::StartThread starter();
  std::size_t started() const;
  std::size_t refused() const;

 private:
  mutable std::mutex mutex_;
  std::size_t allowed_;
  std::size_t started_ = 0;
  std::size_t refused_ = 0;
};

}  // namespace tarvok::test
