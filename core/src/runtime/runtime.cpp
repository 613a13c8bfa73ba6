#include "runtime/runtime.hpp"

#include <thread>

#include "base/crypto.hpp"

namespace tarvok::rt {

Runtime Runtime::real() {
  return Runtime{
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      [] { return std::chrono::steady_clock::now(); },
      [] { return std::chrono::system_clock::now(); },
      [](std::span<std::uint8_t> out) { return crypto::random_bytes(out); },
  };
}

}  // namespace tarvok::rt
