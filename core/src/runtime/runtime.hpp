#pragma once

#include <chrono>
#include <functional>
#include <span>

#include "base/error.hpp"

namespace tarvok::rt {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The seams through which tasks see time and chance, so tests can script them.
struct Runtime {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<SteadyTime()> now;
  std::function<WallTime()> wall_now;
  std::function<Status(std::span<std::uint8_t>)> random;

  // Real sleeping, clocks and the OS random generator.
  static Runtime real();
};

}  // namespace tarvok::rt
