/*
 * Builds the production Runtime from real sleeping, clocks, crypto random bytes and system
 * threads. It also turns a failed std::thread start into an error value.
 */
#include "runtime/runtime.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "base/crypto.hpp"

namespace tarvok::rt {

Runtime Runtime::real() {
  return Runtime{
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      [] { return std::chrono::steady_clock::now(); },
      [] { return std::chrono::system_clock::now(); },
      [](std::span<std::uint8_t> out) { return crypto::random_bytes(out); },
      start_system_thread,
  };
}

Result<std::thread> start_system_thread(std::function<void()> work) {
  try {
    return std::thread(std::move(work));
  } catch (const std::system_error& error) {
    const int value = error.code().value();
    // Codes in the generic or system category are OS error numbers, so they keep the number with
    // the OS text. Other categories fall back to the exception's message.
    if (error.code().category() == std::generic_category() ||
        error.code().category() == std::system_category()) {
      return fail(Error::os(os_error_text(value), value));
    }
    return fail(error.what());
  }
}

}  // namespace tarvok::rt
