#pragma once

#include <chrono>
#include <thread>

namespace tarvok::rt {

// Handshake for tests: polls a condition that another thread makes true. The deadline only
// turns a broken primitive into a failure instead of a hang; passing runs never approach it.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds deadline = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

}  // namespace tarvok::rt
