#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <thread>

#include "base/error.hpp"

namespace tarvok::rt {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Starts a thread running the work; fails with the system's words when none can be made. Every
// thread of the program starts through one of these, so a refused start is an error value of
// that call, never std::terminate.
using StartThread = std::function<Result<std::thread>(std::function<void()>)>;

// The seams through which tasks see time and chance and start threads, so tests can script them.
struct Runtime {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<SteadyTime()> now;
  std::function<WallTime()> wall_now;
  std::function<Status(std::span<std::uint8_t>)> random;
  StartThread start_thread;

  // Real sleeping, clocks, threads and the OS random generator.
  static Runtime real();
};

// A thread as the system makes it; std::thread's refusal becomes an error.
Result<std::thread> start_system_thread(std::function<void()> work);

}  // namespace tarvok::rt
